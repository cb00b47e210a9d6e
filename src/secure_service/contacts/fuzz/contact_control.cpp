// Received contact control events applied to a history file: whatever the
// body, the handling ends in one of its three forms (consumed, or a text
// that is not empty; never "not contact control" for a direct event of the
// three kinds), and a consumed request leaves the sender's incoming row.
// The first byte picks the kind (its value modulo 3: request, acceptance,
// decline) and, by its next choice, whether a pending outgoing request
// "r1" to the sender waits; the rest is the body. Every input starts from
// empty tables.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"

namespace contact_control_fuzz {

using namespace messenger;

constexpr int64_t kFuzzAccount = 30;
constexpr int64_t kFuzzSender = 31;

struct ControlWorld {
  std::filesystem::path dir;
  std::shared_ptr<MessengerServiceState> state;
  std::unique_ptr<Connection> db;
  SecureContext context;
  std::string sender_key;

  ControlWorld() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
    std::string path = (base / "contact-control-fuzz-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
    dir = path;
    auto made = init_local_schema((dir / "secure-history.sqlite3").string());
    if (!made) std::abort();
    state = *made;
    context.user_id = kFuzzAccount;
    context.username = "Fuzz";
    context.device_id = "fuzz-device";
    crypto::Key secret{};
    secret.fill(0x21);
    IdentityKeyPair keys;
    keys.secret_key = crypto::SecretKey(secret);
    keys.public_key.fill(0x42);
    context.identity_keypair = keys;
    state->context.set(context);
    crypto::Key sender{};
    sender.fill(0x43);
    sender_key = encode_base64(sender);
    auto connection = open_local_database(state->database_path);
    if (!connection) std::abort();
    db = std::move(*connection);
  }
  ~ControlWorld() {
    db.reset();
    state.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void clear() {
    if (!execute_batch(*db, "DELETE FROM local_contacts; DELETE FROM local_contact_requests; "
                            "DELETE FROM local_blocked_identities; DELETE FROM secure_peers; "
                            "DELETE FROM secure_peer_identity_records;"))
      std::abort();
  }
};

}  // namespace contact_control_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  using contact_control_fuzz::ControlWorld;
  if (size == 0) return 0;
  static ControlWorld world;
  constexpr std::string_view kinds[] = {event_kind::kContactRequest, event_kind::kContactAccept,
                                        event_kind::kContactDecline};
  const std::string_view kind = kinds[data[0] % 3];
  if ((data[0] / 3) % 2 == 1 &&
      !execute_cached(*world.db,
                      "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,"
                      "public_key,status,created_at,updated_at,next_attempt_at) VALUES(?,?,'outgoing','r1','Sender',?,"
                      "'pending','2020-01-01T00:00:00Z','2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')",
                      {contact_control_fuzz::kFuzzAccount, contact_control_fuzz::kFuzzSender, world.sender_key}))
    std::abort();

  SecureEvent event;
  event.v = 1;
  event.kind = std::string(kind);
  event.wire_id = "00000000-0000-4000-8000-000000000000";
  event.sender_user_id = contact_control_fuzz::kFuzzSender;
  event.sender_username = "Sender";
  event.conversation_type = std::string(kConversationDm);
  event.target_id = contact_control_fuzz::kFuzzAccount;
  event.created_at = "2020-01-01T00:00:00Z";
  event.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  auto handled = handle_contact_control(*world.state, world.context, world.sender_key, event);
  if (!handled) {
    if (handled.error().empty()) std::abort();
  } else {
    if (!*handled) std::abort();
    if (kind == event_kind::kContactRequest) {
      auto rows = queries::query_integer(*world.db,
                                         "SELECT COUNT(*) FROM local_contact_requests WHERE account_user_id=? AND "
                                         "peer_user_id=? AND direction='incoming'",
                                         {contact_control_fuzz::kFuzzAccount, contact_control_fuzz::kFuzzSender});
      if (!rows || *rows != 1) std::abort();
    }
  }
  world.clear();
  return 0;
}
