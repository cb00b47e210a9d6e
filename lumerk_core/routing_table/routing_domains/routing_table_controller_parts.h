// The routing table's parts that reach the controllers for its saved state
// and its start-up and shut-down: the domains' persisted state through the
// controllers' load and save, and each controller's start-up, tick, task
// stop and shut-down.
#pragma once

#include <memory>

#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"

namespace lumerk {

// Fills the six controller parts of `parts` from `controllers`, held
// weakly (as their make_controller holds them): their owner keeps them, and
// once they are gone there is no state to load or save. A controller of
// another class than RoutingDomainController has nothing to start, stop or
// shut down.
void add_routing_table_controller_parts(RoutingTableParts& parts,
                                        std::shared_ptr<const RoutingDomainControllers> controllers);

}  // namespace lumerk
