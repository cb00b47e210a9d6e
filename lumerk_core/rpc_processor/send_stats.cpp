#include "lumerk_core/rpc_processor/send_stats.h"

#include <algorithm>
#include <unordered_set>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

constexpr std::string_view kSendStatsLog = "network_result";

std::string send_stats_log_key(const NodeRef& node) {
  return node.operate([](const BucketEntryInner& e) { return e.log_key(); });
}

// The ids whose entry exists and was answering steadily.
std::vector<NodeId> steadily_answering(const RoutingTable& routing_table, std::vector<NodeId> ids) {
  std::erase_if(ids, [&](const NodeId& id) {
    auto found = routing_table.lookup_node_ref(id);
    if (!found || !*found) return true;
    return !(*found)->operate(
        [](const BucketEntryInner& e) { return e.rpc_stats().first_steady_answer_ts.has_value(); });
  });
  return ids;
}

}  // namespace

std::string_view to_string(RPCKind kind) {
  switch (kind) {
    case RPCKind::Question: return "Question";
    case RPCKind::Statement: return "Statement";
    case RPCKind::Answer: return "Answer";
  }
  return "Answer";
}

std::string debug_text(const std::optional<TransportKey>& transport) {
  if (!transport) return "None";
  return "Some(TransportKey { protocol_type: " + std::string(to_string(transport->protocol_type)) +
         ", address_type: " + std::string(to_string(transport->address_type)) + " })";
}

void record_node_unreachable(NodeRef node) {
  node.stats_unreachable();
  node.operate_mut([](BucketEntryInner& e) { e.last_flows_mut().clear(); });
}

void record_send_failure(const SendStatsParts& parts, RPCKind kind, Timestamp send_ts, FilteredNodeRef node_ref,
                         std::optional<TransportKey> transport, std::optional<AllocatedRouteRef> safety_route,
                         std::optional<RemoteRouteRef> remote_private_route) {
  const NodeRef& node = node_ref.node_ref();
  core_log(log::Level::Debug, kSendStatsLog, send_stats_log_key(node), [&] {
    return "send failure: rpc_kind=" + std::string(to_string(kind)) + " send_ts=" + std::to_string(send_ts) +
           ", node_ref=" + node.to_string() + ", opt_transport=" + debug_text(transport) +
           ", safety_route=" + debug_text(safety_route) + ", remote_private_route=" + debug_text(remote_private_route);
  });

  const bool over_routes = safety_route.has_value() || remote_private_route.has_value();
  const std::optional<RoutingDomain> domain = over_routes
                                                  ? std::optional(RoutingDomain::PublicInternet)
                                                  : node.best_routing_domain(node_ref.filter().routing_domain_set);

  // The detector hears of the failure before the gate is read, and before
  // the records below change the entries it looks at.
  if (domain == RoutingDomain::PublicInternet && transport) {
    std::vector<NodeId> ids = over_routes ? collect_route_node_ids(safety_route, std::nullopt, remote_private_route)
                                          : std::vector<NodeId>{node.best_node_id()};
    ids = steadily_answering(parts.routing_table, std::move(ids));
    if (!ids.empty()) {
      const FramingType framing = transport->protocol_type == ProtocolType::UDP ? FramingType::Zero : FramingType::One;
      parts.online_detector.update(RoutingDomain::PublicInternet,
                                   OnlineDetectorReport::failure(std::move(ids), send_ts, framing));
    }
  }
  const bool gate_open = domain != RoutingDomain::PublicInternet ||
                         !parts.online_detector.is_offline(RoutingDomain::PublicInternet);

  if (over_routes) {
    if (!gate_open || !transport) return;
    const bool ordered = is_ordered(transport->protocol_type);
    if (safety_route)
      safety_route->record->record_send_failed(ordered);
    else
      remote_private_route->record->record_send_failed(ordered);
    return;
  }

  if (gate_open) {
    if (transport)
      node.stats_failed_to_send(send_ts, kind == RPCKind::Question, *transport);
    else
      node.stats_unreachable();
  }
  node.clear_last_flows(node_ref.filter().dial_info_filter);
}

void record_send_success(const RoutingTable& routing_table, RPCKind kind, Timestamp send_ts, ByteCount bytes,
                         FilteredNodeRef node_ref, std::optional<NodeRef> stats_node,
                         std::optional<AllocatedRouteRef> safety_route,
                         std::optional<RemoteRouteRef> remote_private_route, TransportKey transport) {
  if (!safety_route && !remote_private_route) {
    const NodeRef& node = node_ref.node_ref();
    if (kind == RPCKind::Answer) {
      routing_table.add_self_transfer(bytes, 0);
      node.stats_answer_sent(send_ts, bytes, transport);
      return;
    }
    node.operate_mut([&](BucketEntryInner& e) {
      routing_table.add_self_transfer(bytes, 0);
      e.message_sent(send_ts, bytes, kind == RPCKind::Question, transport);
    });
    return;
  }

  const bool ordered = is_ordered(transport.protocol_type);
  if (safety_route) safety_route->record->record_sent(ordered, send_ts, bytes);
  if (remote_private_route) remote_private_route->record->record_sent(ordered, send_ts, bytes);
  if (safety_route && remote_private_route)
    remote_private_route->record->record_transfer_sent(safety_route->route_key, bytes);
  // A statistics node named with a safety route alone keeps the bytes per
  // route on its entry.
  if (stats_node && safety_route && !remote_private_route) {
    const RouteId route(safety_route->route_key.kind(), BareRouteId(safety_route->route_key.value().bytes()));
    stats_node->operate_mut([&](BucketEntryInner& e) { e.record_route_bytes_sent(route, bytes); });
  }
}

std::optional<NodeId> remote_route_first_hop_node_id(const RemoteRouteRef& route) {
  const SharedPrivateRoute pr = route.record->private_route(kCryptoKindLMK0);
  if (!pr) return std::nullopt;
  const RouteHop* hop = std::get_if<RouteHop>(&pr->hops.value);
  if (!hop) return std::nullopt;
  if (const NodeId* id = std::get_if<NodeId>(&hop->node.value)) return *id;
  const SharedPeerInfo& info = std::get<SharedPeerInfo>(hop->node.value);
  if (!info || info->node_ids().empty()) return std::nullopt;
  return *info->node_ids().begin();
}

APIResult<void> mark_remote_route_seen_our_node_info(const RoutingTable& routing_table, const RemoteRouteRef& route) {
  const SharedPeerInfo own = routing_table.own_peer_info(RoutingDomain::PublicInternet);
  if (!own) return err(LumerkAPIError::internal("peer info is not yet published"));
  route.record->set_last_seen_our_node_info_ts(own->node_info().timestamp());
  return {};
}

std::vector<NodeId> collect_route_node_ids(const std::optional<AllocatedRouteRef>& safety_route,
                                           const std::optional<AllocatedRouteRef>& reply_private_route,
                                           const std::optional<RemoteRouteRef>& remote_private_route) {
  std::unordered_set<NodeId> ids;
  if (safety_route)
    for (NodeId& id : safety_route->record->hop_node_ids()) ids.insert(std::move(id));
  if (reply_private_route && (!safety_route || safety_route->route_key != reply_private_route->route_key))
    for (NodeId& id : reply_private_route->record->hop_node_ids()) ids.insert(std::move(id));
  if (remote_private_route)
    if (std::optional<NodeId> first = remote_route_first_hop_node_id(*remote_private_route))
      ids.insert(std::move(*first));
  return {ids.begin(), ids.end()};
}

}  // namespace lumerk
