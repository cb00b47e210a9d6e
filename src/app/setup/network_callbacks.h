// The network service's three callbacks, built before the service exists:
// the status text goes to whoever shows it; a new private route starts the
// publication of this device's rendezvous record and identity directory; a
// received application message enters the inbox's receive road
// (inbox/incoming_road.h), which decides and starts its follow-ups: the
// program gives it the shell's port (the attention request and the windows'
// nudge), its runtime for the follow-up tasks and its blocking pool for the
// dispatch.
//
// The route registration reaches the service through the
// `NetworkServiceSlot` the receive road reads too; finding it empty starts
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/inbox/incoming_queue.h"
#include "src/secure_service/inbox/incoming_road.h"
#include "src/secure_service/state/service_state.h"

namespace tarnwick_app {

// The receive road's names, as the program uses them.
using messenger::GroupLeaveRequested;
using messenger::handle_incoming_message;
using messenger::incoming_message_callback;
using messenger::IncomingDelivered;
using messenger::IncomingDone;
using messenger::IncomingFollowUpWatch;
using messenger::IncomingOutcome;
using messenger::IncomingRoad;
using messenger::IncomingShellPort;
using messenger::make_network_service_slot;
using messenger::NetworkServiceSlot;
using messenger::ProofChallenge;
using messenger::start_incoming_follow_ups;

// A spawn that starts each task detached on `runtime`.
std::function<void(std::string_view, lumerk::Awaitable<void>)> detached_spawner(lumerk::Executor runtime);

// The queue the program's received messages wait in: on `runtime`'s
// blocking pool, which the page's database steps share, with the queue's
// own limits, so a flood holds no more of the pool than those allow.
std::shared_ptr<messenger::IncomingQueue> program_incoming_queue(lumerk::Runtime& runtime);

// A new route: register_rendezvous_task with the state, the blob and the
// slot's service, handed to `spawn`; nothing when the slot is empty.
messenger::RouteRegistrationCallback route_registration_callback(
    std::shared_ptr<messenger::MessengerServiceState> state, NetworkServiceSlot slot,
    std::function<void(std::string_view, lumerk::Awaitable<void>)> spawn);

}  // namespace tarnwick_app
