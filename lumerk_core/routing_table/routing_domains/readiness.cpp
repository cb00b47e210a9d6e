#include "lumerk_core/routing_table/routing_domains/readiness.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumerk {

namespace {

// Toward zero; below zero 0, beyond the range the largest count.
uint64_t truncate_readiness_count(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string_view to_string(PublicInternetReadinessStage stage) {
  switch (stage) {
    case PublicInternetReadinessStage::Invalid: return "Invalid";
    case PublicInternetReadinessStage::NeedsBootstrap: return "NeedsBootstrap";
    case PublicInternetReadinessStage::NeedsPublishedPeerInfo: return "NeedsPublishedPeerInfo";
    case PublicInternetReadinessStage::NeedsMoreTestedNodes: return "NeedsMoreTestedNodes";
    case PublicInternetReadinessStage::NeedsSafetyRoutes: return "NeedsSafetyRoutes";
    case PublicInternetReadinessStage::ReadyToOperate: return "ReadyToOperate";
  }
  return "Invalid";
}

std::string_view to_string(PublicInternetInboundStage stage) {
  switch (stage) {
    case PublicInternetInboundStage::Invalid: return "Invalid";
    case PublicInternetInboundStage::NeedsDialInfoConfirmation: return "NeedsDialInfoConfirmation";
    case PublicInternetInboundStage::Unusable: return "Unusable";
    case PublicInternetInboundStage::NeedsRelays: return "NeedsRelays";
    case PublicInternetInboundStage::ReadyToPublish: return "ReadyToPublish";
  }
  return "Invalid";
}

PublicInternetInboundStage inbound_stage(bool confirmed, bool usable, bool relays_needed, bool relays_present) {
  if (!confirmed)
    return usable ? PublicInternetInboundStage::NeedsDialInfoConfirmation : PublicInternetInboundStage::Invalid;
  if (!usable) return PublicInternetInboundStage::Unusable;
  return relays_needed == relays_present ? PublicInternetInboundStage::ReadyToPublish
                                         : PublicInternetInboundStage::NeedsRelays;
}

uint64_t responsive_target(uint64_t live_external, std::optional<uint64_t> low_water_mark) {
  uint64_t target = truncate_readiness_count(static_cast<float>(live_external) * 0.25f);
  if (low_water_mark) target = std::max(target, truncate_readiness_count(static_cast<float>(*low_water_mark) * 0.5f));
  return std::min(target, kMaxResponsiveTarget);
}

PublicInternetReadinessInputs readiness_inputs_of(const std::vector<CryptoKind>& kinds, const EntrySummary& summary,
                                                  const LowWaterMark& low_water_mark,
                                                  std::map<CryptoKind, Timestamp>& no_responsive_since, Timestamp now,
                                                  uint32_t min_peer_count) {
  PublicInternetReadinessInputs inputs;
  for (const CryptoKind kind : kinds) {
    uint64_t maybe_live = 0, live_external = 0, responsive = 0;
    if (auto it = summary.per_crypto_kind.find(kind); it != summary.per_crypto_kind.end()) {
      maybe_live = it->second.maybe_live.distance_metric_capabilities;
      live_external = it->second.live_external.distance_metric_capabilities;
      responsive = it->second.responsive.distance_metric_capabilities;
    }
    std::optional<uint64_t> mark;
    if (auto it = low_water_mark.per_crypto_kind.find(kind); it != low_water_mark.per_crypto_kind.end())
      mark = it->second.distance_metric_capabilities;
    const uint64_t target = responsive_target(live_external, mark);

    bool needs_bootstrap = maybe_live < kBootstrapMaybeLive;
    if (responsive != 0) {
      no_responsive_since.erase(kind);
    } else {
      const Timestamp since = no_responsive_since.try_emplace(kind, now).first->second;
      const Timestamp without = now > since ? now - since : 0;
      needs_bootstrap = needs_bootstrap || without >= kNoResponsiveBootstrapAfterUs;
    }
    if (needs_bootstrap)
      inputs.needs_bootstrap.push_back(kind);
    else if (maybe_live < min_peer_count || responsive < target)
      inputs.needs_peer_minimum_refresh.push_back(kind);
    if (responsive < target) inputs.needs_more_tested_nodes.push_back(kind);
  }
  return inputs;
}

}  // namespace lumerk
