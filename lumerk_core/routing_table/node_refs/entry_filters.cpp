#include "lumerk_core/routing_table/node_refs/entry_filters.h"

#include <algorithm>

namespace lumerk {

EntryFilter entry_filter_crypto_kind(CryptoKind kind) {
  return [kind](const BucketEntryInner* entry) {
    if (entry == nullptr) return kind == kCryptoKindLMK0;
    const NodeIdGroup& ids = entry->node_ids();
    return std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) { return id.kind() == kind; });
  };
}

EntryFilter non_local_entry_filter(RoutingDomain domain) {
  return [domain](const BucketEntryInner* entry) {
    if (entry == nullptr) return false;
    if (entry->peer_info(RoutingDomain::LocalNetwork)) return false;
    return entry->peer_info(domain) != nullptr;
  };
}

FanoutEntryFilter fanout_entry_filter(FanoutNodeFilter node_filter) {
  auto filter = std::make_shared<const FanoutNodeFilter>(std::move(node_filter));
  return [filter](const std::shared_ptr<const BucketEntrySnapshot>& entry) {
    if (!entry) return false;
    if (entry->state_reason.state() < BucketEntryState::Unreliable) return false;
    auto it = entry->domains.find(RoutingDomain::PublicInternet);
    if (it == entry->domains.end() || !it->second.peer_info) return false;
    if (it->second.peer_info->signatures().empty()) return false;
    return (*filter)(it->second.peer_info);
  };
}

FanoutNodeFilter capability_node_filter(std::vector<Capability> capabilities) {
  auto codes = std::make_shared<const std::vector<Capability>>(std::move(capabilities));
  return [codes](SharedPeerInfo peer_info) { return peer_info && peer_info->node_info().has_all_capabilities(*codes); };
}

}  // namespace lumerk
