// Test tool: gives a stored identity a long direct conversation with one of
// its buddies, while its program is stopped. Each message is sealed and
// stored by the history's own code, half of them the identity's own, half
// the buddy's (stored read, so that nothing asks to send read receipts);
// their times lie a day back, before anything the two wrote themselves.
// Runs on the identity's desktop: its keys come from the desktop's
// credential vault.
//   tarnwick-history-filler HISTORY_FILE USER BUDDY COUNT
// Prints the number of messages stored.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/messaging/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"
#include "src/secure_service/store/statements.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "tarnwick-history-filler: %s\n", why.c_str());
  return 1;
}

// Whole-second RFC 3339 UTC of `t`.
std::string utc_text(std::time_t t) {
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace messenger;
  if (argc != 5) return fail("usage: tarnwick-history-filler HISTORY_FILE USER BUDDY COUNT");
  const std::string path = argv[1];
  const std::string user = argv[2];
  const std::string buddy = argv[3];
  char* end = nullptr;
  const long count = std::strtol(argv[4], &end, 10);
  if (*end != '\0' || count < 1 || count > 1'000'000) return fail("COUNT must be a number from 1 to 1000000");

  auto state = init_local_schema(path);
  if (!state) return fail(state.error());
  auto identity = find_local_identity(**state, user);
  if (!identity) return fail(identity.error());
  if (!*identity) return fail("no stored identity named " + user);
  if (auto loaded = load_identity_key(**state, **identity); !loaded) return fail(loaded.error());
  auto context = active_secure_context(**state);
  if (!context) return fail(context.error());

  auto connection = open_local_database((*state)->database_path);
  if (!connection) return fail(connection.error());
  auto peer = queries::query_integer(**connection,
                                     "SELECT peer_user_id FROM local_contacts WHERE account_user_id=? "
                                     "AND username=? COLLATE NOCASE",
                                     {context->user_id, buddy});
  if (!peer) return fail("no buddy named " + buddy + ": " + peer.error().to_string());

  // A day back, one second apart, ending before now.
  const std::time_t first = std::time(nullptr) - 24 * 60 * 60;
  for (long i = 0; i < count; ++i) {
    const bool own = i % 2 == 0;
    SecureEvent event;
    event.v = 1;
    event.kind = "message";
    event.wire_id = fmt::format("f111ed00-0000-4000-8000-{:012}", i);
    event.sender_user_id = own ? context->user_id : *peer;
    event.sender_username = own ? context->username : buddy;
    event.conversation_type = "dm";
    event.target_id = own ? *peer : context->user_id;
    event.created_at = utc_text(first + i * (24 * 60 * 60 - 60) / count);
    event.body = fmt::format("Earlier line {} between {} and {} about the tide tables.", i, user, buddy);
    auto stored = store_local_message(**state, *context, event, *peer, own);
    if (!stored) return fail(fmt::format("message {}: {}", i, stored.error()));
  }
  auto read = execute_cached(**connection,
                             "UPDATE secure_messages SET read_at=created_at WHERE account_user_id=? "
                             "AND read_at IS NULL AND wire_id LIKE 'f111ed00-%'",
                             {context->user_id});
  if (!read) return fail(read.error().to_string());
  std::printf("%ld\n", count);
  return 0;
}
