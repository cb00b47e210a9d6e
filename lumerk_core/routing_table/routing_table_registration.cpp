// Registration: entries from node ids, from peer infos and from lists of
// them, node-id changes with the bucket moves they make, and the
// republication when a relay's peer info changes.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

constexpr std::string_view kRegistrationLogFacility = "rtab";

bool peer_ids_include_a_relay(const NodeIdGroup& a, const std::vector<NodeId>& b) {
  return std::any_of(b.begin(), b.end(),
                     [&](const NodeId& id) { return std::find(a.begin(), a.end(), id) != a.end(); });
}

}  // namespace

Result<NodeRef, ErrorReport> RoutingTable::register_node_ids(const NodeIdGroup& ids, EntryUpdate update) const {
  if (ids.empty()) return err(ErrorReport("Can't create node with no node id"));
  if (matches_own_node_id(ids.items)) return err(ErrorReport("can't register own node"));

  SharedBucketEntry entry;
  PeerInfoChanges changes;
  {
    std::unique_lock lock(inner_mutex_);
    std::optional<NodeId> first_valid;
    for (const NodeId& id : ids) {
      if (!is_valid_crypto_kind(id.kind())) continue;
      if (!first_valid) first_valid = id;
      auto index = calculate_bucket_index(id);
      if (!index) return err(std::move(index.error()));
      const auto& entries = inner_.bucket(*index).entries();
      if (auto it = entries.find(id.value()); it != entries.end()) {
        entry = it->second;
        break;
      }
    }
    if (entry) {
      auto applied = update_node_ids(inner_, entry, ids);
      if (!applied)
        return err(ErrorReport("Not registering new ids for existing node: " + applied.error().to_string()));
      changes = std::move(*applied);
    } else {
      if (!first_valid) return err(ErrorReport("Not registering node with no supported node ids"));
      auto index = calculate_bucket_index(*first_valid);
      if (!index) return err(std::move(index.error()));
      entry = inner_.bucket_mut(*index).add_new_entry(first_valid->value());
      inner_.insert_entry(entry);
      {
        std::lock_guard kicks(kick_queue_mutex_);
        kick_queue_.insert(*index);
      }
      auto applied = update_node_ids(inner_, entry, ids);
      if (!applied) return err(ErrorReport("Not registering new node: " + applied.error().to_string()));
      changes = std::move(*applied);
    }
  }
  NodeRef ref(weak_from_this(), entry);
  // Outside the inner lock: a republish purges entries under it.
  for (const auto& [previous, next] : changes) handle_peer_info_change(previous, next);
  if (update) entry->with_mut([&](BucketEntryInner& e) { update(e); });
  return ref;
}

Result<RoutingTable::PeerInfoChanges, ErrorReport> RoutingTable::update_node_ids(RoutingTableInner& inner,
                                                                                 const SharedBucketEntry& entry,
                                                                                 const NodeIdGroup& ids) const {
  PeerInfoChanges pairs;
  auto replaced = entry->with_mut([&](BucketEntryInner& e) -> Result<NodeIdChanges, std::string> {
    auto changed = e.update_node_ids(ids.items);
    if (!changed) return changed;
    if (changed->removed.empty() && changed->added.empty()) return changed;
    for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
      const SharedPeerInfo& previous = e.peer_info(domain);
      if (!previous) continue;
      pairs.emplace_back(
          previous, std::make_shared<const PeerInfo>(previous->routing_domain(), e.node_ids(), previous->node_info(),
                                                     previous->node_info_message(), previous->signatures()));
    }
    return changed;
  });
  if (!replaced) return err(ErrorReport(replaced.error()));
  if (replaced->removed.empty() && replaced->added.empty()) return PeerInfoChanges{};

  std::set<BucketIndex> touched;
  for (const NodeId& id : replaced->removed) {
    if (!is_valid_crypto_kind(id.kind())) continue;
    auto index = calculate_bucket_index(id);
    if (!index) return err(std::move(index.error()));
    inner.bucket_mut(*index).remove_entry(id.value());
    touched.insert(*index);
  }
  for (const NodeId& id : replaced->added) {
    if (!is_valid_crypto_kind(id.kind())) continue;
    auto index = calculate_bucket_index(id);
    if (!index) return err(std::move(index.error()));
    inner.bucket_mut(*index).add_existing_entry(id.value(), entry);
    touched.insert(*index);
  }
  {
    std::lock_guard kicks(kick_queue_mutex_);
    kick_queue_.insert(touched.begin(), touched.end());
  }
  for (const auto& [previous, next] : pairs)
    if (previous->routing_domain() != next->routing_domain())
      return err(ErrorReport("changing node ids should not change a peer's routing domain"));
  return pairs;
}

void RoutingTable::handle_peer_info_change(const SharedPeerInfo& previous, const SharedPeerInfo& next) const {
  if (previous && previous->routing_domain() != next->routing_domain()) {
    core_log(log::Level::Error, kRegistrationLogFacility, log_key(), "routing domains should be the same here");
    return;
  }
  const std::shared_ptr<RoutingTableDomains>& domains = deps_.parts.domains;
  if (!domains) return;
  NodeIdGroup changed = previous ? previous->node_ids() : NodeIdGroup{};
  for (const NodeId& id : next->node_ids()) changed.typed_group_add(id);
  const RoutingDomain domain = next->routing_domain();
  for (const NodeIdGroup& relay : domains->relay_node_ids(domain))
    for (const NodeId& id : relay)
      if (std::find(changed.begin(), changed.end(), id) != changed.end()) domains->republish_peer_info(domain);
}

