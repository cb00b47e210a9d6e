#include "lumerk_core/rpc_processor/route_store_rpc/safety_route_compilation.h"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/routing_table/route_hop_data.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

using CompileResult = APIResult<SharedCompiledRoute>;

LumerkAPIError compile_no_first_hop() {
  return LumerkAPIError::generic("compiled private route should have first hop");
}

// The node a statement goes to: the public internet only, every protocol
// and address type, with the selection's sequencing.
FilteredNodeRef compile_first_hop_ref(NodeRef node, Sequencing sequencing) {
  return FilteredNodeRef(std::move(node), NodeRefFilter{}.with_routing_domain(RoutingDomain::PublicInternet),
                         sequencing);
}

// A stub: the private route's first hop taken off and reached directly,
// this node's own key standing in for the safety route.
CompileResult compile_stub(const RoutingTable& table, const PrivateRoute& private_route, Sequencing sequencing,
                           bool own_private_route) {
  PoppedFirstHop popped = pop_first_hop(private_route);
  if (!popped.node) return err(compile_no_first_hop());
  std::optional<NodeRef> node;
  if (const NodeId* id = std::get_if<NodeId>(&popped.node->value)) {
    Result<std::optional<NodeRef>, ErrorReport> found = table.lookup_node_ref(*id);
    if (!found) return err(LumerkAPIError::internal(found.error().to_string()));
    node = std::move(*found);
  } else if (const SharedPeerInfo& info = std::get<SharedPeerInfo>(popped.node->value)) {
    Result<FilteredNodeRef, ErrorReport> registered = table.register_node_with_peer_info(info, false);
    if (!registered) return err(LumerkAPIError::internal(registered.error().to_string()));
    node = registered->node_ref();
  }
  if (!node) return err(LumerkAPIError::generic("can't reach private route any more"));
  const CryptoKind kind = private_route.public_key.kind();
  auto rest = std::make_shared<const PrivateRoute>(std::move(popped.route));
  auto safety_route =
      std::make_shared<const SafetyRoute>(new_safety_route_stub(table.public_key(kind), std::move(rest)));
  return std::make_shared<const CompiledRoute>(CompiledRoute{std::move(safety_route), table.secret_key(kind),
                                                             compile_first_hop_ref(std::move(*node), sequencing),
                                                             own_private_route, true});
}

Awaitable<Nonce> compile_draw_nonce(const SafetyRouteCompileParts& parts, const CryptoSystemGuard& system) {
  if (parts.nonces) co_return parts.nonces();
  auto drawing = system.random_nonce_async();
  co_return co_await std::move(drawing);
}

// `blob` sealed in place for the hop whose key is `hop_key`.
Awaitable<APIResult<RouteHopData>> compile_seal_layer(const CryptoSystemGuard& system, std::vector<uint8_t> blob,
                                                      Nonce nonce, PublicKey hop_key, SecretKey secret) {
  auto agreeing = system.cached_dh_async(std::move(hop_key), std::move(secret));
  APIResult<SharedSecret> shared = co_await std::move(agreeing);
  if (!shared) co_return err(LumerkAPIError::internal(shared.error().to_string()));
  auto sealing = system.encrypt_aead_in_place_async(std::move(blob), nonce, std::move(*shared), std::nullopt);
  APIResult<ByteBuffer> sealed = co_await std::move(sealing);
  if (!sealed) co_return err(LumerkAPIError::internal(sealed.error().to_string()));
  co_return RouteHopData{std::move(nonce), std::move(*sealed)};
}

