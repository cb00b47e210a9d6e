// The receive road's one entry into the inbox: the network service's
// incoming callback hands each application message to the incoming queue,
// whose job on the blocking pool runs the incoming dispatcher and starts the
// follow-up work its outcome asks for (a group-leave request, a proof
// response, the windows' nudge, the attention request, the automatic away
// reply, the delivery acknowledgement), each follow-up task detached. The
// callback itself only hands the bytes over, so the core's thread that
// delivered them goes straight back to the network.
//
// The follow-up tasks reach the service through a `NetworkServiceSlot`,
// filled once the service is made and never emptied; finding it empty
// starts no task. The slot's lock is held only to copy the service out.
// The nudge and the attention request are the program's (the windows'):
// they are called on the dispatching thread and only post their work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/inbox/incoming_queue.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The service once it exists.
using NetworkServiceSlot = std::shared_ptr<Cell<std::optional<NetworkService>>>;

NetworkServiceSlot make_network_service_slot();

// What handle_incoming_message calls. The dispatcher runs on the calling
// thread; each task maker's task is handed to `spawn`, which starts it
// detached. An empty task maker starts nothing.
struct IncomingHandlers {
  std::function<IncomingOutcome(std::shared_ptr<MessengerServiceState>, std::vector<uint8_t>)> dispatch;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<MessengerServiceState>, NetworkService, int64_t group_id,
                                        int64_t member_user_id)>
      group_leave;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<MessengerServiceState>, NetworkService, ProofChallenge)>
      proof_response;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<MessengerServiceState>, NetworkService, std::string text,
                                        int64_t peer_user_id)>
      away_reply;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<MessengerServiceState>, NetworkService, IncomingDelivered)>
      delivery_ack;
  // Draws the user's attention to the conversation `kind`/`id`; called at
  // once, on the dispatching thread. It must only post its work (to the
  // main loop) and never wait for it.
  std::function<void(std::string_view kind, int64_t id)> attention;
  // Tells the windows of the conversation `kind`/`id` that something
  // arrived for it (`new_row`: a new history row, which the buddy list
  // counts too, or a contact request or answer, which it lists); called at
  // once, on the dispatching thread, for every accepted message, receipt,
  // acknowledgement, typing state, deletion and contact control taken.
  // Like `attention` it only posts its work.
  std::function<void(std::string_view kind, int64_t id, bool new_row)> nudge;
  // Starts a follow-up task detached; the name is the task's.
  std::function<void(std::string_view name, lumerk::Awaitable<void> task)> spawn;
  // When set, told each follow-up's name just before it starts, in the
  // callback's order: "attention" before its call, a task's name before
  // its spawn. The program leaves it empty; its tests record the order.
  std::function<void(std::string_view name)> on_follow_up;
};

// The inbox's own handlers: the incoming dispatcher and its follow-up
// tasks (group leave, proof response, away reply, delivery
// acknowledgement), each handed to `spawn`; no nudge and no attention.
IncomingHandlers inbox_incoming_handlers(std::function<void(std::string_view, lumerk::Awaitable<void>)> spawn);

// The incoming dispatcher on the state.
IncomingOutcome dispatch_incoming(std::shared_ptr<MessengerServiceState> state, std::vector<uint8_t> message);

// The incoming callback's body: the dispatcher's outcome, then
// - a leave request: only the group-leave task;
// - a delivered message with a proof challenge: only the proof response;
// - any other delivered message: the nudge, the attention request when a
//   new row was stored, then the away reply when one is due, then the
//   delivery acknowledgement;
// - nothing to follow up, for a named conversation: only the nudge (with
//   the buddy list for a contact request or answer).
// The slot is read for each task; with it empty no task starts.
void handle_incoming_message(const IncomingHandlers& handlers, const std::shared_ptr<MessengerServiceState>& state,
                             const NetworkServiceSlot& slot, std::vector<uint8_t> message);

// Hands each message to `queue`, whose job runs handle_incoming_message.
IncomingMessageCallback incoming_message_callback(IncomingHandlers handlers,
                                                  std::shared_ptr<MessengerServiceState> state, NetworkServiceSlot slot,
                                                  std::shared_ptr<IncomingQueue> queue);

}  // namespace messenger
