#include "lumerk_core/attachment_manager/attachment_level_calculator.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr uint64_t kLevelScoreMultiplier = 5;
constexpr uint64_t kLevelMaxScore = 5;
constexpr uint64_t kLevelMaxDivisor = 32;
constexpr std::array<uint64_t, 8> kBucketKeepLimits = {256, 128, 64, 32, 16, 8, 4, 2};

uint64_t latency_penalty(std::optional<TimestampDuration> median) {
  if (!median || *median < 100'000) return 0;
  if (*median < 250'000) return 1;
  if (*median < 500'000) return 2;
  return 3;
}

std::string optional_duration_text(const std::optional<TimestampDuration>& d) {
  return d ? fmt::format("Some({})", *d) : std::string("None");
}

class TableLevelSource final : public AttachmentLevelSource {
 public:
  explicit TableLevelSource(std::shared_ptr<const RoutingTable> table) : table_(std::move(table)) {}
  SharedRoutingTableHealth health_snapshot() const override { return table_->routing_domain_health(); }
  uint64_t estimated_network_size(CryptoKind kind) const override { return table_->estimated_network_size(kind); }
  std::vector<TimestampDuration> reliable_latencies(Timestamp cur_ts) const override {
    std::vector<TimestampDuration> out;
    std::shared_ptr<const EntriesWithMinState> entries =
        table_->get_entries_with_min_state(cur_ts, BucketEntryState::Reliable);
    if (!entries) return out;
    for (const auto& entry : entries->entries)
      if (entry && entry->peer_stats.latency) out.push_back(entry->peer_stats.latency->p75);
    return out;
  }
  uint64_t excess_entry_count() const override {
    return table_->with_inner([](const RoutingTableInner& inner) {
      uint64_t total = 0;
      std::vector<std::size_t> sizes;
      for (const auto& [kind, buckets] : inner.buckets()) {
        sizes.clear();
        for (const Bucket& bucket : buckets) sizes.push_back(bucket.entries().size());
        total += lumerk::excess_entry_count(sizes);
      }
      return total;
    });
  }

 private:
  std::shared_ptr<const RoutingTable> table_;
};

// Finds the table at each call: the calculator lives as long as the
// attachment manager, the table may be replaced in tests' cores.
class RegistryLevelSource final : public AttachmentLevelSource {
 public:
  explicit RegistryLevelSource(WeakLumerkComponentRegistry registry) : registry_(std::move(registry)) {}
  SharedRoutingTableHealth health_snapshot() const override { return table().health_snapshot(); }
  uint64_t estimated_network_size(CryptoKind kind) const override { return table().estimated_network_size(kind); }
  std::vector<TimestampDuration> reliable_latencies(Timestamp cur_ts) const override {
    return table().reliable_latencies(cur_ts);
  }
  uint64_t excess_entry_count() const override { return table().excess_entry_count(); }

 private:
  TableLevelSource table() const {
    const LumerkComponentRegistry registry = unwrap_or_log(registry_.upgrade());
    return TableLevelSource(registry_component<RoutingTable>(registry));
  }
  WeakLumerkComponentRegistry registry_;
};

}  // namespace

std::string_view to_string(AttachmentState state) {
  switch (state) {
    case AttachmentState::Detached: return "Detached";
    case AttachmentState::Attaching: return "Attaching";
    case AttachmentState::AttachedWeak: return "AttachedWeak";
    case AttachmentState::AttachedFair: return "AttachedFair";
    case AttachmentState::AttachedGood: return "AttachedGood";
    case AttachmentState::AttachedStrong: return "AttachedStrong";
    case AttachmentState::AttachedFull: return "AttachedFull";
    case AttachmentState::Detaching: return "Detaching";
  }
  return "Unknown";
}

std::string AttachmentLevelInputs::debug_text() const {
  return fmt::format(
      "AttachmentLevelInputs {{ reliable_count: {}, responsive_count: {}, live_count: {}, estimated_network_size: {}, "
      "median_latency: {}, excess_kickable: {} }}",
      reliable_count, responsive_count, live_count, estimated_network_size, optional_duration_text(median_latency),
      excess_kickable);
}

AttachmentState attachment_level_state(const AttachmentLevelInputs& inputs) {
  if (inputs.live_count == 0) return AttachmentState::Attaching;
  const uint64_t divisor = std::clamp<uint64_t>(inputs.estimated_network_size / 2, 1, kLevelMaxDivisor);
  const uint64_t scaled = inputs.responsive_count > std::numeric_limits<uint64_t>::max() / kLevelScoreMultiplier
                              ? std::numeric_limits<uint64_t>::max()
                              : inputs.responsive_count * kLevelScoreMultiplier;
  const uint64_t score = std::min(scaled / divisor, kLevelMaxScore);
  const uint64_t penalty = latency_penalty(inputs.median_latency);
  const uint64_t level = penalty > score ? 0 : score - penalty;
  switch (level) {
    case 0:
    case 1: return AttachmentState::AttachedWeak;
    case 2: return AttachmentState::AttachedFair;
    case 3: return AttachmentState::AttachedGood;
    case 4: return AttachmentState::AttachedStrong;
    default: return AttachmentState::AttachedFull;
  }
}

std::optional<TimestampDuration> median_latency(std::vector<TimestampDuration> latencies) {
  if (latencies.empty()) return std::nullopt;
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() / 2];
}

uint64_t excess_entry_count(std::span<const std::size_t> bucket_sizes) {
  uint64_t total = 0;
  for (std::size_t index = 0; index < bucket_sizes.size(); ++index) {
    const uint64_t limit = index < kBucketKeepLimits.size() ? kBucketKeepLimits[index] : 1;
    if (bucket_sizes[index] > limit) total += bucket_sizes[index] - limit;
  }
  return total;
}

std::shared_ptr<AttachmentLevelSource> registry_level_source(WeakLumerkComponentRegistry registry) {
  return std::make_shared<RegistryLevelSource>(std::move(registry));
}

std::shared_ptr<AttachmentLevelSource> routing_table_level_source(std::shared_ptr<const RoutingTable> table) {
  return std::make_shared<TableLevelSource>(std::move(table));
}

AttachmentState AttachmentLevelCalculator::step() {
  AttachmentLevelInputs inputs;
  {
    // Held to the end of the calculation: the record is not changed in place.
    const SharedRoutingTableHealth health = source_->health_snapshot();
    if (health) {
      inputs.reliable_count = reliable_entry_count(*health);
      inputs.responsive_count = responsive_entry_count(*health);
      inputs.live_count = live_entry_count(*health);
    }
    inputs.estimated_network_size = source_->estimated_network_size(kCryptoKindLMK0);
    inputs.median_latency = median_latency(source_->reliable_latencies(raw_timestamp()));
    inputs.excess_kickable = source_->excess_entry_count();
  }
  const AttachmentState state = attachment_level_state(inputs);
  std::lock_guard lock(mutex_);
  last_state_ = state;
  last_inputs_ = inputs;
  return state;
}

AttachmentLevelInputs AttachmentLevelCalculator::last_inputs() const {
  std::lock_guard lock(mutex_);
  return last_inputs_;
}

AttachmentState AttachmentLevelCalculator::last_state() const {
  std::lock_guard lock(mutex_);
  return last_state_;
}

std::string AttachmentLevelCalculator::debug_text() const {
  std::lock_guard lock(mutex_);
  return "AttachmentLevelCalculator { inner: AttachmentLevelCalculatorInner { last_state: " +
         std::string(to_string(last_state_)) + ", last_inputs: " + last_inputs_.debug_text() + " } }";
}

}  // namespace lumerk
