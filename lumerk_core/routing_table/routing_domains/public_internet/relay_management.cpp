// The public internet's relay management run: the checks of the current
// relays, the choice of new ones and the commit of the compilation.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

std::string relay_latency_text(const std::optional<LatencyStats>& latency) {
  if (!latency) return "[no stats]";
  return fmt::format("{} slow | {} avg | {} fast | {} tm90 | {} tm75 | {} p90 | {} p75", latency->slowest,
                     latency->average, latency->fastest, latency->tm90, latency->tm75, latency->p90, latency->p75);
}

NodeIdGroup relay_entry_node_ids(const NodeRef& node) {
  return node.operate([](const BucketEntryInner& e) { return e.node_ids(); });
}

// A relay of this run that stays, with the state it goes on with.
struct KeptRelay {
  RoutingDomainRelay relay;
  RoutingDomainRelayState state;
};

}  // namespace

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::relay_management_task_routine(
    StopToken, Timestamp, Timestamp cur_ts) {
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(registry());
  const RoutingDomainReadiness readiness = compute_readiness();
  if (readiness.inbound < PublicInternetInboundStage::NeedsRelays) co_return Result<void, ErrorReport>{};
  const SharedRelayRequirements requirements = readiness.relay_requirements;
  if (!requirements || !requirements->needs_relays()) {
    auto editor = edit();
    editor->set_relay_compilation(std::nullopt);
    editor->commit();
    publish_peer_info();
    co_return Result<void, ErrorReport>{};
  }

  auto rtab_debug = [this](auto make_line) { core_log(log::Level::Debug, "rtab", log_key(), make_line); };
  const uint32_t ip6_prefix_size = internal_config().network.max_connections_per_ip6_prefix_size;
  std::vector<std::pair<RoutingDomainRelay, std::optional<RoutingDomainRelayState>>> current;
  std::optional<RelayCandidateFilter> filter_copy;
  detail([&](const RoutingDomainDetail& d) {
    if (const std::optional<RelayCompilation> compilation = d.relay_compilation())
      for (const RoutingDomainRelay& relay : compilation->relay_list())
        current.emplace_back(relay, d.relay_state(relay.relay_id));
    filter_copy = RelayCandidateFilter::of(d, ip6_prefix_size);
  });
  const RelayCandidateFilter& filter = *filter_copy;
  const RelayCandidates candidates =
      routing_table->get_entries_with_min_state(cur_ts, BucketEntryState::Unreliable)->entries;

  std::vector<KeptRelay> kept;
  std::vector<std::pair<NodeId, RoutingDomainRelayState>> state_updates;
  for (auto& checked : current) {
    RoutingDomainRelay& relay = checked.first;
    const std::optional<RoutingDomainRelayState>& state = checked.second;
    const std::string relay_text = relay.relay_node.node_ref().to_string();
    if (!state) {
      core_log(log::Level::Error, "rtab", log_key(), "relay state not found for relay " + relay.relay_id.to_string());
      continue;
    }
    const BucketEntrySnapshot entry = BucketEntrySnapshot::of(relay.relay_node.node_ref(), cur_ts);
    const BucketEntryState entry_state = entry.state_reason.state();
    if (entry_state == BucketEntryState::Punished || entry_state == BucketEntryState::Dead) {
      rtab_debug(
          [&] { return "Relay node is now " + entry.state_reason.to_string() + ", dropping relay " + relay_text; });
      continue;
    }
    const bool passed = filter.matches(entry);
    if (!passed) {
      if (entry_state >= BucketEntryState::Unreliable) {
        rtab_debug([&] { return "Relay node can no longer relay, dropping relay " + relay_text; });
        continue;
      }
      rtab_debug([&] { return "Relay node temporarily unresponsive, keeping relay " + relay_text; });
    }
    if (const auto& span = entry.connection_stats.protected_drop_span;
        span && span->tm90 < kRelayProtectedLifetimeThresholdUs) {
      rtab_debug([&] {
        return fmt::format("Relay protected connection lifetime tm90={} < {}, dropping relay {}", span->tm90,
                           kRelayProtectedLifetimeThresholdUs, relay_text);
      });
      continue;
    }
    RoutingDomainRelayState next = *state;
    const TimestampDuration since_optimized = cur_ts > state->last_optimized ? cur_ts - state->last_optimized : 0;
    if (passed && since_optimized > kRelayOptimizationIntervalUs) {
      const std::optional<RelayRank> rank = rank_relay(relay.relay_id, candidates, filter);
      if (!rank) {
        rtab_debug([&] { return "Relay relative performance not found " + relay_text; });
        continue;
      }
      if (rank->percentile < kRelayOptimizationPercentile) {
        rtab_debug([&] {
          return fmt::format("Relay tm90 is ({:.2f}% < {:.2f}%) ({} out of {}) (latency {}, {}) optimizing relay {}",
                             rank->percentile, kRelayOptimizationPercentile, rank->position, rank->count,
                             relay_latency_text(entry.peer_stats.latency), entry.state_reason.to_string(), relay_text);
        });
        continue;
      }
      next.last_optimized = cur_ts;
    }
    if (next != *state) state_updates.emplace_back(relay.relay_id, next);
    kept.push_back({std::move(relay), next});
  }

  RelayCompiler compiler(requirements);
  std::set<NodeId> excluded;
  for (KeptRelay& k : kept) {
    for (const NodeId& id : relay_entry_node_ids(k.relay.relay_node.node_ref())) excluded.insert(id);
    const std::string relay_text = k.relay.relay_node.node_ref().to_string();
    if (!compiler.add_relay(std::move(k.relay)))
      rtab_debug([&] { return "Valid relay no longer useful in compilation, dropping relay " + relay_text; });
  }
  while (compiler.needs_more()) {
    std::optional<NodeRef> picked =
        pick_fast_candidate(candidates, excluded, filter, kRelaySelectionPercentile, hooks_.relay_draw);
    if (!picked) break;
    for (const NodeId& id : relay_entry_node_ids(*picked)) excluded.insert(id);
    (void)compiler.add_relay(
        RoutingDomainRelay::create(RoutingDomain::PublicInternet, std::move(*picked), RelayKind::Inbound));
  }

  std::optional<RelayCompilation> compilation = compiler.finish();
  if (!compilation) co_return Result<void, ErrorReport>{};
  auto editor = edit();
  editor->set_relay_compilation(std::move(compilation));
  for (auto& update : state_updates) editor->set_relay_state(std::move(update.first), update.second);
  editor->commit();
  publish_peer_info();
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
