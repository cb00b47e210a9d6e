// What route building takes from routing-table entries and route records:
// a hop's id, key and peer info, the hop keys of a domain, the ids a peer
// info lists, the collision of a hop candidate with the hops already
// chosen, the secret key of a route set's public key, and the preferred of
// several routes. The errors are reported unchanged by the route layers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"

namespace lumerk {

// Named apart from the wire's RouteHopData (the coders' encrypted hop
// payload): one program holds both, and two definitions of one name would
// share their inline members.
struct HopData {
  NodeId node_id;
  PublicKey public_key;
  SharedPeerInfo peer_info;  // the public-internet one
};

// The hop of `kind`: the entry's id of that kind, the key of that kind in
// its public-internet peer info, and that peer info.
APIResult<HopData> route_hop_data(const BucketEntryInner& entry, CryptoKind kind);
APIResult<HopData> route_hop_data(const NodeRef& node, CryptoKind kind);

// The keys the domain's peer info lists, in its order (empty without one).
std::vector<PublicKey> hop_public_keys(const NodeRef& node, RoutingDomain domain);

NodeIdGroup peer_info_node_ids(const SharedPeerInfo& peer_info);

// Whether one of `ids` is an id of one of the chosen nodes (each read on
// its own under its shared lock).
bool hop_candidate_collides(const std::vector<NodeId>& ids, const std::vector<NodeRef>& chosen);

// A route set's keys, as the route store keeps them.
struct RouteSetKeys {
  std::vector<PublicKey> public_keys;
  std::vector<SecretKey> secret_keys;
};
// The secret key of `key`'s kind, when `key` is one of the set's.
APIResult<SecretKey> route_set_secret_key(const RouteSetKeys& keys, const PublicKey& key);

// The index of the smallest key (kind order, then bytes) when it is of
// kind LMK0; none otherwise or for an empty list.
std::optional<std::size_t> preferred_key_index(const std::vector<PublicKey>& keys);
// The route of the preferred key among routes given with their keys.
template <class Route>
std::shared_ptr<Route> preferred_route(const std::vector<std::pair<PublicKey, std::shared_ptr<Route>>>& routes) {
  std::vector<PublicKey> keys;
  keys.reserve(routes.size());
  for (const auto& r : routes) keys.push_back(r.first);
  const std::optional<std::size_t> i = preferred_key_index(keys);
  return i ? routes[*i].second : nullptr;
}

template <class Key>
std::optional<Key> first_key(const std::vector<Key>& keys) {
  if (keys.empty()) return std::nullopt;
  return keys.front();
}

}  // namespace lumerk
