// The routing domains of a node, in the order every loop over them visits.
#pragma once

#include <array>
#include <cstdint>

namespace lumerk {

enum class RoutingDomain : uint8_t { LocalNetwork = 0, PublicInternet = 1 };

inline constexpr std::array<RoutingDomain, 2> kRoutingDomains = {RoutingDomain::LocalNetwork,
                                                                 RoutingDomain::PublicInternet};

}  // namespace lumerk
