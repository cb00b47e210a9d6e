// The closest peers a node hands out: in find-node answers (the node itself
// among them when it has published a peer info) and in DHT answers (only
// reliable peers strictly closer to the key than the node, checked again
// on the ids their peer infos carry). Only signed peer infos leave the
// node: an unsigned one (a bootstrap record's) is unproven.
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {
namespace {

std::size_t find_peers_node_count() { return internal_config().network.dht.max_find_node_count; }

// The peer info the transforms hand out: the entry's in the domain (its
// absence is a broken invariant, the filters made sure of it).
SharedPeerInfo find_peers_entry_peer_info(const get_nodes::Snapshot& entry, RoutingDomain domain) {
  const get_nodes::Snapshot present = unwrap_or_log(entry ? std::optional(entry) : std::nullopt);
  const SharedPeerInfo info = get_nodes::snapshot_peer_info(*present, domain);
  return unwrap_or_log(info ? std::optional(info) : std::nullopt);
}

std::string find_peers_list_text(const std::vector<SharedPeerInfo>& peers) {
  std::string out = "[\n";
  for (const SharedPeerInfo& p : peers) out += "    " + p->debug_text() + ",\n";
  return out + "]";
}

}  // namespace

std::vector<SharedPeerInfo> RoutingTable::find_peers_for_find_node(RoutingDomain domain,
                                                                   const HashCoordinate& coordinate,
                                                                   const std::vector<Capability>& required) const {
  SharedPeerInfo own = own_peer_info(domain);
  if (own && !own->node_info().has_all_capabilities(required)) own = nullptr;

  auto capabilities = std::make_shared<const std::vector<Capability>>(required);
  get_nodes::EntryFilters filters;
  filters.push_back([own, capabilities, domain](const get_nodes::Snapshot& entry, Timestamp) {
    if (!entry) return own != nullptr;
    return get_nodes::signed_peer_info_with_capabilities(*entry, domain, *capabilities) != nullptr;
  });
  return find_closest_nodes(
      find_peers_node_count(), coordinate, std::move(filters),
      [&](const get_nodes::Snapshot& entry) { return entry ? find_peers_entry_peer_info(entry, domain) : own; });
}

NetworkResult<std::vector<SharedPeerInfo>> RoutingTable::find_closer_peers_for_key(
    RoutingDomain domain, const HashCoordinate& key, std::vector<Capability> required) const {
  using Answer = NetworkResult<std::vector<SharedPeerInfo>>;
  const CryptoKind kind = key.kind();
  // The key comes from the asker: a kind the node holds no id of is its
  // fault, not a broken invariant here.
  const std::optional<NodeId> own = node_ids().typed_group_get(kind);
  if (!own) return Answer::invalid_message("missing cryptosystem in peer's node ids");
  const HashCoordinate own_coordinate = hash_coordinate_of(*own);
  const HashDistance own_distance = hash_coordinate_distance(own->bytes(), key.bytes());

  auto capabilities = std::make_shared<const std::vector<Capability>>(std::move(required));
  get_nodes::EntryFilters filters;
  filters.push_back([capabilities, key, own_distance, kind, domain](const get_nodes::Snapshot& entry, Timestamp) {
    if (!entry) return false;
    if (entry->state_reason.state() != BucketEntryState::Reliable) return false;
    if (!get_nodes::signed_peer_info_with_capabilities(*entry, domain, *capabilities)) return false;
    const std::optional<NodeId> id = entry->node_ids.typed_group_get(kind);
    if (!id) return false;
    return hash_coordinate_distance(id->bytes(), key.bytes()) < own_distance;
  });
  std::vector<SharedPeerInfo> peers =
      find_closest_nodes(find_peers_node_count(), key, std::move(filters),
                         [&](const get_nodes::Snapshot& entry) { return find_peers_entry_peer_info(entry, domain); });

  Result<bool, ErrorReport> closer = check_peers_closer(own_coordinate, key, peers);
  if (!closer) {
    core_log(log::Level::Error, "rtab", log_key(),
             [&] { return "missing cryptosystem in peers node ids: " + closer.error().to_string(); });
    return Answer::invalid_message("missing cryptosystem in peer's node ids");
  }
  if (!*closer) {
    core_log(log::Level::Debug, "rtab", log_key(), [&] {
      return "non-closer peers returned: own_node_id=" + own->to_string() + " key=" + key.to_string() +
             " closest_nodes=" + find_peers_list_text(peers);
    });
    return Answer::invalid_message("non-closer peers returned");
  }
  return Answer::ok(std::move(peers));
}

Result<bool, ErrorReport> RoutingTable::check_peers_closer(const HashCoordinate& far_key,
                                                           const HashCoordinate& near_key,
                                                           const std::vector<SharedPeerInfo>& peers) {
  if (far_key.kind() != near_key.kind()) return err(ErrorReport("keys all need the same cryptosystem"));
  const HashDistance far_distance = hash_coordinate_distance(far_key.bytes(), near_key.bytes());
  for (const SharedPeerInfo& peer : peers) {
    const std::optional<NodeId> id = peer ? peer->node_ids().typed_group_get(far_key.kind()) : std::nullopt;
    if (!id) return err(ErrorReport("peers need to have a key with the same cryptosystem"));
    const HashDistance near_distance = hash_coordinate_distance(near_key.bytes(), id->bytes());
    if (far_distance < near_distance) {
      log::warn("rtab", [&] {
        return "peer: " + id->to_string() + "\nnear (key): " + near_key.to_string() +
               "\nfar (self): " + far_key.to_string() + "\n    d_near: " + near_distance.to_string() +
               "\n     d_far: " + far_distance.to_string() + "\n       cmp: Greater";
      });
      return false;
    }
  }
  return true;
}

}  // namespace lumerk
