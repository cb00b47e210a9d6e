// The route tests' services as the core provides them: the assembly of one
// of this node's private routes through the core's route store, the
// status results of the RPC processor's status caller, the network
// manager's online detector and the public internet as route allocation
// reads it, each found again through the registry at every call.
#pragma once

#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/route_spec_store/route_tests.h"

namespace lumerk {

std::shared_ptr<RouteTestServices> core_route_test_services(WeakLumerkComponentRegistry registry);

// The status result's reading alone (the results of the RPC processor's
// ping status caller).
RouteTestOutcome read_ping_status_result(const PingStatusResult& result);

}  // namespace lumerk
