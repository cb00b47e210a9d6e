// The health pass: entry counts by state, each routing domain's summary,
// sample and readiness (through RoutingDomainHealthTarget), the network
// size estimator's sample, the snapshot swap and the readiness events.
#include "lumerk_core/routing_table/routing_table_health.h"

#include <array>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

constexpr std::array<RoutingDomain, 2> kHealthDomainsInOrder = {RoutingDomain::LocalNetwork,
                                                                RoutingDomain::PublicInternet};

std::string_view health_state_text(BucketEntryState s, bool alternate) {
  if (!alternate) return to_string(s);
  switch (s) {
    case BucketEntryState::Punished: return "pnsh";
    case BucketEntryState::Dead: return "dead";
    case BucketEntryState::Missing: return "miss";
    case BucketEntryState::Initial: return "init";
    case BucketEntryState::Unreliable: return "urel";
    case BucketEntryState::Reliable: return "reli";
  }
  return "init";
}

uint64_t count_states_above(const RoutingTableHealth& health, BucketEntryState lowest) {
  uint64_t n = 0;
  for (const auto& [state, count] : health.entry_count_by_state)
    if (state >= lowest) n += count;
  return n;
}

std::string indent_health_lines(const std::string& text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string readiness_set_text(uint8_t set) {
  if (set == 0) return "NONE";
  std::string out;
  if (set & 1) out = "IN";
  if (set & 2) out += out.empty() ? "OUT" : "|OUT";
  return out;
}

uint64_t live_entry_count(const RoutingTableHealth& health) {
  return count_states_above(health, BucketEntryState::Initial);
}
uint64_t responsive_entry_count(const RoutingTableHealth& health) {
  return count_states_above(health, BucketEntryState::Unreliable);
}
uint64_t reliable_entry_count(const RoutingTableHealth& health) {
  return count_states_above(health, BucketEntryState::Reliable);
}

namespace {

std::string routing_table_health_text(const RoutingTableHealth& health, const RoutingDomainHealthPassParts& parts,
                                      bool alternate) {
  std::string states;
  for (const auto& [state, count] : health.entry_count_by_state) {
    if (!states.empty()) states += ", ";
    states += std::string(health_state_text(state, alternate)) + "=" + std::to_string(count);
  }
  std::string out = "All Domains:\n    total=" + std::to_string(health.entry_count) +
                    ", live=" + std::to_string(live_entry_count(health)) + " (" + states + ")";
  for (const auto& [domain, record] : health.routing_domain_health) {
    auto target = parts.targets.find(domain);
    if (target == parts.targets.end() || !target->second) continue;
    out += "\n" + std::string(alternate ? routing_domain_short_name(domain) : to_string(domain)) + ":\n" +
           indent_health_lines(target->second->routing_domain_health_text(record, alternate));
  }
  return out;
}

}  // namespace

void RoutingTable::update_routing_domain_health(RoutingDomainSet reset_low_water_marks) const {
  RoutingDomainHealthPassParts parts;
  std::vector<SharedDomainController> held;  // kept for the pass
  for (RoutingDomain domain : kHealthDomainsInOrder) {
    SharedDomainController controller = routing_domain_controller(domain);
    if (auto* target = dynamic_cast<RoutingDomainHealthTarget*>(controller.get())) parts.targets[domain] = target;
    held.push_back(std::move(controller));
  }
  parts.event_bus = registry().event_bus();
  update_routing_domain_health(reset_low_water_marks, parts);
}

void RoutingTable::update_routing_domain_health(RoutingDomainSet reset_low_water_marks,
                                                const RoutingDomainHealthPassParts& parts) const {
  const Timestamp now = raw_timestamp();
  const std::shared_ptr<const EntriesWithMinState> entries =
      get_entries_with_min_state(now, BucketEntryState::Punished);
  auto health = std::make_shared<RoutingTableHealth>();
  health->entry_count = entries->entries.size();
  for (const auto& entry : entries->entries) ++health->entry_count_by_state[entry->state_reason.state()];

  const uint32_t prefix_size = internal_config().network.max_connections_per_ip6_prefix_size;
  for (RoutingDomain domain : kHealthDomainsInOrder) {
    auto target = parts.targets.find(domain);
    if (target == parts.targets.end() || !target->second) continue;
    health->routing_domain_health[domain] =
        target->second->update_routing_domain_health(*entries, prefix_size, reset_low_water_marks.contains(domain));
  }

  // The network size estimator's sample: the bucket sizes of LMK0 and the
  // crypto kinds that entries share pairwise.
  std::map<CryptoKind, std::vector<uint64_t>> bucket_counts;
  with_inner([&](const RoutingTableInner& inner) {
    auto it = inner.buckets().find(kCryptoKindLMK0);
    if (it == inner.buckets().end()) return;
    std::vector<uint64_t>& counts = bucket_counts[kCryptoKindLMK0];
    for (const Bucket& bucket : it->second) counts.push_back(bucket.entries().size());
  });
  std::map<CryptoKindPair, uint64_t> pairwise;
  for (const auto& entry : entries->entries) {
    std::vector<CryptoKind> kinds;
    for (const NodeId& id : entry->node_ids) kinds.push_back(id.kind());
    for (std::size_t i = 0; i < kinds.size(); ++i)
      for (std::size_t j = i + 1; j < kinds.size(); ++j)
        ++pairwise[kinds[i] < kinds[j] ? CryptoKindPair{kinds[i], kinds[j]} : CryptoKindPair{kinds[j], kinds[i]}];
  }
  with_network_estimator(
      [&](NetworkEstimator& estimator) { estimator.update(raw_timestamp(), bucket_counts, pairwise); });

  SharedRoutingTableHealth old;
  {
    std::lock_guard lock(health_mutex_);
    old = std::exchange(health_, health);
  }

  struct ReadyChange {
    RoutingDomain domain;
    uint8_t from;
    uint8_t to;
  };
  std::vector<ReadyChange> changes;
  for (RoutingDomain domain : kHealthDomainsInOrder) {
    auto now_it = health->routing_domain_health.find(domain);
    if (now_it == health->routing_domain_health.end()) continue;
    const RoutingDomainHealth& fresh = now_it->second;
    const RoutingDomainHealth* before = nullptr;
    if (old) {
      auto old_it = old->routing_domain_health.find(domain);
      if (old_it != old->routing_domain_health.end()) before = &old_it->second;
    }
    if (before && before->inbound_ready == fresh.inbound_ready && before->outbound_ready == fresh.outbound_ready)
      continue;
    const uint8_t from = before ? readiness_set(before->inbound_ready, before->outbound_ready) : 0;
    const uint8_t to = readiness_set(fresh.inbound_ready, fresh.outbound_ready);
    if (from != to) changes.push_back({domain, from, to});
    if (!parts.event_bus) continue;
    EventBus bus = *parts.event_bus;
    if (auto posted = bus.post(RoutingDomainReadyEvent{domain, fresh.inbound_ready, fresh.outbound_ready}); !posted)
      core_log(log::Level::Warn, "rtab", log_key(),
               "failed to post RoutingDomainReadyEvent: " + posted.error().to_string());
  }

  if (!changes.empty())
    core_log(log::Level::Debug, "rtab", log_key(), [&] {
      std::string line = "Ready changed: ";
      for (std::size_t i = 0; i < changes.size(); ++i) {
        if (i != 0) line += ", ";
        line += std::string(routing_domain_short_name(changes[i].domain)) + "(" + readiness_set_text(changes[i].from) +
                " -> " + readiness_set_text(changes[i].to) + ")";
      }
      return line;
    });
  if (!log::enabled(log::Level::Debug)) return;
  const bool live_changed = !old || live_entry_count(*old) != live_entry_count(*health);
  if (!changes.empty() || live_changed)
    core_log(log::Level::Debug, "rtab::health", log_key(),
             "Routing Table Health:\n" + indent_health_lines(routing_table_health_text(*health, parts, true)));
}

}  // namespace lumerk
