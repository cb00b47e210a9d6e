// What the core's routing table takes from the routing domains. Kept apart
// from the routing domains' own headers.
#pragma once

#include <functional>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

struct RoutingDomainControllerHooks;
// Changes the hooks the controllers are made with.
using RoutingDomainHooksAdjuster = std::function<void(RoutingDomainControllerHooks&)>;

// Makes the routing domains' controllers and fills in the parts `deps`
// leaves out: the controllers (made by the table's init), a flow's domain,
// the table's questions to the domains (contact-method resolution's
// candidate lists among them) and the own peer infos. Registers the
// controllers' owner, the platform network's edits and the dial-info
// confirmation's questions in the registry's directory; a purge the
// controllers ask for reaches the table found there.
// `network_started` tells the controllers whether the network runs;
// `adjust_hooks`, when set, has the last word on the controllers' hooks.
void add_routing_domains(const LumerkComponentRegistry& registry, RoutingTableDeps& deps,
                         std::function<bool()> network_started = {},
                         const RoutingDomainHooksAdjuster& adjust_hooks = {});
// Lets the controllers go, at the routing table's terminate. They hold the
// core's registry, so only this owner holds them strongly; the table and
// the directory's entries reach them weakly and answer nothing afterwards.
void release_routing_domains(const LumerkComponentRegistry& registry);
// Registers, once the table is made, the answers the network libraries ask
// of the table and the controllers made by add_routing_domains (the
// platform network's, the dial-info confirmation's and the address
// detection's, the address filter's punishment marks), each holding them
// weakly.
void add_routing_table_answers(const LumerkComponentRegistry& registry, const std::shared_ptr<RoutingTable>& table);

}  // namespace lumerk