// The layers of the safety hops around the private route, the last hop's
// innermost; the outermost layer, which hop 0 opens.
Awaitable<APIResult<RouteHopData>> compile_layers(SafetyRouteCompileParts parts, RouteSpecStore::SafetyRouteInfo info,
                                                  SharedPrivateRoute private_route, bool optimized) {
  const Crypto& crypto = *unwrap_or_log(parts.crypto ? std::optional(parts.crypto) : std::nullopt);
  const std::optional<CryptoSystemGuard> system = crypto.get(kCryptoKindLMK0);
  if (!system) co_return err(LumerkAPIError::generic("crypto not supported for route"));
  RPCResult<std::vector<uint8_t>> blob = safety_hop_plaintext(*private_route);
  if (!blob) co_return err(api_error_from_rpc_error(blob.error()));
  auto drawing = compile_draw_nonce(parts, *system);
  Nonce nonce = co_await std::move(drawing);

  // Every hop's material before the first layer is sealed: the further hops
  // (last first) with their ids and peer infos, hop 0 with its key alone.
  const std::vector<NodeRef>& hops = info.hop_node_refs;
  std::vector<HopData> further;
  further.reserve(hops.size() - 1);
  for (std::size_t n = hops.size() - 1; n >= 1; --n) {
    APIResult<HopData> hop = route_hop_data(hops[n], kCryptoKindLMK0);
    if (!hop) co_return err(std::move(hop.error()));
    further.push_back(std::move(*hop));
  }
  const std::vector<PublicKey> first_keys = hop_public_keys(hops[0], RoutingDomain::PublicInternet);
  const auto first_key = std::find_if(first_keys.rbegin(), first_keys.rend(),
                                      [](const PublicKey& k) { return k.kind() == kCryptoKindLMK0; });
  if (first_key == first_keys.rend())
    co_return err(LumerkAPIError::invalid_argument("no hop public key for route hop", "crypto_kind",
                                                   kCryptoKindLMK0.to_string()));

  for (HopData& hop : further) {
    auto sealing = compile_seal_layer(*system, std::move(*blob), std::move(nonce), hop.public_key, info.secret);
    APIResult<RouteHopData> layer = co_await std::move(sealing);
    if (!layer) co_return err(std::move(layer.error()));
    RouteNode node = optimized ? RouteNode::node_id(std::move(hop.node_id))
                               : RouteNode::peer_info(std::move(hop.peer_info));
    blob = safety_hop_plaintext(RouteHop{std::move(node), std::move(*layer)});
    if (!blob) co_return err(api_error_from_rpc_error(blob.error()));
    auto redrawing = compile_draw_nonce(parts, *system);
    nonce = co_await std::move(redrawing);
  }
  auto sealing = compile_seal_layer(*system, std::move(*blob), std::move(nonce), *first_key, info.secret);
  co_return co_await std::move(sealing);
}

// A safe route through one of this node's route sets.
Awaitable<CompileResult> compile_safe(std::shared_ptr<RouteSpecStore> store, SafetyRouteCompileParts parts,
                                      SafetyRouteCompileRequest request, SafetySpec spec, std::optional<RouteId> own_id,
                                      bool optimized) {
  const PrivateRoute& private_route = *request.private_route;
  const CryptoKind kind = private_route.public_key.kind();
  std::optional<std::pair<RouteId, PublicKey>> chosen;
  if (spec.preferred_route && own_id && *spec.preferred_route == *own_id) {
    // Back to ourselves: out over the destination set's hops and in again.
    chosen.emplace(*own_id, private_route.public_key);
  } else if (request.safety_route_key) {
    const PublicKey& key = *request.safety_route_key;
    std::optional<RouteId> id = store->with_content([&](const RouteSpecStoreContent& c) { return c.id_for_key(key); });
    if (!id) co_return err(LumerkAPIError::try_again("safety route id missing, try again later"));
    chosen.emplace(std::move(*id), key);
  } else {
    const std::optional<NodeId> avoid = private_route.first_hop_id();
    if (!avoid) co_return err(compile_no_first_hop());
    // Toward a stub (the node itself) the selection lengthens the route.
    const RouteHop* first = std::get_if<RouteHop>(&private_route.hops.value);
    const bool no_widening = !first || first->next_hop.has_value();
    RouteAllocationContext context = parts.allocation_context ? parts.allocation_context() : RouteAllocationContext{};
    auto selecting = store->get_route_for_safety_spec(std::move(context), kind, spec, DirectionSet{Direction::Outbound},
                                                      {*avoid}, no_widening);
    APIResult<AllocatedRoute> selected = co_await std::move(selecting);
    if (!selected) co_return err(std::move(selected.error()));
    const auto key = std::find_if(selected->keys.begin(), selected->keys.end(),
                                  [&](const PublicKey& k) { return k.kind() == kind; });
    chosen.emplace(std::move(selected->id),
                   *unwrap_or_log_with_message(key == selected->keys.end() ? std::nullopt : std::optional(key),
                                               "selected route set has no key of the route's kind"));
  }

  APIResult<RouteSpecStore::SafetyRouteInfo> info = store->safety_route_info(chosen->first, chosen->second);
  if (!info) co_return err(std::move(info.error()));
  FilteredNodeRef first_hop = compile_first_hop_ref(info->hop_node_refs.front(), spec.sequencing);
  PublicKey safety_key = info->public_key;
  SecretKey secret = info->secret;
  auto layering = compile_layers(std::move(parts), std::move(*info), request.private_route, optimized);
  APIResult<RouteHopData> outermost = co_await std::move(layering);
  if (!outermost) co_return err(std::move(outermost.error()));
  auto safety_route =
      std::make_shared<const SafetyRoute>(SafetyRoute{std::move(safety_key), SafetyRouteHops{std::move(*outermost)}});
  co_return std::make_shared<const CompiledRoute>(
      CompiledRoute{std::move(safety_route), std::move(secret), std::move(first_hop), own_id.has_value(), optimized});
}

