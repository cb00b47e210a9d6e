#include "lumerk_core/routing_table/route_hop_data.h"

namespace lumerk {

namespace {

LumerkAPIError hop_error(const char* context, CryptoKind kind) {
  return LumerkAPIError::invalid_argument(context, "crypto_kind", kind.to_string());
}

std::vector<PublicKey> keys_of(const SharedPeerInfo& info) {
  std::vector<PublicKey> out;
  if (info)
    for (const CryptoInfo& c : info->node_info().crypto_info_list()) out.push_back(c.typed_public_key());
  return out;
}

}  // namespace

APIResult<HopData> route_hop_data(const BucketEntryInner& entry, CryptoKind kind) {
  std::optional<NodeId> id = entry.node_ids().typed_group_get(kind);
  if (!id) return err(hop_error("no hop node id for route hop", kind));
  const SharedPeerInfo& info = entry.peer_info(RoutingDomain::PublicInternet);
  const std::vector<PublicKey> keys = keys_of(info);
  auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.kind() == kind; });
  if (key == keys.end()) return err(hop_error("no hop public key for route hop", kind));
  if (!info) return err(hop_error("no hop peer info for route hop", kind));
  return HopData{std::move(*id), *key, info};
}

APIResult<HopData> route_hop_data(const NodeRef& node, CryptoKind kind) {
  return node.operate([&](const BucketEntryInner& e) { return route_hop_data(e, kind); });
}

std::vector<PublicKey> hop_public_keys(const NodeRef& node, RoutingDomain domain) {
  return keys_of(node.peer_info(domain));
}

NodeIdGroup peer_info_node_ids(const SharedPeerInfo& peer_info) {
  return peer_info ? peer_info->node_ids() : NodeIdGroup();
}

bool hop_candidate_collides(const std::vector<NodeId>& ids, const std::vector<NodeRef>& chosen) {
  for (const NodeId& id : ids)
    for (const NodeRef& node : chosen)
      if (node.has_node_id(id.kind(), id.value())) return true;
  return false;
}

APIResult<SecretKey> route_set_secret_key(const RouteSetKeys& keys, const PublicKey& key) {
  if (std::find(keys.public_keys.begin(), keys.public_keys.end(), key) == keys.public_keys.end())
    return err(LumerkAPIError::internal("route set key not found: " + key.to_string()));
  for (const SecretKey& s : keys.secret_keys)
    if (s.kind() == key.kind()) return s;
  return err(LumerkAPIError::internal("route set secret not found for key: " + key.to_string()));
}

std::optional<std::size_t> preferred_key_index(const std::vector<PublicKey>& keys) {
  if (keys.empty()) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(std::min_element(keys.begin(), keys.end()) - keys.begin());
  if (keys[i].kind() != kCryptoKindLMK0) return std::nullopt;
  return i;
}

}  // namespace lumerk
