// What an entry knows about reaching its node: the installed peer infos,
// the envelope versions, the last flows and sender infos, and the read
// queries over them.
#include <algorithm>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"

namespace lumerk {

namespace {

constexpr EnvelopeVersion kEnv0 = {'E', 'N', 'V', '0'};
constexpr std::array<RoutingDomain, 2> kDomainsInOrder = {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet};

bool is_signed(const SharedPeerInfo& p) { return p && !p->signatures().empty(); }

// Whether `next` describes the node differently from `prev` (timestamps
// aside).
bool description_changed(const PeerInfo& prev, const PeerInfo& next) {
  return prev.routing_domain() != next.routing_domain() || prev.node_ids() != next.node_ids() ||
         !prev.node_info().equivalent(next.node_info());
}

// Whether `next` is reached at other addresses than `prev`: only then do the
// flows to the node's old addresses lose their worth. A new relay, a new
// capability or a new protocol list leaves the flows as good as they were
// (a peer behind a NAT keeps its stream flow when its relay changes, and
// ordered questions still find it), all but those to a relay it left.
bool addressing_changed(const NodeInfo& prev, const NodeInfo& next) {
  return prev.address_types() != next.address_types() || prev.dial_info_detail_list() != next.dial_info_detail_list();
}

// The addresses of the relays `prev` names and `next` no longer does. A flow
// of ours to such a relay was recorded against the node when we sent
// through it; the relay drops what it gets for a node it no longer serves.
std::vector<PeerAddress> former_relay_addresses(const NodeInfo& prev, const NodeInfo& next) {
  std::vector<PeerAddress> out;
  for (const RelayInfo& relay : prev.relay_info_list()) {
    const bool kept = std::any_of(next.relay_info_list().begin(), next.relay_info_list().end(),
                                  [&](const RelayInfo& r) { return r.equivalent(relay); });
    if (kept) continue;
    for (const DialInfoDetail& detail : relay.dial_info_detail_list()) out.push_back(detail.dial_info.peer_address());
  }
  return out;
}

std::string version_text(const EnvelopeVersion& v) {
  std::string out;
  for (uint8_t c : v) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

bool BucketEntryInner::update_signed_node_info(RoutingDomain domain, SharedPeerInfo peer_info, Timestamp cur_ts) {
  BucketEntryDomainInfo& info = domain_info(domain);
  const SharedPeerInfo& held = info.peer_info;
  // An unsigned peer info (one a bootstrap record made up, stamped with the
  // time it was made) proves nothing: it never displaces the node's own
  // signed one, which peers and route blobs need.
  if (is_signed(held) && !is_signed(peer_info)) return false;
  if (is_signed(held) && held->node_info().timestamp() >= peer_info->node_info().timestamp()) {
    if (held->node_info().timestamp() == peer_info->node_info().timestamp() && !updated_since_last_network_change_) {
      updated_since_last_network_change_ = true;
      revive(cur_ts);
    }
    return false;
  }
  const bool changed = is_signed(held) && description_changed(*held, *peer_info);
  const bool readdressed = changed && addressing_changed(held->node_info(), peer_info->node_info());
  const std::vector<PeerAddress> former_relays = changed && !readdressed
                                                     ? former_relay_addresses(held->node_info(), peer_info->node_info())
                                                     : std::vector<PeerAddress>{};
  set_envelope_support(peer_info->node_info().envelope_support());
  info.peer_info = std::move(peer_info);
  updated_since_last_network_change_ = true;
  revive(cur_ts);
  if (readdressed) {
    // The newest flow stays (the first in key order among equally new ones).
    auto newest = last_flows_.end();
    for (auto it = last_flows_.begin(); it != last_flows_.end(); ++it)
      if (newest == last_flows_.end() || it->second.seen_ts > newest->second.seen_ts) newest = it;
    if (newest != last_flows_.end()) {
      auto kept = *newest;
      last_flows_.clear();
      last_flows_.insert(std::move(kept));
    }
  }
  std::erase_if(last_flows_, [&](const auto& entry) {
    return std::find(former_relays.begin(), former_relays.end(), entry.second.flow.remote) != former_relays.end();
  });
  if (changed) contact_method_failures_.clear();
  return changed;
}

void BucketEntryInner::add_envelope_version(EnvelopeVersion version) {
  if (version != kEnv0) {
    core_log(log::Level::Error, "rtab", log_key(), "attempt to add invalid envelope version: " + version_text(version));
    return;
  }
  auto it = std::lower_bound(envelope_support_.begin(), envelope_support_.end(), version);
  if (it == envelope_support_.end() || *it != version) envelope_support_.insert(it, version);
}

std::optional<EnvelopeVersion> BucketEntryInner::best_envelope_version() const {
  if (std::find(envelope_support_.begin(), envelope_support_.end(), kEnv0) != envelope_support_.end()) return kEnv0;
  return std::nullopt;
}

std::pair<NodeId, Flow> BucketEntryInner::set_last_flow(const Flow& flow, Timestamp ts) {
  if (!punishment_) last_flows_[LastFlowKey{flow.protocol_type(), flow.address_type()}] = LastFlow{flow, ts};
  return {best_node_id_, flow};
}

void BucketEntryInner::clear_last_flows(const DialInfoFilter& filter) {
  if (filter.protocol_type_set == ProtocolTypeSet::all() && filter.address_type_set == AddressTypeSet::all()) {
    last_flows_.clear();
    return;
  }
  std::erase_if(last_flows_,
                [&](const auto& kv) { return filter.matches(kv.first.protocol_type, kv.first.address_type); });
}

std::optional<LastFlow> BucketEntryInner::last_flow(LastFlowKey key) const {
  auto it = last_flows_.find(key);
  if (it == last_flows_.end()) return std::nullopt;
  return it->second;
}

std::optional<SenderInfo> BucketEntryInner::set_last_sender_info(const LastSenderInfoKey& key, SenderInfo info) {
  auto [it, inserted] = last_sender_info_.try_emplace(key, info);
  if (inserted) return std::nullopt;
  std::optional<SenderInfo> previous;
  if (it->second != info) previous = std::exchange(it->second, std::move(info));
  return previous;
}

PublicKeyGroup BucketEntryInner::peer_info_public_keys(RoutingDomain domain) const {
  PublicKeyGroup keys;
  if (const SharedPeerInfo& p = peer_info(domain))
    for (const CryptoInfo& c : p->node_info().crypto_info_list()) keys.typed_group_add(c.typed_public_key());
  return keys;
}

std::optional<PublicKey> BucketEntryInner::peer_info_best_public_key(RoutingDomain domain) const {
  PublicKeyGroup keys = peer_info_public_keys(domain);
  if (keys.empty()) return std::nullopt;
  return *keys.begin();
}

bool BucketEntryInner::has_signed_peer_info(RoutingDomain domain) const { return is_signed(peer_info(domain)); }

bool BucketEntryInner::has_seen_our_node_info_ts(RoutingDomain domain, const SharedPeerInfo& own) const {
  return own && own->node_info().timestamp() == domain_info(domain).last_seen_our_node_info_ts;
}

std::optional<NodeIdGroup> BucketEntryInner::node_ids_if_without_own_dial_info() const {
  for (RoutingDomain d : kDomainsInOrder)
    if (const SharedPeerInfo& p = peer_info(d); p && p->node_info().has_dial_info()) return std::nullopt;
  return node_ids_;
}

std::optional<NodeIdGroup> BucketEntryInner::node_ids_if_dialable_at(RoutingDomain domain,
                                                                     const std::set<SocketAddress>& addresses) const {
  const SharedPeerInfo& p = peer_info(domain);
  if (!p) return std::nullopt;
  for (const DialInfoDetail& d : p->node_info().dial_info_detail_list())
    if (addresses.contains(d.dial_info.socket_address())) return node_ids_;
  return std::nullopt;
}

bool BucketEntryInner::has_any_dial_info() const {
  for (RoutingDomain d : kDomainsInOrder) {
    const SharedPeerInfo& p = peer_info(d);
    if (!p) continue;
    if (p->node_info().has_dial_info()) return true;
    for (const RelayInfo& r : p->node_info().relay_info_list())
      if (r.has_dial_info()) return true;
  }
  return false;
}

std::optional<DialInfoDetail> BucketEntryInner::first_dial_info_detail_in_domains(
    RoutingDomainSet domains, const DialInfoDetailSort& sort, const DialInfoDetailPredicate& filter) const {
  for (RoutingDomain d : kDomainsInOrder) {
    if (!domains.contains(d)) continue;
    if (const SharedPeerInfo& p = peer_info(d))
      if (auto found = p->node_info().first_filtered_dial_info_detail(sort, filter)) return found;
  }
  return std::nullopt;
}

std::vector<DialInfoDetail> BucketEntryInner::all_dial_info_details_in_domains(
    RoutingDomainSet domains, const DialInfoDetailSort& sort, const DialInfoDetailPredicate& filter) const {
  std::vector<DialInfoDetail> out;
  for (RoutingDomain d : kDomainsInOrder) {
    if (!domains.contains(d)) continue;
    const SharedPeerInfo& p = peer_info(d);
    if (!p) continue;
    for (DialInfoDetail& detail : p->node_info().filtered_dial_info_details(sort, filter))
      if (std::find(out.begin(), out.end(), detail) == out.end()) out.push_back(std::move(detail));
  }
  return out;
}

std::optional<RoutingDomain> BucketEntryInner::peer_info_routing_domain(RoutingDomainSet domains) const {
  for (RoutingDomain d : kDomainsInOrder)
    if (domains.contains(d) && peer_info(d)) return d;
  return std::nullopt;
}

}  // namespace lumerk
