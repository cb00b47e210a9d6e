// Where a routing domain stands on its way to being usable: the outbound
// stage (can the node send and operate) and the inbound stage (can it be
// reached and publish itself), the per-crypto-kind maintenance needs of the
// public internet, and the flap detector that watches a readiness value.
// Plain values and pure computations; the controllers hold the state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_core/net_base/online_detector/flap_detector.h"
#include "lumerk_core/routing_table/routing_domains/entry_summary.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Ordered: callers compare with "at least".
enum class PublicInternetReadinessStage : uint8_t {
  Invalid = 0,
  NeedsBootstrap = 1,
  NeedsPublishedPeerInfo = 2,
  NeedsMoreTestedNodes = 3,
  NeedsSafetyRoutes = 4,
  ReadyToOperate = 5,
};
enum class PublicInternetInboundStage : uint8_t {
  Invalid = 0,
  NeedsDialInfoConfirmation = 1,
  Unusable = 2,
  NeedsRelays = 3,
  ReadyToPublish = 4,
};
std::string_view to_string(PublicInternetReadinessStage stage);
std::string_view to_string(PublicInternetInboundStage stage);

// The inbound stage from the domain's confirmation, whether its network
// configuration is usable (an outbound protocol and an address type), and
// whether relays are needed and present: ready to publish when the two
// relay answers agree.
PublicInternetInboundStage inbound_stage(bool confirmed, bool usable, bool relays_needed, bool relays_present);

// Each list holds a kind at most once, in the node's kind order.
struct PublicInternetReadinessInputs {
  std::vector<CryptoKind> needs_bootstrap;
  std::vector<CryptoKind> needs_peer_minimum_refresh;
  std::vector<CryptoKind> needs_more_tested_nodes;
};

// How long a kind may go without a responsive peer before it needs
// bootstrap again.
inline constexpr Timestamp kNoResponsiveBootstrapAfterUs = 10'000'000;
inline constexpr uint64_t kMaxResponsiveTarget = 12;
inline constexpr uint64_t kBootstrapMaybeLive = 4;

// The number of responsive peers a kind should have: a quarter of its live
// external peers, or half its low-water mark when that is more (each
// truncated), at most kMaxResponsiveTarget.
uint64_t responsive_target(uint64_t live_external, std::optional<uint64_t> low_water_mark);

// The needs of each of `kinds` at `now`. `no_responsive_since` records
// when each kind was first seen without a responsive peer; it is updated.
PublicInternetReadinessInputs readiness_inputs_of(const std::vector<CryptoKind>& kinds, const EntrySummary& summary,
                                                  const LowWaterMark& low_water_mark,
                                                  std::map<CryptoKind, Timestamp>& no_responsive_since, Timestamp now,
                                                  uint32_t min_peer_count);

struct FlapUpdate {
  bool flapped = false;  // has just entered flapping
  double penalty = 0.0;
};

// A flap detector over a watched value: only a change of the value counts
// as an event; the first value seen never does. A plain value: the owner
// locks it.
template <class T>
class ValueFlapDetector {
 public:
  ValueFlapDetector(double threshold, double half_life_us) : detector_(threshold, half_life_us) {}

  FlapUpdate update(Timestamp now, T value) {
    std::optional<T> previous = std::exchange(last_value_, std::move(value));
    if (!previous || *previous == *last_value_) return {false, detector_.penalty()};
    const bool flapped = detector_.record_event(now);
    return {flapped, detector_.penalty()};
  }
  bool flapping() const { return detector_.flapping(); }
  double penalty() const { return detector_.penalty(); }

 private:
  FlapDetector detector_;
  std::optional<T> last_value_;
};

}  // namespace lumerk