Awaitable<CompileResult> compile_fresh(std::shared_ptr<RouteSpecStore> store, SafetyRouteCompileParts parts,
                                       SafetyRouteCompileRequest request, bool optimized) {
  const PrivateRoute& private_route = *request.private_route;
  // Refused before anything is looked up for it: no route of another kind
  // can be compiled, and this node has no keys of one.
  if (private_route.public_key.kind() != kCryptoKindLMK0)
    co_return err(LumerkAPIError::generic("crypto not supported for route"));
  const std::optional<RouteId> own_id =
      store->with_content([&](const RouteSpecStoreContent& c) { return c.id_for_key(private_route.public_key); });
  if (const SafetySpec* spec = request.safety_selection.safety_spec()) {
    const SafetySpec chosen_spec = *spec;
    auto compiling =
        compile_safe(std::move(store), std::move(parts), std::move(request), chosen_spec, own_id, optimized);
    co_return co_await std::move(compiling);
  }
  const RoutingTable& table = *unwrap_or_log(parts.routing_table ? std::optional(parts.routing_table) : std::nullopt);
  co_return compile_stub(table, private_route, request.safety_selection.sequencing(), own_id.has_value());
}

}  // namespace

CompiledRouteKey::CompiledRouteKey(Fields fields) : fields_(std::move(fields)) {
  std::size_t seed = fields_.private_route_key.hash();
  boost::hash_combine(seed, fields_.safety_route_key.has_value());
  if (fields_.safety_route_key) boost::hash_combine(seed, fields_.safety_route_key->hash());
  fields_.safety_selection.hash_into(seed);
  hash_ = seed;
}

Awaitable<CompileResult> SafetyRouteCompiler::compile(std::shared_ptr<RouteSpecStore> store,
                                                      SafetyRouteCompileParts parts,
                                                      SafetyRouteCompileRequest request) {
  const auto standing_of = [&](const CompiledRoute& route) {
    return store->check_compiled_route(route.safety_route->public_key, request.private_route->public_key,
                                       route.own_private_route, route.optimized, request.safety_selection.sequencing());
  };
  CompiledRouteKey key({request.safety_route_key, request.private_route->public_key, request.safety_selection});
  // A route that still holds is served without the key's lock, so a hit
  // neither waits nor pays for the lock; the check reads the store as it is
  // now, whoever else looks at the key.
  if (std::optional<SharedCompiledRoute> seen = cache_.get_unlocked(key))
    if (standing_of(**seen).valid) co_return std::move(*seen);

  // A miss or a route that no longer holds: under the key's lock the entry
  // is read and checked again, as an equal request may have built it while
  // this one waited.
  auto locking = cache_.lock_key(std::move(key));
  const AsyncKeyedCacheGuard<CompiledRouteKey, SharedCompiledRoute, CompiledRouteKeyHash> entry =
      co_await std::move(locking);
  bool optimized = false;
  if (std::optional<SharedCompiledRoute> cached = entry.get()) {
    const RouteSpecStore::CompiledRouteStanding standing = standing_of(**cached);
    if (standing.valid) co_return std::move(*cached);
    (void)entry.remove();
    optimized = standing.optimized;
  }

  auto compiling = compile_fresh(std::move(store), std::move(parts), std::move(request), optimized);
  CompileResult compiled = co_await std::move(compiling);
  if (compiled && !is_safety_route_stub(*(*compiled)->safety_route)) (void)entry.insert(*compiled);
  co_return compiled;
}

}  // namespace lumerk
