// The network service's three callbacks, built before the service exists:
// the status text goes to whoever shows it; a new private route starts the
// publication of this device's rendezvous record and identity directory;
// a received application message is handed to the incoming queue, whose
// job on the blocking pool runs the incoming dispatcher and starts the
// follow-up work it asks for (a group-leave request, a proof response, the
// attention request, the automatic away reply, the delivery
// acknowledgement), each follow-up as its own detached task. The callback
// itself only hands the bytes over, so the core's thread that delivered
// them goes straight back to the network.
//
// Two callbacks reach the service through a `NetworkServiceSlot`, filled
// once the service is made and never emptied; a callback finding it empty
// starts nothing. The slot's lock is held only to copy the service out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/inbox/incoming_queue.h"
#include "src/secure_service/state/service_state.h"

namespace tarnwick_app {

// The service once it exists.
using NetworkServiceSlot = std::shared_ptr<messenger::Cell<std::optional<messenger::NetworkService>>>;

NetworkServiceSlot make_network_service_slot();

// What the incoming dispatcher answers.
using messenger::GroupLeaveRequested;
using messenger::IncomingDelivered;
using messenger::IncomingDone;
using messenger::IncomingOutcome;
using messenger::ProofChallenge;

// What handle_incoming_message calls. The dispatcher runs on the calling
// thread; each task maker's task is handed to `spawn`, which starts it
// detached (the default: on `runtime`). An empty task maker starts nothing.
struct IncomingHandlers {
  std::function<IncomingOutcome(std::shared_ptr<messenger::MessengerServiceState>, std::vector<uint8_t>)> dispatch;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<messenger::MessengerServiceState>, messenger::NetworkService,
                                        int64_t group_id, int64_t member_user_id)>
      group_leave;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<messenger::MessengerServiceState>, messenger::NetworkService,
                                        ProofChallenge)>
      proof_response;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<messenger::MessengerServiceState>, messenger::NetworkService,
                                        std::string text, int64_t peer_user_id)>
      away_reply;
  std::function<lumerk::Awaitable<void>(std::shared_ptr<messenger::MessengerServiceState>, messenger::NetworkService,
                                        IncomingDelivered)>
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

// A spawn that starts each task detached on `runtime`.
std::function<void(std::string_view, lumerk::Awaitable<void>)> detached_spawner(lumerk::Executor runtime);

// The handlers the program installs: the messenger's incoming dispatcher,
// its follow-up tasks (group leave, proof response, away reply, delivery
// acknowledgement) started detached on `runtime`, and `attention`.
IncomingHandlers program_incoming_handlers(lumerk::Executor runtime,
                                           std::function<void(std::string_view kind, int64_t id)> attention);

// The messenger's incoming dispatcher on the state.
IncomingOutcome dispatch_incoming(std::shared_ptr<messenger::MessengerServiceState> state,
                                  std::vector<uint8_t> message);

// The incoming callback's body: the dispatcher's outcome, then
// - a leave request: only the group-leave task;
// - a delivered message with a proof challenge: only the proof response;
// - any other delivered message: the nudge, the attention request when a
//   new row was stored, then the away reply when one is due, then the
//   delivery acknowledgement;
// - nothing to follow up, for a named conversation: only the nudge (with
//   the buddy list for a contact request or answer).
// The slot is read for each task; with it empty no task starts.
void handle_incoming_message(const IncomingHandlers& handlers,
                             const std::shared_ptr<messenger::MessengerServiceState>& state,
                             const NetworkServiceSlot& slot, std::vector<uint8_t> message);

// The queue the program's received messages wait in: on `runtime`'s
// blocking pool, which the page's database steps share, with the queue's
// own limits, so a flood holds no more of the pool than those allow.
std::shared_ptr<messenger::IncomingQueue> program_incoming_queue(lumerk::Runtime& runtime);

// Hands each message to `queue`, whose job runs handle_incoming_message.
messenger::IncomingMessageCallback incoming_message_callback(IncomingHandlers handlers,
                                                             std::shared_ptr<messenger::MessengerServiceState> state,
                                                             NetworkServiceSlot slot,
                                                             std::shared_ptr<messenger::IncomingQueue> queue);

// A new route: register_rendezvous_task with the state, the blob and the
// slot's service, handed to `spawn`; nothing when the slot is empty.
messenger::RouteRegistrationCallback route_registration_callback(
    std::shared_ptr<messenger::MessengerServiceState> state, NetworkServiceSlot slot,
    std::function<void(std::string_view, lumerk::Awaitable<void>)> spawn);

}  // namespace tarnwick_app
