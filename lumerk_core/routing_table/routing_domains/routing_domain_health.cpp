// A controller's share of the routing table's health pass: the domain's
// entry summary and low-water-mark sample from the pass's entry snapshots,
// and the text of the domain's health record.
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"

namespace lumerk {

namespace {

std::string indent_domain_health_lines(const std::string& text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string readiness_flags_text(const RoutingDomainHealth& health) {
  if (health.inbound_ready && health.outbound_ready) return "in+out";
  if (health.inbound_ready) return "in";
  if (health.outbound_ready) return "out";
  return "none";
}

}  // namespace

RoutingDomainHealth RoutingDomainController::update_routing_domain_health(const EntriesWithMinState& entries,
                                                                          uint32_t ip6_prefix_size,
                                                                          bool reset_low_water_mark) {
  const RoutingDomain domain = routing_domain();
  const SharedPeerInfo own = detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); });
  auto summary = std::make_shared<EntrySummary>();
  CapabilityCounts sample;
  for (const auto& entry : entries.entries) {
    auto it = entry->domains.find(domain);
    if (it == entry->domains.end() || !it->second.peer_info) continue;
    const PeerInfo& peer = *it->second.peer_info;
    const bool shares = own && shares_ip_block(*own, peer, ip6_prefix_size);
    // An unsigned peer info is no evidence of the peer in this domain.
    if (!peer.signatures().empty()) summary->add_entry(domain, *entry, shares);
    if (entry->state_reason.state() >= BucketEntryState::Unreliable &&
        entry->node_ids.typed_group_contains_kind(kCryptoKindLMK0) && !shares)
      sample.add_entry(domain, *entry);
  }
  auto mark = std::make_shared<LowWaterMark>();
  mark->per_crypto_kind[kCryptoKindLMK0] = sample;
  detail([&](const RoutingDomainDetail& d) {
    d.set_entry_summary(summary);
    if (reset_low_water_mark) d.reset_low_water_mark();
    d.update_low_water_mark(mark);
  });
  return routing_domain_health();
}

std::string RoutingDomainController::routing_domain_health_text(const RoutingDomainHealth& health,
                                                                bool alternate) const {
  const EntrySummary summary = health.entry_summary ? *health.entry_summary : EntrySummary{};
  const LowWaterMark mark = health.low_water_mark ? *health.low_water_mark : LowWaterMark{};
  std::string out = "Ready: " + readiness_flags_text(health);
  if (alternate)
    return out + "\nSummary:\n" + indent_domain_health_lines(summary.to_text(true)) + "\nLow Water Mark:\n" +
           indent_domain_health_lines(mark.to_text(true));
  auto detail_it = summary.per_crypto_kind.find(kCryptoKindLMK0);
  auto mark_it = mark.per_crypto_kind.find(kCryptoKindLMK0);
  const EntrySummaryDetail lmk0 = detail_it == summary.per_crypto_kind.end() ? EntrySummaryDetail{} : detail_it->second;
  const CapabilityCounts counts = mark_it == mark.per_crypto_kind.end() ? CapabilityCounts{} : mark_it->second;
  return out + ", " + lmk0.to_text() + " / LWM:" + counts.to_text();
}

}  // namespace lumerk
