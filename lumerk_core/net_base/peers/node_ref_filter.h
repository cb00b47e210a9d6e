// What a node reference lets through: the routing domains it looks in and
// the dial info filter it applies there. The default lets everything pass.
#pragma once

#include <string>
#include <utility>

#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/types/sequencing.h"

namespace lumerk {

struct NodeRefFilter {
  RoutingDomainSet routing_domain_set = RoutingDomainSet::all();
  DialInfoFilter dial_info_filter;

  // Passes nothing: no routing domain or a dead dial info filter.
  constexpr bool is_dead() const { return routing_domain_set.empty() || dial_info_filter.is_dead(); }
  // What passes both filters.
  constexpr NodeRefFilter filtered(const NodeRefFilter& other) const {
    return {routing_domain_set & other.routing_domain_set, dial_info_filter.filtered(other.dial_info_filter)};
  }

  // Whether ordered protocols are preferred, and the filter to use:
  // EnsureOrdered keeps only the stream protocols.
  std::pair<bool, NodeRefFilter> apply_sequencing(Sequencing sequencing) const;
  // The same dial info filter in `domain` alone.
  NodeRefFilter with_routing_domain(RoutingDomain domain) const { return {RoutingDomainSet{domain}, dial_info_filter}; }

  // "NodeRefFilter { routing_domain_set: LocalNetwork | PublicInternet,
  // dial_info_filter: DialInfoFilter { ... } }"
  std::string debug_text() const;

  friend constexpr bool operator==(const NodeRefFilter&, const NodeRefFilter&) = default;
};

}  // namespace lumerk
