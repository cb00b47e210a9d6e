// The end of this device's node: `stop_network` makes the service give up
// its node once (the first caller wins the stop flag's exchange), shows
// "Lumerk: stopping…" and starts `shutdown_network`, which releases the
// node's private route, detaches, shuts the core down and then ends the
// application with exit code 0 whatever those steps reported. The program's
// quit, `quit_app`, first announces the device as offline in its own
// rendezvous record.
//
// Locks: the service's `node` lock only while the handle is taken out; no
// lock is held across an await or a call to the shell.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lumerk_tools/asio.h"
#include "src/lumerk_service/network_service.h"

namespace messenger {

// How the network service ends the application: the desktop shell's exit
// with the process's exit code.
using ShellHandle = std::function<void(int exit_code)>;

// Sets the stop flag with one exchange; when it was already set, drops the
// shell handle and does nothing more. Otherwise the status text, the node
// taken out (every later operation finds the service not ready), and
// shutdown_network started on the current runtime without waiting for it.
void stop_network(const NetworkService& service, ShellHandle shell);

// The taken node's route released, the node detached and shut down (each
// failure one line on standard error), then the shell asked to exit with 0.
// Without a node it asks once `start_task` (when given) has ended: the start
// task shuts down the node it is still starting.
lumerk::Awaitable<void> shutdown_network(std::optional<NodeHandle> node, ShellHandle shell,
                                         std::shared_ptr<StartTaskState> start_task = nullptr);

// When the signed-in identity's key pair is loaded and the vault holds both
// credentials of this device's rendezvous record, the offline record (no
// route, "offline", lasting 180 s) is written into that record, never a new
// one. Nobody signed in, no key pair, a vault entry absent or unreadable, a
// record that cannot be built: nothing is sent. The publication's outcome
// is dropped. The sign-out and the quit both leave it.
lumerk::Awaitable<void> publish_offline_rendezvous_record(std::shared_ptr<MessengerServiceState> state,
                                                          NetworkService service);

// Quit: publish_offline_rendezvous_record, then stop_network with the shell
// handle.
lumerk::Awaitable<void> quit_app(ShellHandle shell, std::shared_ptr<MessengerServiceState> state,
                                 NetworkService service);

}  // namespace messenger
