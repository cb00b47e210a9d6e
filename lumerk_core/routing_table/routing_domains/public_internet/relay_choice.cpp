#include "lumerk_core/routing_table/routing_domains/public_internet/relay_choice.h"

#include <algorithm>
#include <cmath>

#include "lumerk_tools/tools.h"

namespace lumerk {

namespace {

constexpr Capability kRelayChoiceCapability = Capability::from_chars("RLAY");

bool holds_any_id(const NodeIdGroup& ids, const std::set<NodeId>& excluded) {
  return std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) { return excluded.contains(id); });
}

// The candidates that pass the filter, in candidate order.
RelayCandidates ordered_candidates(const RelayCandidates& candidates, const RelayCandidateFilter& filter,
                                   const std::set<NodeId>& excluded) {
  RelayCandidates out;
  for (const auto& c : candidates)
    if (c && !holds_any_id(c->node_ids, excluded) && filter.matches(*c)) out.push_back(c);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return relay_candidate_before(*a, *b); });
  return out;
}

}  // namespace

SharedRelayRequirements compute_relay_requirements(const RoutingDomainDetail& detail) {
  auto r = std::make_shared<RelayRequirements>();
  r->routing_domain = detail.routing_domain();
  r->dial_info_filter = DialInfoFilter{detail.outbound_protocols(), detail.address_types()};
  const AddressTypeSet natted = detail.nat_address_types();
  const std::vector<DialInfoDetail>& details = detail.common().dial_info_details;
  for (const DialInfoDetail& d : details) {
    const LowLevelProtocolType low = low_level_protocol_type(d.dial_info.protocol_type());
    r->low_level_port_info.low_level_protocol_ports.insert({low, d.dial_info.address_type(), d.dial_info.port()});
    r->low_level_port_info.protocol_to_port[{d.dial_info.protocol_type(), d.dial_info.address_type()}] =
        LowLevelPort{low, d.dial_info.port()};
  }
  // Only what the node speaks can need a relay: a relay is reached over the
  // node's own protocols and address types, so a pair outside them could
  // never be covered and the node would wait for relays for ever.
  for (ProtocolType p : kProtocolTypes)
    for (AddressType a : kAddressTypes)
      if (r->dial_info_filter.protocol_type_set.contains(p) && r->dial_info_filter.address_type_set.contains(a)) {
        r->need_relay_transports.insert({p, a});
        r->need_relay_orderings.insert({sequence_ordering_of(p), a});
      }
  for (const DialInfoDetail& d : details) {
    if (!is_directly_reachable(d.class_)) continue;
    const ProtocolType p = d.dial_info.protocol_type();
    const AddressType a = d.dial_info.address_type();
    if (!natted.contains(a)) {
      r->need_relay_transports.erase({p, a});
      r->need_relay_orderings.erase({sequence_ordering_of(p), a});
    }
    if (d.class_ == DialInfoClass::FullConeNAT)
      r->need_nat_keepalives.insert({low_level_protocol_type(p), a, d.dial_info.port()});
  }
  return r;
}

RelayCandidateFilter RelayCandidateFilter::of(const RoutingDomainDetail& detail, uint32_t ip6_prefix_size) {
  return {detail.make_peer_info(), ip6_prefix_size, detail.outbound_protocols(), detail.address_types()};
}

bool RelayCandidateFilter::matches(const BucketEntrySnapshot& entry) const {
  if (entry.state_reason.state() < BucketEntryState::Unreliable) return false;
  if (auto local = entry.domains.find(RoutingDomain::LocalNetwork);
      local != entry.domains.end() && local->second.peer_info)
    return false;
  if (entry.node_ids.empty()) return false;
  if (const auto& span = entry.connection_stats.protected_drop_span;
      span && span->tm90 < kRelayProtectedLifetimeThresholdUs)
    return false;
  auto public_it = entry.domains.find(RoutingDomain::PublicInternet);
  if (public_it == entry.domains.end() || !public_it->second.peer_info) return false;
  const NodeInfo& peer = public_it->second.peer_info->node_info();

  static const NodeIdGroup kNoIds;
  const NodeIdGroup& own_ids = own_peer_info ? own_peer_info->node_ids() : kNoIds;
  for (const RelayInfo& relay : peer.relay_info_list())
    for (const NodeId& id : relay.node_ids())
      if (std::find(own_ids.begin(), own_ids.end(), id) != own_ids.end()) return false;
  if (!peer.has_capability(kRelayChoiceCapability)) return false;
  if (own_peer_info)
    for (const EnvelopeVersion& v : own_peer_info->node_info().envelope_support())
      if (std::find(peer.envelope_support().begin(), peer.envelope_support().end(), v) == peer.envelope_support().end())
        return false;
  const bool reachable = std::any_of(
      peer.dial_info_detail_list().begin(), peer.dial_info_detail_list().end(), [&](const DialInfoDetail& d) {
        if (!is_directly_reachable(d.class_) || !outbound_protocols.contains(d.dial_info.protocol_type()) ||
            !address_types.contains(d.dial_info.address_type()))
          return false;
        auto stats =
            entry.per_transport_stats.find(TransportKey{d.dial_info.protocol_type(), d.dial_info.address_type()});
        return stats != entry.per_transport_stats.end() && stats->second.first_steady_answer_ts.has_value() &&
               stats->second.recent_lost_questions == 0 && stats->second.failed_to_send == 0 &&
               stats->second.unreachable == 0;
      });
  if (!reachable) return false;
  // Our own dial info only: our relays' addresses do not count against a
  // candidate (a relay of ours stays a candidate).
  return !(own_peer_info && own_peer_info->node_info().ip_blocks_overlap(peer, ip6_prefix_size));
}

