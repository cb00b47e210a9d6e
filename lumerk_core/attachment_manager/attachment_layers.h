// The three layers of the network stack that attach starts bottom up and
// detach stops: the network manager, the RPC processor and the routing
// table's network work, with the network-state update to the application.
// The core's are found in the registry; tests put doubles in their place.
#pragma once

#include <cstdint>
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// A network start-up that did not fail: running, or the platform network
// could not bind its listeners for now (everything begun was undone).
enum class StartupOutcome : uint8_t { Success, BindRetry };

class AttachmentLayers {
 public:
  virtual ~AttachmentLayers() = default;
  // A failed or bind-retry start-up is undone before it returns; "Already
  // started" while started.
  virtual Awaitable<Result<StartupOutcome, ErrorReport>> network_manager_startup() = 0;
  virtual Awaitable<void> network_manager_shutdown() = 0;
  // The detach's first step: no dial-info confirmation starts or publishes
  // from now on, and a running one has ended when this returns.
  virtual Awaitable<void> network_manager_stop_dial_info_confirmation() = 0;
  virtual Result<void, ErrorReport> rpc_processor_startup() = 0;
  virtual Awaitable<void> rpc_processor_shutdown() = 0;
  // A failed start-up leaves the routing table's network work stopped.
  virtual Awaitable<Result<void, ErrorReport>> routing_table_startup() = 0;
  virtual Awaitable<void> routing_table_shutdown() = 0;
  virtual void send_network_update() = 0;
  // True while started when the platform network asks to be restarted.
  virtual bool network_needs_restart() const = 0;
};

// The core's network manager, RPC processor and routing table, looked up
// at each call; a missing one stops the program.
std::shared_ptr<AttachmentLayers> registry_attachment_layers(WeakLumerkComponentRegistry registry);

}  // namespace lumerk
