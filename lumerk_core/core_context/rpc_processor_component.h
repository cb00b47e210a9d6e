// The RPC processor as a component of the core: made once from the core's
// routing table and network manager, which it finds in the component
// directory at each use, never through the other components' adapters.
#pragma once

#include <functional>
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_context/component_adapter.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

// Puts something in front of the RPC processor's own handlers (a test
// watches what a core handles); it gets them and returns what the
// processor dispatches to.
using RPCHandlersWrapper =
    std::function<std::shared_ptr<RPCOperationHandlers>(std::shared_ptr<RPCOperationHandlers> handlers)>;

// The RPC processor over the real routing table and network manager; its
// four lifecycle steps do no work (the processor is started and stopped by
// attach and detach).
class RPCProcessorComponent final : public ComponentAdapter<RPCProcessor> {
 public:
  explicit RPCProcessorComponent(const LumerkComponentRegistry& registry);
  Awaitable<Result<void, ErrorReport>> init() override;
  Awaitable<Result<void, ErrorReport>> post_init() override;
  Awaitable<void> pre_terminate() override;
  Awaitable<void> terminate() override;
};

// The core's RPC processor, made on the first call and registered in the
// directory; later calls return that one. The network manager, made before
// the processor's component, makes it and hands it to its parts as their
// `rpc` neighbour; the processor's component takes the same one.
// `wrap` applies to the one made by this call only.
std::shared_ptr<RPCProcessor> core_rpc_processor(const LumerkComponentRegistry& registry,
                                                 const RPCHandlersWrapper& wrap = {});

// The registry's RPC processor; a missing one stops the program.
std::shared_ptr<RPCProcessor> registry_rpc_processor(const LumerkComponentRegistry& registry,
                                                     SourceLocation location = SourceLocation::current());

}  // namespace lumerk
