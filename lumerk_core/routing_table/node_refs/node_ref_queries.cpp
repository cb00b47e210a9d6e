// The read-only node reference queries of the send path (the flow to send
// on), the route tests (statistics, best routing domain) and storage (a
// published node info). Each returns a copy taken under the entry's read
// lock.
#include <algorithm>

#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

std::optional<Flow> NodeRef::last_flow_for_send(const NodeRefFilter& filter, Sequencing sequencing) const {
  const auto [ordered, sequenced] = filter.apply_sequencing(sequencing);
  std::vector<LastFlow> flows = last_flows(sequenced, false);
  if (flows.empty()) return std::nullopt;
  // Live flows: a UDP flow used within its lifetime, a stream flow whose
  // connection is open (any, while the table does not know connections).
  auto table = table_.lock();
  const bool knows_connections = table && table->tracks_connections();
  const Timestamp now = raw_timestamp();
  std::erase_if(flows, [&](const LastFlow& f) {
    if (f.flow.protocol_type() == ProtocolType::UDP) return saturating_time_sub(now, f.seen_ts) > kUdpFlowLifetime;
    return knows_connections && !table->has_connection(f.flow);
  });
  if (flows.empty()) return std::nullopt;
  std::stable_sort(flows.begin(), flows.end(),
                   [](const LastFlow& a, const LastFlow& b) { return a.seen_ts > b.seen_ts; });
  if (ordered)
    std::stable_sort(flows.begin(), flows.end(), [](const LastFlow& a, const LastFlow& b) {
      return protocol_preference_rank(a.flow.protocol_type()) < protocol_preference_rank(b.flow.protocol_type());
    });
  return flows.front().flow;
}

RPCStats NodeRef::rpc_stats() const {
  return operate([](const BucketEntryInner& e) { return e.rpc_stats(); });
}

std::optional<NodeInfo> NodeRef::node_info_for_domain(RoutingDomain domain) const {
  return operate([&](const BucketEntryInner& e) -> std::optional<NodeInfo> {
    const SharedPeerInfo& info = e.peer_info(domain);
    if (!info) return std::nullopt;
    return info->node_info();
  });
}

std::optional<Flow> FilteredNodeRef::last_flow_for_send() const {
  return node_ref_.last_flow_for_send(filter_, sequencing_);
}

std::optional<RoutingDomain> FilteredNodeRef::best_routing_domain() const {
  return node_ref_.best_routing_domain(filter_.routing_domain_set);
}

}  // namespace lumerk
