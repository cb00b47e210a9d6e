// What the network manager asks of the routing domains above it: the
// routing domain a flow lies in. The routing table's domains implement it
// (routing_table/routing_domains/flow_routing_domains.h); tests answer with
// a fixed domain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/network_manager/address_filter/address_filter.h"
#include "lumerk_core/network_manager/connections/connection_ref_scope.h"
#include "lumerk_core/network_manager/envelopes/receipt_generation.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/send.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/network_manager/types/dial_info.h"
#include "lumerk_core/network_manager/types/network_node_ref.h"
#include "lumerk_core/network_manager/types/protocol_type.h"
#include "lumerk_core/network_manager/types/routing_domain.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// The routing domains' assignment of flows, reached through the registry.
class FlowRoutingDomains {
 public:
  virtual ~FlowRoutingDomains() = default;
  virtual std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const = 0;
};

}  // namespace lumerk
