#include "lumerk_core/routing_table/routing_domains/entry_summary.h"

#include <string_view>

namespace lumerk {

namespace {

std::string indented(std::string_view text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

template <class Map, class F>
std::string items_text(const Map& map, std::string_view separator, F&& item) {
  if (map.empty()) return "None";
  std::string out;
  for (const auto& [kind, value] : map) {
    if (!out.empty()) out += separator;
    out += kind.to_string() + ": " + item(value);
  }
  return out;
}

}  // namespace

void EntrySummaryDetail::add_entry(RoutingDomain domain, const BucketEntrySnapshot& entry, bool shares) {
  total.add_entry(domain, entry);
  const BucketEntryState state = entry.state_reason.state();
  if (state < BucketEntryState::Missing) return;
  maybe_live.add_entry(domain, entry);
  if (state < BucketEntryState::Initial) return;
  live.add_entry(domain, entry);
  if (!shares) live_external.add_entry(domain, entry);
  if (state < BucketEntryState::Unreliable) return;
  responsive.add_entry(domain, entry);
}

std::string EntrySummaryDetail::to_text(bool alternate) const {
  if (alternate)
    return "total: " + total.to_text() + "\nmaybe_live: " + maybe_live.to_text() + "\nlive: " + live.to_text() +
           "\nlive_external: " + live_external.to_text() + "\nresponsive: " + responsive.to_text();
  return "total:" + total.to_text() + " / maybe_live:" + maybe_live.to_text() + " / live:" + live.to_text() +
         " / live_external:" + live_external.to_text() + " / responsive:" + responsive.to_text();
}

void EntrySummary::add_entry(RoutingDomain domain, const BucketEntrySnapshot& entry, bool shares) {
  combined.add_entry(domain, entry, shares);
  for (const NodeId& id : entry.node_ids) per_crypto_kind[id.kind()].add_entry(domain, entry, shares);
}

std::string EntrySummary::to_text(bool alternate) const {
  if (!alternate) return items_text(per_crypto_kind, ", ", [](const EntrySummaryDetail& d) { return d.to_text(); });
  std::string out = "Combined:\n" + indented(combined.to_text(true));
  if (per_crypto_kind.empty()) return out + "\nNone";
  for (const auto& [kind, detail] : per_crypto_kind)
    out += "\n" + kind.to_string() + ":\n" + indented(detail.to_text(true));
  return out;
}

std::string LowWaterMark::to_text(bool alternate) const {
  return items_text(per_crypto_kind, alternate ? "\n" : ", ", [](const CapabilityCounts& c) { return c.to_text(); });
}

bool shares_ip_block(const PeerInfo& own, const PeerInfo& peer, uint32_t ip6_prefix_size) {
  return own.node_info().shares_ip_block(peer.node_info(), ip6_prefix_size);
}

}  // namespace lumerk
