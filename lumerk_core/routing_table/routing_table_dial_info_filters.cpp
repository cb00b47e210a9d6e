// The dial-info entry filters of the peer searches, this node's own first
// dial info detail under a filter.
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

// Peers reachable with the filter's protocols and address types.
struct InboundDialInfoFilter {
  RoutingDomain domain;
  bool self_has_dial_info;
  DialInfoFilter filter;

  bool operator()(const BucketEntryInner* entry) const {
    if (!entry) return self_has_dial_info;
    const SharedPeerInfo& info = entry->peer_info(domain);
    if (!info) return false;
    for (const DialInfoDetail& d : info->node_info().dial_info_detail_list())
      if (filter.matches(d.dial_info.protocol_type(), d.dial_info.address_type())) return true;
    return false;
  }
};

// Peers that can reach one dial info.
struct OutboundDialInfoFilter {
  DialInfo dial_info;
  RoutingDomain domain;
  bool self_can_reach;

  bool operator()(const BucketEntryInner* entry) const {
    if (!entry) return self_can_reach;
    const SharedPeerInfo& info = entry->peer_info(domain);
    if (!info) return false;
    const NodeInfo& node_info = info->node_info();
    return node_info.outbound_protocols().contains(dial_info.protocol_type()) &&
           node_info.address_types().contains(dial_info.address_type());
  }
};

}  // namespace

std::optional<DialInfoDetail> RoutingTable::first_filtered_dial_info_detail(RoutingDomainSet domains,
                                                                            const DialInfoFilter& filter) const {
  if (domains.empty() || filter.protocol_type_set.empty() || filter.address_type_set.empty()) return std::nullopt;
  const std::shared_ptr<RoutingTableDomains>& source = deps_.parts.domains;
  if (!source) return std::nullopt;
  for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    if (!domains.contains(domain)) continue;
    for (const DialInfoDetail& d : source->own_dial_info_details(domain))
      if (filter.matches(d.dial_info.protocol_type(), d.dial_info.address_type())) return d;
  }
  return std::nullopt;
}

EntryFilter RoutingTable::make_inbound_dial_info_filter(RoutingDomain domain, ProtocolTypeSet protocols,
                                                        AddressTypeSet address_types) const {
  const DialInfoFilter filter{protocols, address_types};
  const bool self = first_filtered_dial_info_detail(RoutingDomainSet{domain}, filter).has_value();
  return InboundDialInfoFilter{domain, self, filter};
}

EntryFilter RoutingTable::make_outbound_dial_info_filter(RoutingDomain domain, DialInfo dial_info) const {
  const std::shared_ptr<RoutingTableDomains>& source = deps_.parts.domains;
  const bool self =
      source && source->outbound_dial_info_filter(domain).matches(dial_info.protocol_type(), dial_info.address_type());
  return OutboundDialInfoFilter{std::move(dial_info), domain, self};
}

}  // namespace lumerk
