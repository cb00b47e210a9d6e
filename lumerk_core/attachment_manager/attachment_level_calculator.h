// The attachment level: how well an attached node is connected, computed
// from the routing table's last health pass, the network-size estimate and
// the reliable peers' latencies. The calculator keeps the inputs and the
// state of its last calculation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_table_parts.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

class RoutingTable;

// "Detached", "Attaching", "AttachedWeak", ... "Detaching".
std::string_view to_string(AttachmentState state);
// Codes 1 to 6: Attaching to AttachedFull.
inline bool is_attached(AttachmentState state) {
  return state >= AttachmentState::Attaching && state <= AttachmentState::AttachedFull;
}

struct AttachmentLevelInputs {
  uint64_t reliable_count = 0;
  uint64_t responsive_count = 0;  // Unreliable or Reliable
  uint64_t live_count = 0;        // Initial, Unreliable or Reliable
  uint64_t estimated_network_size = 0;
  std::optional<TimestampDuration> median_latency;
  uint64_t excess_kickable = 0;

  std::string debug_text() const;
  bool operator==(const AttachmentLevelInputs&) const = default;
};

// The state the inputs give: Attaching without a live peer, else the level
// from the responsive peers against half the estimate (at least 1, at most
// 32), less up to three for a slow median latency.
AttachmentState attachment_level_state(const AttachmentLevelInputs& inputs);
// The value at index n / 2 of the sorted latencies (the upper middle one of
// an even count); none without latencies.
std::optional<TimestampDuration> median_latency(std::vector<TimestampDuration> latencies);
// The entries above the per-bucket keep limits (256, 128, ... 2 for the
// buckets 0 to 7, 1 for every later one), given each bucket's entry count
// in index order.
uint64_t excess_entry_count(std::span<const std::size_t> bucket_sizes);

// What the calculation reads of the routing table.
class AttachmentLevelSource {
 public:
  virtual ~AttachmentLevelSource() = default;
  // The last health pass's record (counts per entry state, readiness).
  virtual SharedRoutingTableHealth health_snapshot() const = 0;
  virtual uint64_t estimated_network_size(CryptoKind kind) const = 0;
  // The 75th-percentile latency of each entry at least Reliable at
  // `cur_ts` that has latency statistics.
  virtual std::vector<TimestampDuration> reliable_latencies(Timestamp cur_ts) const = 0;
  virtual uint64_t excess_entry_count() const = 0;
};

// The core's routing table, looked up in the registry at each use (a
// missing one stops the program).
std::shared_ptr<AttachmentLevelSource> registry_level_source(WeakLumerkComponentRegistry registry);
// The same over one table.
std::shared_ptr<AttachmentLevelSource> routing_table_level_source(std::shared_ptr<const RoutingTable> table);

class AttachmentLevelCalculator {
 public:
  explicit AttachmentLevelCalculator(std::shared_ptr<AttachmentLevelSource> source) : source_(std::move(source)) {}

  // Computes the inputs and the state afresh, records both, returns the
  // state.
  AttachmentState step();
  AttachmentLevelInputs last_inputs() const;
  AttachmentState last_state() const;
  std::string debug_text() const;

 private:
  std::shared_ptr<AttachmentLevelSource> source_;
  mutable std::mutex mutex_;
  AttachmentState last_state_ = AttachmentState::Detached;  // under mutex_
  AttachmentLevelInputs last_inputs_;                       // under mutex_
};

}  // namespace lumerk
