#include "lumerk_core/rpc_processor/route_store_rpc/route_assembly.h"

#include <memory>
#include <utility>

#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/sleep.h"  // yield_now

namespace lumerk {

namespace {

// One hop as assembly reads it from the hop's entry.
struct AssemblyHopRecord {
  NodeId node_id;
  PublicKey public_key;
  SharedPeerInfo peer_info;
};

LumerkAPIError route_hop_refusal(const char* context) {
  return LumerkAPIError::invalid_argument(context, "crypto_kind", kCryptoKindLMK0.to_string());
}

// The node id and the PublicInternet peer info with its key, under one
// short hold of the entry's read lock. The key comes from the peer info
// that is kept, so the two always agree.
APIResult<AssemblyHopRecord> assembly_hop_record(const NodeRef& hop) {
  auto [id, peer_info] = hop.operate([](const BucketEntryInner& e) {
    return std::pair{e.node_ids().typed_group_get(kCryptoKindLMK0), e.peer_info(RoutingDomain::PublicInternet)};
  });
  if (!id) return err(route_hop_refusal("no hop node id for route hop"));
  if (!peer_info) return err(route_hop_refusal("no hop public key for route hop"));
  for (const CryptoInfo& c : peer_info->node_info().crypto_info_list()) {
    PublicKey key = c.typed_public_key();
    if (key.kind() == kCryptoKindLMK0) return AssemblyHopRecord{std::move(*id), std::move(key), std::move(peer_info)};
  }
  return err(route_hop_refusal("no hop public key for route hop"));
}

}  // namespace

Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route_parts(RouteAssemblyParts parts,
                                                                      RouteSpecStore::AssemblyInputs inputs) {
  if (inputs.key.kind() != kCryptoKindLMK0)
    co_return err(LumerkAPIError::invalid_argument("crypto not supported for route", "crypto_kind",
                                                   inputs.key.kind().to_string()));
  const std::optional<CryptoSystemGuard> system = parts.crypto.get(kCryptoKindLMK0);
  if (!system) co_return err(LumerkAPIError::internal("crypto not supported for route"));

  const SharedPeerInfo own = parts.routing_table.own_peer_info(RoutingDomain::PublicInternet);
  if (!own) co_return err(LumerkAPIError::try_again("unable to assemble route until we have published peerinfo"));
  RouteHop current{RouteNode::peer_info(own), std::nullopt};
  if (inputs.optimized) {
    std::optional<NodeId> own_id = own->node_ids().typed_group_get(kCryptoKindLMK0);
    if (!own_id) co_return err(route_hop_refusal("missing node id for crypto kind"));
    current.node = RouteNode::node_id(std::move(*own_id));
  }

  std::vector<AssemblyHopRecord> records;
  records.reserve(inputs.hop_node_refs.size());
  for (const NodeRef& hop : inputs.hop_node_refs) {
    APIResult<AssemblyHopRecord> record = assembly_hop_record(hop);
    if (!record) co_return err(std::move(record.error()));
    records.push_back(std::move(*record));
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    // A nonce draw and a cached key agreement take well under a microsecond
    // each: they run on this task without a turn of their own.
    Nonce nonce = parts.nonces ? parts.nonces() : (*system)->random_nonce();
    RPCResult<std::vector<uint8_t>> plaintext = private_hop_plaintext(current, kRouteLayerAeadOverhead);
    if (!plaintext) co_return err(api_error_from_rpc_error(plaintext.error()));
    APIResult<SharedSecret> secret = parts.crypto.cached_dh(**system, records[i].public_key, inputs.secret);
    if (!secret) co_return err(std::move(secret.error()));
    // Encrypted by the crypto guard's size rule; a layer that is encrypted
    // at once (and then, by its size, followed by one yield) is encrypted
    // here, without the guard's task.
    APIResult<ByteBuffer> blob = std::move(plaintext).value();
    const CpuTier tier = cpu_tier(blob->size(), kGuardInlineLimit, kGuardYieldLimit);
    if (tier != CpuTier::Pool) {
      if (auto r = (*system)->encrypt_in_place_aead(*blob, nonce, *secret, std::nullopt); !r)
        co_return err(std::move(r.error()));
      if (tier == CpuTier::InlineThenYield) {
        auto yielding = yield_now();
        co_await std::move(yielding);
      }
    } else {
      auto encrypting = system->encrypt_aead_in_place_async(std::move(*blob), nonce, std::move(*secret), std::nullopt);
      blob = co_await std::move(encrypting);
      if (!blob) co_return err(std::move(blob.error()));
    }

    // The first hop must be reachable by a sender that knows nothing of it.
    const bool by_id = inputs.optimized && i + 1 != records.size();
    RouteNode node = by_id ? RouteNode::node_id(std::move(records[i].node_id))
                           : RouteNode::peer_info(std::move(records[i].peer_info));
    current = RouteHop{std::move(node), RouteHopData{std::move(nonce), std::move(*blob)}};
  }
  co_return std::make_shared<const PrivateRoute>(PrivateRoute{inputs.key, PrivateRouteHops{std::move(current)}});
}

Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(const RouteSpecStore& store, RouteAssemblyParts parts,
                                                                PublicKey key, std::optional<bool> optimize) {
  APIResult<RouteSpecStore::AssemblyInputs> inputs = store.assembly_inputs_for_key(key, optimize);
  if (!inputs) co_return err(std::move(inputs.error()));
  auto assembling = assemble_private_route_parts(std::move(parts), std::move(*inputs));
  APIResult<SharedPrivateRoute> route = co_await std::move(assembling);
  co_return route;
}

Awaitable<APIResult<std::vector<SharedPrivateRoute>>> assemble_private_route_set(const RouteSpecStore& store,
                                                                                 RouteAssemblyParts parts, RouteId id,
                                                                                 std::optional<bool> optimize) {
  APIResult<std::vector<RouteSpecStore::AssemblyInputs>> inputs = store.assembly_inputs_for_set(id, optimize);
  if (!inputs) co_return err(std::move(inputs.error()));
  std::vector<SharedPrivateRoute> routes;
  routes.reserve(inputs->size());
  for (RouteSpecStore::AssemblyInputs& one : *inputs) {
    auto assembling = assemble_private_route_parts(parts, std::move(one));
    APIResult<SharedPrivateRoute> route = co_await std::move(assembling);
    if (!route) co_return err(std::move(route.error()));
    routes.push_back(std::move(*route));
  }
  co_return routes;
}

}  // namespace lumerk
