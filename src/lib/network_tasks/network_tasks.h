// The short background tasks that tie this device's network presence to
// the application's events: the publication tasks (a new private route, a
// restored backup; the sign-in's is publication_tasks.h's), each one run of
// publish_identity_directory, and the quit task (quit_app, of the network
// service: stop_network.h), which announces the device as offline in its
// own rendezvous record and then stops the node.
//
// Each is a task body for the caller to start on the runtime and leave
// alone (lumerk::spawn_unjoined): nobody awaits them, none retries or
// sleeps, and a failure is one line on standard error or dropped.
//
// Locks: none of their own; the service state's cells are taken alone and
// briefly, the vault is read on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_tools/asio.h"
#include "src/lumerk_service/network_service.h"
#include "src/lumerk_service/stop_network.h"
#include "src/secure_service/network/publication_tasks.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// For a newly allocated route (`route_blob` is its blob), once the
// program's start-up activation has settled. The throttle is cleared first:
// the new route must reach peers at once. A failure: "[Secure] DHT
// rendezvous registration pending: " and its text on standard error; after
// a success, one resend pass of the due contact rows
// (resend_due_contact_rows).
lumerk::Awaitable<void> register_rendezvous_task(std::shared_ptr<MessengerServiceState> state,
                                                 std::vector<uint8_t> route_blob, NetworkService service);

// After a backup was restored: the service's route blob as the task begins;
// the outcome is dropped.
lumerk::Awaitable<void> restored_identity_publish_task(std::shared_ptr<MessengerServiceState> state,
                                                       NetworkService service);

}  // namespace messenger