bool RoutingTable::arrived_through_own_relay(RoutingDomain domain, const NodeId& sender, const Flow& flow) const {
  const std::shared_ptr<RoutingTableDomains>& domains = deps_.parts.domains;
  if (!domains) return false;
  for (const RelayDialInfos& relay : domains->relay_dial_infos(domain)) {
    const NodeIdGroup ids = relay.node.node_ids();
    if (std::find(ids.begin(), ids.end(), sender) != ids.end()) continue;
    if (std::any_of(relay.dial_infos.begin(), relay.dial_infos.end(),
                    [&](const DialInfo& di) { return di.peer_address() == flow.remote; }))
      return true;
    const std::optional<LastFlow> last =
        relay.node.last_flow_for(LastFlowKey{flow.protocol_type(), flow.address_type()});
    if (last && last->flow.remote == flow.remote) return true;
  }
  return false;
}

Result<FilteredNodeRef, ErrorReport> RoutingTable::register_node_with_peer_info(SharedPeerInfo peer_info,
                                                                                bool allow_invalid) const {
  const RoutingDomain domain = peer_info->routing_domain();
  const NodeIdGroup& ids = peer_info->node_ids();
  if (matches_own_node_id(ids.items)) return err(ErrorReport("can't register own node id in routing table"));
  const NodeInfo& node_info = peer_info->node_info();
  if (peer_ids_include_a_relay(ids, node_info.relay_node_ids()))
    return err(ErrorReport("node can not be its own relay"));

  const std::shared_ptr<RoutingTableDomains>& domains = deps_.parts.domains;
  if (const SharedPeerInfo own = domains ? domains->current_peer_info(domain) : nullptr) {
    // Both lists are a few entries long: compared pair by pair, with no set
    // built for every registration.
    const auto& own_details = own->node_info().dial_info_detail_list();
    for (const DialInfoDetail& d : node_info.dial_info_detail_list()) {
      const SocketAddress address = d.dial_info.socket_address();
      if (std::any_of(own_details.begin(), own_details.end(),
                      [&](const DialInfoDetail& o) { return o.dial_info.socket_address() == address; }))
        return err(ErrorReport("can't register node " + ids.debug_text() + " because its dial info matches our own"));
    }
  }
  if (!allow_invalid && peer_info->signatures().empty())
    return err(ErrorReport("peerinfo for " + ids.debug_text() + " has no valid signature"));
  const RoutingDomainSet valid = domains ? domains->routing_domains_for_peer_info(node_info) : RoutingDomainSet{};
  if (!valid.contains(domain))
    return err(ErrorReport("peerinfo for " + ids.debug_text() + " not valid in the " + std::string(to_string(domain)) +
                           " routing domain"));

  SharedPeerInfo previous;
  bool changed = false;
  auto registered = register_node_ids(ids, [&](BucketEntryInner& e) {
    previous = e.peer_info(domain);
    changed = e.update_signed_node_info(domain, peer_info, raw_timestamp());
  });
  if (!registered) return err(std::move(registered.error()));
  if (!previous || changed) handle_peer_info_change(previous, peer_info);
  return FilteredNodeRef(std::move(*registered), NodeRefFilter{}.with_routing_domain(domain));
}

Result<FilteredNodeRef, ErrorReport> RoutingTable::register_node_with_id(RoutingDomain domain, const NodeId& id) const {
  auto registered = register_node_ids(NodeIdGroup::typed_group_from_value(id));
  if (!registered) return err(std::move(registered.error()));
  return FilteredNodeRef(std::move(*registered), NodeRefFilter{}.with_routing_domain(domain));
}

std::vector<NodeRef> RoutingTable::register_nodes_with_peer_info_list(std::vector<SharedPeerInfo> peer_infos) const {
  std::vector<NodeRef> out;
  for (SharedPeerInfo& peer_info : peer_infos) {
    if (matches_own_node_id(peer_info->node_ids().items)) continue;
    auto registered = register_node_with_peer_info(std::move(peer_info), false);
    if (!registered) {
      core_log(log::Level::Debug, kRegistrationLogFacility, log_key(),
               "failed to register node with peer info from find node answer: " + registered.error().to_string());
      continue;
    }
    out.push_back(registered->node_ref());
  }
  return out;
}

std::optional<RoutingDomain> RoutingTable::sender_peer_info_routing_domain(RoutingDomain arrived,
                                                                           const PeerInfo& peer_info) const {
  return received_node_info_routing_domain(arrived, peer_info.node_info());
}

std::optional<RoutingDomain> RoutingTable::received_node_info_routing_domain(RoutingDomain arrived,
                                                                             const NodeInfo& node_info) const {
  const std::shared_ptr<RoutingTableDomains>& domains = deps_.parts.domains;
  if (!domains) return std::nullopt;
  const RoutingDomainSet valid = domains->routing_domains_for_peer_info(node_info);
  for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet})
    if (valid.contains(domain) && domains->peer_info_source_domains(domain).contains(arrived)) return domain;
  return std::nullopt;
}

}  // namespace lumerk