bool relay_candidate_before(const BucketEntrySnapshot& a, const BucketEntrySnapshot& b) {
  const BucketEntryState sa = a.state_reason.state();
  const BucketEntryState sb = b.state_reason.state();
  if (sa != sb) return sa > sb;
  const auto& la = a.peer_stats.latency;
  const auto& lb = b.peer_stats.latency;
  if (la.has_value() != lb.has_value()) return la.has_value();
  return la && la->tm90 < lb->tm90;
}

std::optional<NodeRef> pick_fast_candidate(const RelayCandidates& candidates, const std::set<NodeId>& excluded,
                                           const RelayCandidateFilter& filter, float percentile,
                                           const RelayDraw& draw) {
  const RelayCandidates ordered = ordered_candidates(candidates, filter, excluded);
  if (ordered.empty()) return std::nullopt;
  const float n = static_cast<float>(ordered.size());
  const float limit_value = std::floor((n - 1.0f) * (100.0f - percentile) / 100.0f);
  const uint32_t limit = limit_value > 0.0f ? static_cast<uint32_t>(limit_value) : 0;
  const uint32_t r = draw ? draw() : random_u32();
  // The limit stays below the list's size: the index is one of the list.
  const std::size_t index = std::min<std::size_t>(r % (static_cast<uint64_t>(limit) + 1), ordered.size() - 1);
  return ordered[index]->node_ref;
}

std::optional<RelayRank> rank_relay(const NodeId& relay_id, const RelayCandidates& candidates,
                                    const RelayCandidateFilter& filter) {
  const RelayCandidates ordered = ordered_candidates(candidates, filter, {});
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const NodeIdGroup& ids = ordered[i]->node_ids;
    if (std::find(ids.begin(), ids.end(), relay_id) == ids.end()) continue;
    const float percentile = 100.0f - (static_cast<float>(i) * 100.0f) / static_cast<float>(ordered.size());
    return RelayRank{percentile, i, ordered.size()};
  }
  return std::nullopt;
}

RelayCompiler::RelayCompiler(SharedRelayRequirements requirements) : requirements_(std::move(requirements)) {
  if (!requirements_) requirements_ = std::make_shared<const RelayRequirements>();
  remaining_transports_ = requirements_->need_relay_transports;
  remaining_orderings_ = requirements_->need_relay_orderings;
  remaining_keepalives_ = requirements_->need_nat_keepalives;
}

bool RelayCompiler::add_relay(RoutingDomainRelay relay) {
  const RoutingDomain domain = requirements_->routing_domain;
  const SharedPeerInfo peer_info =
      relay.relay_node.node_ref().operate([&](const BucketEntryInner& e) { return e.peer_info(domain); });
  if (!peer_info) return false;
  relay.dial_info_details.clear();
  relay.pings.clear();

  std::vector<DialInfoDetail> details = peer_info->node_info().dial_info_detail_list();
  std::stable_sort(details.begin(), details.end(), [](const DialInfoDetail& a, const DialInfoDetail& b) {
    return dial_info_detail_natural_order(a, b) < 0;
  });
  const DialInfoFilter& filter = requirements_->dial_info_filter;
  auto usable = [&](const DialInfoDetail& d) {
    return is_directly_reachable(d.class_) && filter.protocol_type_set.contains(d.dial_info.protocol_type()) &&
           filter.address_type_set.contains(d.dial_info.address_type());
  };
  std::set<LowLevelProtocolType> offered;
  for (const DialInfoDetail& d : details)
    if (usable(d)) offered.insert(low_level_protocol_type(d.dial_info.protocol_type()));
  if (offered.empty()) return false;

  bool useful = false;
  for (const DialInfoDetail& d : details) {
    if (!is_directly_reachable(d.class_)) continue;
    const ProtocolType p = d.dial_info.protocol_type();
    const AddressType a = d.dial_info.address_type();
    if (remaining_transports_.erase({p, a}) == 0) continue;
    relay.dial_info_details.push_back(d);
    remaining_orderings_.erase({sequence_ordering_of(p), a});
    useful = true;
  }
  const auto& ports = requirements_->low_level_port_info.protocol_to_port;
  for (const DialInfoDetail& d : details) {
    if (!usable(d)) continue;
    const ProtocolType p = d.dial_info.protocol_type();
    const AddressType a = d.dial_info.address_type();
    const bool first = offered.erase(low_level_protocol_type(p)) != 0;
    bool covers = false;
    if (auto port = ports.find({p, a}); port != ports.end())
      covers = remaining_keepalives_.erase({port->second.protocol_type, a, port->second.port}) != 0;
    if (first || covers) relay.pings.push_back(RelayPingTarget{relay.relay_node.node_ref(), d.dial_info});
  }
  if (!useful) return false;
  relays_.push_back(std::move(relay));
  return true;
}

std::optional<RelayCompilation> RelayCompiler::finish() const {
  if (!remaining_orderings_.empty() || !remaining_keepalives_.empty()) return std::nullopt;
  return RelayCompilation{requirements_, std::make_shared<const std::vector<RoutingDomainRelay>>(relays_)};
}

}  // namespace lumerk
