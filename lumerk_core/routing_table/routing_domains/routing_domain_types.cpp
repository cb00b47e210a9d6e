#include "lumerk_core/routing_table/routing_domains/routing_domain_types.h"

#include <string_view>

namespace lumerk {

namespace {

template <class Set, class F>
std::string joined(const Set& set, std::string_view separator, F&& text) {
  std::string out;
  for (const auto& v : set) {
    if (!out.empty()) out += separator;
    out += text(v);
  }
  return out;
}

bool same_ref(const NodeRef& a, const NodeRef& b) { return a.same_entry(b); }

}  // namespace

std::string enum_set_debug_text(ProtocolTypeSet s) { return "EnumSet(" + to_string(s) + ")"; }
std::string enum_set_debug_text(AddressTypeSet s) { return "EnumSet(" + to_string(s) + ")"; }

std::string capability_set_text(const CapabilitySet& s) {
  return "{" + joined(s, ", ", [](const Capability& c) { return c.to_string(); }) + "}";
}

std::string RelayRequirements::to_string() const {
  const auto transports = joined(need_relay_transports, ", ", [](const ProtocolAddressType& p) {
    return std::string(lumerk::to_string(p.protocol_type)) + ":" + std::string(lumerk::to_string(p.address_type));
  });
  const auto orderings = joined(need_relay_orderings, ", ", [](const OrderingAddressType& o) {
    return std::string(lumerk::to_string(o.ordering)) + ":" + std::string(lumerk::to_string(o.address_type));
  });
  const auto keepalives = joined(need_nat_keepalives, ", ", [](const LowLevelProtocolPort& p) {
    return std::string(lumerk::to_string(p.protocol_type)) + ":" + std::string(lumerk::to_string(p.address_type)) +
           ":" + std::to_string(p.port);
  });
  return "Low Level Port Info:\n" + low_level_port_info.debug_text() +
         "\nDial Info Filter: " + dial_info_filter.debug_text() + "\nNeed Relay Transports: [" + transports +
         "]\nNeed Relay Orderings: [" + orderings + "]\nNeed NAT Keepalives: [" + keepalives + "]";
}

RoutingDomainRelay RoutingDomainRelay::create(RoutingDomain domain, NodeRef node, RelayKind kind) {
  const NodeRefFilter filter{RoutingDomainSet{domain}, DialInfoFilter{ProtocolTypeSet::all(), AddressTypeSet::all()}};
  FilteredNodeRef relay_node(node, filter, Sequencing::PreferUnordered);
  NodeId relay_id = node.best_node_id();
  return RoutingDomainRelay{std::move(relay_id), std::move(relay_node), kind, {}, {}};
}

bool operator==(const RoutingDomainRelay& a, const RoutingDomainRelay& b) {
  if (a.relay_id != b.relay_id || !same_ref(a.relay_node.node_ref(), b.relay_node.node_ref()) ||
      a.relay_node.filter() != b.relay_node.filter() || a.relay_node.sequencing() != b.relay_node.sequencing() ||
      a.relay_kind != b.relay_kind || a.dial_info_details != b.dial_info_details || a.pings.size() != b.pings.size())
    return false;
  for (std::size_t i = 0; i < a.pings.size(); ++i)
    if (!same_ref(a.pings[i].node_ref, b.pings[i].node_ref) || a.pings[i].dial_info != b.pings[i].dial_info)
      return false;
  return true;
}

const std::vector<RoutingDomainRelay>& RelayCompilation::relay_list() const {
  static const std::vector<RoutingDomainRelay> kNone;
  return relays ? *relays : kNone;
}

bool operator==(const RelayCompilation& a, const RelayCompilation& b) {
  const bool same_requirements = a.requirements == b.requirements ||
                                 (a.requirements && b.requirements && *a.requirements == *b.requirements);
  return same_requirements && a.relay_list() == b.relay_list();
}

}  // namespace lumerk
