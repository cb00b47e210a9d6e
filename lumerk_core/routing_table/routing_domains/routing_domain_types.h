// The values a routing domain's state is made of: the network configuration
// it offers, the relays it uses (one record per relay, the compilation of
// the last relay choice with the requirements it was made for, and the
// bookkeeping per relay), and the text forms the editors log them in.
// Plain values; a compilation is shared and never changed once made.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/network_types.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/peers/dial_info_holder.h"
#include "lumerk_core/net_base/peers/node_info.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct CapabilityLess {
  bool operator()(const Capability& a, const Capability& b) const { return compare_capabilities(a, b) < 0; }
};
// Each code at most once, in ascending order.
using CapabilitySet = std::set<Capability, CapabilityLess>;

// What the node offers in one routing domain. The default offers nothing.
struct RoutingDomainNetworkConfig {
  ProtocolTypeSet outbound_protocols;
  ProtocolTypeSet inbound_protocols;
  AddressTypeSet address_types;
  CapabilitySet capabilities;

  friend bool operator==(const RoutingDomainNetworkConfig&, const RoutingDomainNetworkConfig&) = default;
};

// The debug text of a protocol or address-type set: "EnumSet(UDP | TCP)",
// "EnumSet()" when empty.
std::string enum_set_debug_text(ProtocolTypeSet s);
std::string enum_set_debug_text(AddressTypeSet s);
// "{DIAL, ROUT}", "{}" when empty.
std::string capability_set_text(const CapabilitySet& s);

// The bookkeeping of one relay in use.
struct RoutingDomainRelayState {
  Timestamp last_keepalive = 0;
  Timestamp last_optimized = 0;

  friend bool operator==(const RoutingDomainRelayState&, const RoutingDomainRelayState&) = default;
};

// An ordering (unordered: UDP; ordered: TCP and WS) in one address family.
struct OrderingAddressType {
  SequenceOrdering ordering = SequenceOrdering::Unordered;
  AddressType address_type = AddressType::IPV4;
  friend auto operator<=>(const OrderingAddressType&, const OrderingAddressType&) = default;
};

// What the node needs relays for in a domain: the transports and orderings
// on which it cannot be reached directly and the NAT mappings that need
// keepalive traffic. Computed from the domain's state by the relay
// management and cached by the domain's detail.
struct RelayRequirements {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  LowLevelPortInfo low_level_port_info;
  DialInfoFilter dial_info_filter;
  std::set<ProtocolAddressType> need_relay_transports;
  std::set<OrderingAddressType> need_relay_orderings;
  std::set<LowLevelProtocolPort> need_nat_keepalives;

  // Relays are needed when any of the three needs is not empty.
  bool needs_relays() const {
    return !need_relay_transports.empty() || !need_relay_orderings.empty() || !need_nat_keepalives.empty();
  }
  // "Low Level Port Info:\n...\nDial Info Filter: ...\nNeed Relay
  // Transports: ...\nNeed Relay Orderings: ...\nNeed NAT Keepalives: ..."
  std::string to_string() const;

  friend bool operator==(const RelayRequirements&, const RelayRequirements&) = default;
};

// A keepalive ping target: the relay and one of its dial infos.
struct RelayPingTarget {
  NodeRef node_ref;
  DialInfo dial_info;
};

// One relay the domain uses.
struct RoutingDomainRelay {
  // The relay's best node id when the record was made.
  NodeId relay_id;
  FilteredNodeRef relay_node;
  RelayKind relay_kind = RelayKind::Inbound;
  std::vector<RelayPingTarget> pings;
  // The relay's details through which it covers a transport we need.
  std::vector<DialInfoDetail> dial_info_details;

  // The record of `node` as a relay of `kind` in `domain`: its best node id
  // of the moment, and a reference to its entry that admits only `domain`,
  // every protocol and both address types, sequenced PreferUnordered. The
  // given reference is released.
  static RoutingDomainRelay create(RoutingDomain domain, NodeRef node, RelayKind kind);

  // Field by field; node references by the entry they refer to.
  friend bool operator==(const RoutingDomainRelay& a, const RoutingDomainRelay& b);
};

using SharedRelayRequirements = std::shared_ptr<const RelayRequirements>;
using SharedRelayList = std::shared_ptr<const std::vector<RoutingDomainRelay>>;

// The outcome of one relay choice. Copies share the requirements and the
// relay list.
struct RelayCompilation {
  SharedRelayRequirements requirements;
  SharedRelayList relays;

  // The relays, empty when there is no list.
  const std::vector<RoutingDomainRelay>& relay_list() const;

  // Equal requirements and relay lists equal entry by entry.
  friend bool operator==(const RelayCompilation& a, const RelayCompilation& b);
};

}  // namespace lumerk
