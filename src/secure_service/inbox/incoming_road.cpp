#include "src/secure_service/inbox/incoming_road.h"

#include <utility>
#include <variant>

#include "lumerk_tools/spawn.h"
#include "src/secure_service/groups/manifest_notices.h"
#include "src/secure_service/inbox/delivery_followups.h"

namespace messenger {

NetworkServiceSlot make_network_service_slot() { return std::make_shared<Cell<std::optional<NetworkService>>>(); }

namespace {

// The slot's service, once it exists.
std::optional<NetworkService> slot_service(const IncomingRoad& road) { return road.slot->get(); }

// Starts `task` detached on the road's runtime (through the watch, when
// there is one).
void start_task(const IncomingRoad& road, std::string_view name, lumerk::Awaitable<void> task) {
  if (road.watch) {
    road.watch->starting(name);
    task = road.watch->task(name, std::move(task));
  }
  lumerk::spawn_unjoined_on(road.runtime, name, std::move(task));
}

}  // namespace

void handle_incoming_message(const IncomingRoad& road, std::vector<uint8_t> message) {
  const IncomingOutcome outcome = dispatch_incoming_app_message(*road.state, std::move(message));
  start_incoming_follow_ups(road, outcome);
}

namespace {

// One follow-up for each kind of outcome; start_incoming_follow_ups visits
// the outcome, so an outcome with no overload here does not compile.
void start_follow_up(const IncomingRoad& road, const GroupLeaveRequested& leave) {
  if (auto service = slot_service(road))
    start_task(road, "group_leave",
               group_leave_task(road.state, std::move(*service), leave.group_id, leave.member_user_id));
}

void start_follow_up(const IncomingRoad& road, const IncomingDelivered& delivered) {
  if (delivered.proof_challenge) {
    if (auto service = slot_service(road))
      start_task(road, "proof_response",
                 proof_response_task(road.state, std::move(*service), *delivered.proof_challenge));
    return;
  }
  if (road.shell) {
    road.shell->nudge_conversation_windows(delivered.conversation_type, delivered.conversation_id, delivered.new_row);
    if (delivered.new_row) {
      if (road.watch) road.watch->starting("attention");
      road.shell->request_chat_attention(delivered.conversation_type, delivered.conversation_id);
    }
  }
  if (delivered.away_reply) {
    if (auto service = slot_service(road))
      start_task(road, "away_reply",
                 away_reply_task(road.state, std::move(*service), *delivered.away_reply, delivered.sender_user_id));
  }
  if (auto service = slot_service(road))
    start_task(road, "delivery_ack", delivery_ack_task(road.state, std::move(*service), delivered));
}

void start_follow_up(const IncomingRoad& road, const IncomingDone& done) {
  if (!done.conversation_type.empty() && road.shell)
    road.shell->nudge_conversation_windows(done.conversation_type, done.conversation_id, done.lists);
}

}  // namespace

void start_incoming_follow_ups(const IncomingRoad& road, const IncomingOutcome& outcome) {
  std::visit([&road](const auto& followed) { start_follow_up(road, followed); }, outcome);
}

IncomingMessageCallback incoming_message_callback(IncomingRoad road, std::shared_ptr<IncomingQueue> queue) {
  auto shared = std::make_shared<const IncomingRoad>(std::move(road));
  return std::make_shared<const std::function<void(std::vector<uint8_t>)>>(
      [shared = std::move(shared), queue = std::move(queue)](std::vector<uint8_t> message) {
        queue->submit(
            [shared, message = std::move(message)]() mutable { handle_incoming_message(*shared, std::move(message)); });
      });
}

}  // namespace messenger
