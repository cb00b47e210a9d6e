#include "src/app/setup/network_callbacks.h"

#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/app/network_tasks/network_tasks.h"
#include "src/secure_service/groups/manifest_notices.h"
#include "src/secure_service/inbox/delivery_followups.h"

namespace tarnwick_app {

using messenger::MessengerServiceState;
using messenger::NetworkService;

NetworkServiceSlot make_network_service_slot() {
  return std::make_shared<messenger::Cell<std::optional<NetworkService>>>();
}

std::function<void(std::string_view, lumerk::Awaitable<void>)> detached_spawner(lumerk::Executor runtime) {
  return [runtime](std::string_view name, lumerk::Awaitable<void> task) {
    lumerk::spawn_unjoined_on(runtime, name, std::move(task));
  };
}

IncomingHandlers program_incoming_handlers(lumerk::Executor runtime,
                                           std::function<void(std::string_view kind, int64_t id)> attention) {
  IncomingHandlers handlers;
  handlers.dispatch = &dispatch_incoming;
  handlers.group_leave = &messenger::group_leave_task;
  handlers.attention = std::move(attention);
  handlers.proof_response = &messenger::proof_response_task;
  handlers.away_reply = &messenger::away_reply_task;
  handlers.delivery_ack = &messenger::delivery_ack_task;
  handlers.spawn = detached_spawner(runtime);
  return handlers;
}

IncomingOutcome dispatch_incoming(std::shared_ptr<MessengerServiceState> state, std::vector<uint8_t> message) {
  return messenger::dispatch_incoming_app_message(*state, std::move(message));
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
    start_follow_up(handlers, "group_leave", handlers.group_leave, state, slot, leave->group_id,
                    leave->member_user_id);
  } else if (auto* delivered = std::get_if<IncomingDelivered>(&outcome)) {
    if (delivered->proof_challenge) {
      start_follow_up(handlers, "proof_response", handlers.proof_response, state, slot, *delivered->proof_challenge);
    } else {
      if (handlers.nudge)
        handlers.nudge(delivered->conversation_type, delivered->conversation_id, delivered->new_row);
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

std::shared_ptr<messenger::IncomingQueue> program_incoming_queue(lumerk::Runtime& runtime) {
  return messenger::IncomingQueue::make(runtime.blocking_pool().get_executor());
}

messenger::IncomingMessageCallback incoming_message_callback(IncomingHandlers handlers,
                                                             std::shared_ptr<MessengerServiceState> state,
                                                             NetworkServiceSlot slot,
                                                             std::shared_ptr<messenger::IncomingQueue> queue) {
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

messenger::RouteRegistrationCallback route_registration_callback(
    std::shared_ptr<MessengerServiceState> state, NetworkServiceSlot slot,
    std::function<void(std::string_view, lumerk::Awaitable<void>)> spawn) {
  return std::make_shared<const std::function<void(std::vector<uint8_t>)>>(
      [state = std::move(state), slot = std::move(slot), spawn = std::move(spawn)](std::vector<uint8_t> blob) {
        std::optional<NetworkService> service = slot->get();
        if (!service || !spawn) return;
        spawn("register_rendezvous", messenger::register_rendezvous_task(state, std::move(blob), std::move(*service)));
      });
}

}  // namespace tarnwick_app
