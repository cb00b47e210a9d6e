#include "src/secure_service/conversations/own_message_deletion.h"

#include <utility>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/conversations/message_sending.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"

namespace messenger {
namespace {

using lumerk::err;

// The wire id of the account's own message `seq` in the conversation.
lumerk::Result<std::string, std::string> find_own_wire_id(MessengerServiceState& state, int64_t account, int64_t seq,
                                                          const std::string& conversation_type, int64_t target_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto wire_id = message_rows::own_message_wire_id(**connection, account, seq, conversation_type, target_id);
  if (wire_id) return std::move(*wire_id);
  if (wire_id.error().is_no_rows()) return err(std::string(kOnlyOwnMessages));
  return err(db_errors::with_prefix(kLocateMessageFailed, wire_id.error()));
}

// The message's delivery rows, then the message; each statement commits
// alone.
lumerk::Result<void, std::string> delete_own_message_rows(MessengerServiceState& state, int64_t account, int64_t seq,
                                                          const std::string& wire_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto rows = delivery_receipt_rows::delete_for_message(**connection, account, wire_id);
  if (!rows) return err(db_errors::with_prefix(kDeleteDeliveryStateFailed, rows.error()));
  auto message = message_rows::delete_own_message(**connection, account, seq);
  if (!message) return err(db_errors::with_prefix(kDeleteMessageFailed, message.error()));
  return {};
}

}  // namespace

lumerk::Awaitable<lumerk::Result<void, std::string>> delete_own_message(std::shared_ptr<MessengerServiceState> state,
                                                                        NetworkService network,
                                                                        std::string conversation_type,
                                                                        int64_t target_id, int64_t seq) {
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*state);
  lumerk::OutcomeSlot<lumerk::Result<void, std::string>> outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    const int64_t account = context->user_id;
    auto looking = lumerk::run_blocking("own message", [state, account, seq, conversation_type, target_id] {
      return find_own_wire_id(*state, account, seq, conversation_type, target_id);
    });
    lumerk::Result<std::string, std::string> wire_id = co_await std::move(looking);
    if (!wire_id) {
      outcome = err(std::move(wire_id.error()));
    } else {
      SecureEvent event = new_delete_event(*context, conversation_type, target_id, *wire_id);
      auto sending = send_conversation_notice(state, network, *context, conversation_type, target_id, std::move(event));
      lumerk::Result<void, std::string> sent = co_await std::move(sending);
      if (!sent) {
        outcome = err(std::move(sent.error()));
      } else {
        auto deleting =
            lumerk::run_blocking("own message deletion", [state, account, seq, wire_id = std::move(*wire_id)] {
              return delete_own_message_rows(*state, account, seq, wire_id);
            });
        lumerk::Result<void, std::string> deleted = co_await std::move(deleting);
        outcome = std::move(deleted);
      }
    }
  }
  co_return std::move(outcome).take();
}

}  // namespace messenger
