#include "src/secure_service/messaging/blocked_events.h"

#include <string>

#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger {
namespace {

constexpr std::string_view kNoteBlockedEvent =
    "INSERT OR IGNORE INTO secure_blocked_events(account_user_id,wire_id,sender_user_id,consumed_at) "
    "VALUES(?,?,?,?)";
constexpr std::string_view kTrimBlockedEvents =
    "DELETE FROM secure_blocked_events WHERE rowid IN (SELECT rowid FROM secure_blocked_events WHERE "
    "account_user_id=? ORDER BY rowid DESC LIMIT -1 OFFSET ?)";
constexpr std::string_view kBlockedEventNoted =
    "SELECT COUNT(*) FROM secure_blocked_events WHERE account_user_id=? AND wire_id=? AND sender_user_id=?";

}  // namespace

void note_blocked_event(MessengerServiceState& state, const SecureContext& context, std::string_view wire_id,
                        int64_t sender_user_id) {
  if (wire_id.empty()) return;
  auto connection = open_local_database(state.database_path);
  if (!connection) return;
  auto transaction = begin_deferred_transaction(**connection);
  if (!transaction) return;
  if (!execute_cached(**connection, kNoteBlockedEvent,
                      {context.user_id, std::string(wire_id), sender_user_id, now_rfc3339()}))
    return;
  if (!execute_cached(**connection, kTrimBlockedEvents, {context.user_id, kMaxBlockedEventNotes})) return;
  (void)commit_transaction(std::move(*transaction));
}

bool was_consumed_while_blocked(MessengerServiceState& state, const SecureContext& context, std::string_view wire_id,
                                int64_t sender_user_id) {
  if (wire_id.empty()) return false;
  auto connection = open_local_database(state.database_path);
  if (!connection) return false;
  auto noted =
      queries::query_integer(**connection, kBlockedEventNoted, {context.user_id, std::string(wire_id), sender_user_id});
  return noted && *noted > 0;
}

}  // namespace messenger
