#include "src/secure_service/inbox/blocked_events.h"

#include <string>

#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/blocked_event_rows.h"
#include "src/secure_service/store/history_database.h"

namespace messenger {
void note_blocked_event(MessengerServiceState& state, const SecureContext& context, std::string_view wire_id,
                        int64_t sender_user_id) {
  if (wire_id.empty()) return;
  auto connection = open_local_database(state.database_path);
  if (!connection) return;
  auto transaction = begin_deferred_transaction(**connection);
  if (!transaction) return;
  if (!blocked_event_rows::note(**connection, context.user_id, std::string(wire_id), sender_user_id, now_rfc3339()))
    return;
  if (!blocked_event_rows::trim(**connection, context.user_id, kMaxBlockedEventNotes)) return;
  (void)commit_transaction(std::move(*transaction));
}

bool was_consumed_while_blocked(MessengerServiceState& state, const SecureContext& context, std::string_view wire_id,
                                int64_t sender_user_id) {
  if (wire_id.empty()) return false;
  auto connection = open_local_database(state.database_path);
  if (!connection) return false;
  auto noted = blocked_event_rows::count(**connection, context.user_id, std::string(wire_id), sender_user_id);
  return noted && *noted > 0;
}

}  // namespace messenger
