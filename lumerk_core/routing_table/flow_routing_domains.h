// What the network manager asks of the routing domains: the routing
// domain a flow lies in, looked up in the registry. The routing
// table's RoutingDomainControllers implement it (the core registers them
// weakly, routing_table_wiring.cpp); tests answer with a fixed domain.
#pragma once

#include <optional>

#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

class FlowRoutingDomains {
 public:
  virtual ~FlowRoutingDomains() = default;
  virtual std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const = 0;
};

}  // namespace lumerk
