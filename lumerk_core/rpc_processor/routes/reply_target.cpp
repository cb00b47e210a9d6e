#include "lumerk_core/rpc_processor/routes/reply_target.h"

#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/render.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

using RespondToResult = RPCNetworkResult<RespondTo>;

// The first hop's node id of a destination route: a node id as it is, a
// peer info's id of the route's kind.
std::optional<NodeId> destination_first_hop_id(const PrivateRoute& route) {
  const RouteHop* hop = std::get_if<RouteHop>(&route.hops.value);
  if (!hop) return std::nullopt;
  if (const NodeId* id = std::get_if<NodeId>(&hop->node.value)) return *id;
  const SharedPeerInfo& info = std::get<SharedPeerInfo>(hop->node.value);
  if (!info) return std::nullopt;
  return info->node_ids().typed_group_get(route.public_key.kind());
}

// The key of kind `kind` of the route set the store chooses for replies.
Awaitable<RPCNetworkResult<PublicKey>> reply_route_key(RpcRouteStore& store, CryptoKind kind, const SafetySpec& spec,
                                                       std::vector<NodeId> avoid, bool no_widening) {
  auto choosing =
      store.get_route_for_safety_spec(kind, spec, DirectionSet{Direction::Inbound}, std::move(avoid), no_widening);
  APIResult<RouteForSafetySpec> chosen = co_await std::move(choosing);
  RPCNetworkResult<RouteForSafetySpec> converted = rpc_result_from_api_result(std::move(chosen));
  if (!converted) co_return err(std::move(converted.error()));
  if (!converted->is_value()) co_return converted->failure_as<PublicKey>();
  std::optional<PublicKey> key = converted->value().public_keys.typed_group_get(kind);
  co_return NetworkResult<PublicKey>::ok(
      unwrap_or_log_with_message(std::move(key), "route set has no key of its kind"));
}

Awaitable<RespondToResult> assembled_reply(RpcRouteStore& store, PublicKey key) {
  auto assembling = store.assemble_private_route(std::move(key), std::nullopt);
  APIResult<SharedPrivateRoute> assembled = co_await std::move(assembling);
  RPCNetworkResult<SharedPrivateRoute> converted = rpc_result_from_api_result(std::move(assembled));
  if (!converted) co_return err(std::move(converted.error()));
  co_return std::move(*converted).map([](SharedPrivateRoute r) { return RespondTo::private_route(std::move(r)); });
}

}  // namespace

Awaitable<RespondToResult> destination_respond_to(std::shared_ptr<const RoutingTable> routing_table,
                                                  std::shared_ptr<RpcRouteStore> route_store, Destination destination) {
  using R = NetworkResult<RespondTo>;
  if (destination.as_dial_info()) co_return R::ok(RespondTo::sender());

  if (const Destination::Direct* d = destination.as_direct()) {
    const SafetySpec* spec = d->safety_selection.safety_spec();
    if (!spec) co_return R::ok(RespondTo::sender());
    const NodeRef& node = d->node.node_ref();
    const CryptoKind kind = node.best_node_id().kind();
    const NodeIdGroup ids = node.node_ids();
    std::vector<NodeId> avoid(ids.begin(), ids.end());
    auto keying = reply_route_key(*route_store, kind, *spec, std::move(avoid), false);
    RPCNetworkResult<PublicKey> key = co_await std::move(keying);
    if (!key) co_return err(std::move(key.error()));
    if (!key->is_value()) co_return key->failure_as<RespondTo>();
    auto assembling = assembled_reply(*route_store, key->value());
    co_return co_await std::move(assembling);
  }

  const Destination::PrivateRoute& p = *destination.as_private_route();
  const PrivateRoute& route = *p.private_route;
  const std::optional<NodeId> first_hop = destination_first_hop_id(route);
  if (!first_hop) co_return err(RPCError::internal("destination private route must have first hop"));
  const CryptoKind kind = route.public_key.kind();

  const SafetySpec* spec = p.safety_selection.safety_spec();
  if (!spec) {
    // A stub to this node itself: its id once the route has seen our
    // current node info, else the whole peer info.
    SharedPeerInfo own = routing_table->own_peer_info(RoutingDomain::PublicInternet);
    if (!own) co_return R::service_unavailable("Own node info must be published to use private route");
    const bool known = route_store->private_route_knows_own_node_info(route.public_key, own);
    RouteNode node = known ? RouteNode::node_id(routing_table->node_id(kind)) : RouteNode::peer_info(std::move(own));
    auto stub = std::make_shared<const PrivateRoute>(
        PrivateRoute{routing_table->public_key(kind), PrivateRouteHops{RouteHop{std::move(node), std::nullopt}}});
    co_return R::ok(RespondTo::private_route(std::move(stub)));
  }

  // Over the same route when it is the preferred one; else a route of ours
  // that avoids the destination's first hop, at the hop count asked.
  const std::optional<RouteId> known_id = route_store->get_route_id_for_key(route.public_key);
  PublicKey reply_key = route.public_key;
  if (!known_id || !spec->preferred_route || *known_id != *spec->preferred_route) {
    auto keying = reply_route_key(*route_store, kind, *spec, std::vector<NodeId>{*first_hop}, true);
    RPCNetworkResult<PublicKey> key = co_await std::move(keying);
    if (!key) co_return err(std::move(key.error()));
    if (!key->is_value()) co_return key->failure_as<RespondTo>();
    reply_key = key->value();
  }
  auto assembling = assembled_reply(*route_store, std::move(reply_key));
  co_return co_await std::move(assembling);
}

Awaitable<RPCNetworkResult<RespondTo>> RPCProcessor::get_destination_respond_to(const Destination& destination) const {
  SendPathComponents parts = send_path_components();
  auto deciding = destination_respond_to(std::move(parts.routing_table), std::move(parts.route_store), destination);
  co_return co_await std::move(deciding);
}

}  // namespace lumerk
