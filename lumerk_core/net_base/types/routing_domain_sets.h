// The routing domains: the local network and the public internet, in this
// order (LocalNetwork 0, PublicInternet 1; the value is the bit number in
// routing-domain sets). Work per domain runs LocalNetwork first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lumerk_core/core_types/values/routing_domain.h"
#include "lumerk_core/net_base/types/address.h"

namespace lumerk {

using RoutingDomainSet = EnumSet<RoutingDomain, 0x03>;

// "LocalNetwork", "PublicInternet".
std::string_view to_string(RoutingDomain d);
// "LOC", "PUB".
std::string_view routing_domain_short_name(RoutingDomain d);
std::optional<RoutingDomain> routing_domain_from_name(std::string_view name);

}  // namespace lumerk

LUMERK_TEXT_FORMATTER(lumerk::RoutingDomain);
