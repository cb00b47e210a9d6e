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
// The nudge and the attention request are the shell's, behind its port
// (`IncomingShellPort`): they are called on the dispatching thread and only
// post their work.
#pragma once

#include <cstdint>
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

// The shell's part of a received message: the windows and the attention
// request. The program implements it over its shell's main loop; both calls
// come on the dispatching thread and only post their work, never waiting
// for it.
class IncomingShellPort {
 public:
  virtual ~IncomingShellPort() = default;
  // Draws the user's attention to the conversation `kind`/`id`.
  virtual void request_chat_attention(std::string_view kind, int64_t id) = 0;
  // Tells the windows of the conversation `kind`/`id` that something
  // arrived for it (`new_row`: a new history row, which the buddy list
  // counts too, or a contact request or answer, which it lists): for every
  // accepted message, receipt, acknowledgement, typing state, deletion and
  // contact control taken.
  virtual void nudge_conversation_windows(std::string_view kind, int64_t id, bool new_row) = 0;
};

// Watches the follow-ups start (tests): told each follow-up's name just
// before it starts, in the road's order ("attention" before its call, a
// task's name before its start), and handed each task to start in its
// place (the task itself, or one that awaits it and counts it).
class IncomingFollowUpWatch {
 public:
  virtual ~IncomingFollowUpWatch() = default;
  virtual void starting(std::string_view name) = 0;
  virtual lumerk::Awaitable<void> task(std::string_view name, lumerk::Awaitable<void> task) = 0;
};

// What one device's received messages go through.
struct IncomingRoad {
  std::shared_ptr<MessengerServiceState> state;
  NetworkServiceSlot slot;
  // The shell's part; none: no attention request and no nudge.
  std::shared_ptr<IncomingShellPort> shell;
  // Each follow-up task starts here, detached.
  lumerk::Executor runtime;
  // None in the program.
  std::shared_ptr<IncomingFollowUpWatch> watch;
};

// The incoming callback's body: dispatch_incoming_app_message, then its
// outcome's follow-ups (start_incoming_follow_ups).
void handle_incoming_message(const IncomingRoad& road, std::vector<uint8_t> message);

// The follow-ups of a dispatcher outcome:
// - a leave request: only group_leave_task;
// - a delivered message with a proof challenge: only proof_response_task;
// - any other delivered message: the nudge, the attention request when a
//   new row was stored, then away_reply_task when a reply is due, then
//   delivery_ack_task;
// - nothing to follow up, for a named conversation: only the nudge (with
//   the buddy list for a contact request or answer).
// The slot is read for each task; with it empty no task starts.
void start_incoming_follow_ups(const IncomingRoad& road, const IncomingOutcome& outcome);

// Hands each message to `queue`, whose job runs handle_incoming_message.
IncomingMessageCallback incoming_message_callback(IncomingRoad road, std::shared_ptr<IncomingQueue> queue);

}  // namespace messenger
