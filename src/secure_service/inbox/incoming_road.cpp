#include "src/secure_service/inbox/incoming_road.h"

#include <utility>

#include "src/secure_service/groups/manifest_notices.h"
#include "src/secure_service/inbox/delivery_followups.h"

namespace messenger {

NetworkServiceSlot make_network_service_slot() { return std::make_shared<Cell<std::optional<NetworkService>>>(); }

IncomingHandlers inbox_incoming_handlers(std::function<void(std::string_view, lumerk::Awaitable<void>)> spawn) {
  IncomingHandlers handlers;
  handlers.dispatch = &dispatch_incoming;
  handlers.group_leave = &group_leave_task;
  handlers.proof_response = &proof_response_task;
  handlers.away_reply = &away_reply_task;
  handlers.delivery_ack = &delivery_ack_task;
  handlers.spawn = std::move(spawn);
  return handlers;
}

IncomingOutcome dispatch_incoming(std::shared_ptr<MessengerServiceState> state, std::vector<uint8_t> message) {
  return dispatch_incoming_app_message(*state, std::move(message));
}

namespace {

// Starts the task `make` gives for the slot's service; nothing without a
// service or a task maker.
template <class Make, class... Args>
void start_follow_up(const IncomingHandlers& handlers, std::string_view name, const Make& make,
                     const std::shared_ptr<MessengerServiceState>& state, const NetworkServiceSlot& slot,
                     Args&&... args) {
  if (!make || !handlers.spawn) return;
  std::optional<NetworkService> service = slot->get();
  if (!service) return;
  if (handlers.on_follow_up) handlers.on_follow_up(name);
  handlers.spawn(name, make(state, std::move(*service), std::forward<Args>(args)...));
}

}  // namespace

void handle_incoming_message(const IncomingHandlers& handlers, const std::shared_ptr<MessengerServiceState>& state,
                             const NetworkServiceSlot& slot, std::vector<uint8_t> message) {
  if (!handlers.dispatch) return;
  IncomingOutcome outcome = handlers.dispatch(state, std::move(message));
  if (auto* leave = std::get_if<GroupLeaveRequested>(&outcome)) {
    start_follow_up(handlers, "group_leave", handlers.group_leave, state, slot, leave->group_id, leave->member_user_id);
  } else if (auto* delivered = std::get_if<IncomingDelivered>(&outcome)) {
    if (delivered->proof_challenge) {
      start_follow_up(handlers, "proof_response", handlers.proof_response, state, slot, *delivered->proof_challenge);
    } else {
      if (handlers.nudge) handlers.nudge(delivered->conversation_type, delivered->conversation_id, delivered->new_row);
      if (delivered->new_row && handlers.attention) {
        if (handlers.on_follow_up) handlers.on_follow_up("attention");
        handlers.attention(delivered->conversation_type, delivered->conversation_id);
      }
      if (delivered->away_reply)
        start_follow_up(handlers, "away_reply", handlers.away_reply, state, slot, *delivered->away_reply,
                        delivered->sender_user_id);
      start_follow_up(handlers, "delivery_ack", handlers.delivery_ack, state, slot, *delivered);
    }
  } else if (auto* done = std::get_if<IncomingDone>(&outcome)) {
    if (!done->conversation_type.empty() && handlers.nudge)
      handlers.nudge(done->conversation_type, done->conversation_id, done->lists);
  }
}

IncomingMessageCallback incoming_message_callback(IncomingHandlers handlers,
                                                  std::shared_ptr<MessengerServiceState> state, NetworkServiceSlot slot,
                                                  std::shared_ptr<IncomingQueue> queue) {
  struct Shared {
    IncomingHandlers handlers;
    std::shared_ptr<MessengerServiceState> state;
    NetworkServiceSlot slot;
  };
  auto shared = std::make_shared<const Shared>(Shared{std::move(handlers), std::move(state), std::move(slot)});
  return std::make_shared<const std::function<void(std::vector<uint8_t>)>>(
      [shared = std::move(shared), queue = std::move(queue)](std::vector<uint8_t> message) {
        queue->submit([shared, message = std::move(message)]() mutable {
          handle_incoming_message(shared->handlers, shared->state, shared->slot, std::move(message));
        });
      });
}

}  // namespace messenger
