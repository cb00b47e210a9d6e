// Whether the node is online in the public internet, judged from what other
// parts report: answers that arrive (Success), exchanges with distinct nodes
// that fail (Failure), changes of the routable addresses (AddressesChanged)
// and the stop of the network (Reset). Only PublicInternet is tracked;
// reports for LocalNetwork are dropped. A flap detector warns when the
// state changes too often.
//
// Timestamps are wall-clock microseconds (raw_timestamp), the clock of the
// failure reports and of the periods that offline_duration is asked about.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/online_detector/flap_detector.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The two framing types a failure report carries (its reporter's choice:
// One when its flag is clear, Zero when it is set); both count alike.
enum class FramingType : uint8_t { Zero = 0, One = 1 };
using FramingTypeSet = EnumSet<FramingType, 0x03>;

enum class OnlineState : uint8_t { Online, Offline };

struct OnlineDetectorReport {
  struct Success {};
  struct Failure {
    std::vector<NodeId> node_ids;
    // When the failed exchange happened.
    Timestamp timestamp = 0;
    FramingType framing_type = FramingType::One;
  };
  struct AddressesChanged {};
  struct Reset {};

  std::variant<Success, Failure, AddressesChanged, Reset> kind;

  static OnlineDetectorReport success() { return {Success{}}; }
  static OnlineDetectorReport failure(std::vector<NodeId> ids, Timestamp ts, FramingType ft) {
    return {Failure{std::move(ids), ts, ft}};
  }
  static OnlineDetectorReport addresses_changed() { return {AddressesChanged{}}; }
  static OnlineDetectorReport reset() { return {Reset{}}; }
};

struct OnlineDetectionPerDomain {
  // Distinct nodes whose exchanges failed since the last success or
  // transition, per framing type.
  std::map<FramingType, std::set<NodeId>> pending_failures;
  Timestamp last_transition_ts = 0;
  OnlineState online_state = OnlineState::Online;
  FlapDetector flap_detector;
  // The state entered at the last counted change.
  std::optional<OnlineState> flap_last_value;
  // Present exactly while Offline.
  std::optional<Timestamp> offline_started_ts;
  // Ended offline periods (start, end), oldest first, kept while their end
  // is at most 120 s older than the latest return to online.
  std::vector<std::pair<Timestamp, Timestamp>> recent_offline_intervals;
};

class OnlineDetector {
 public:
  static constexpr std::size_t kFailuresToGoOffline = 4;
  static constexpr uint64_t kRecentOfflineWindowUs = 120'000'000;

  explicit OnlineDetector(ComponentDirectoryHandle registry) : registry_(std::move(registry)) {}
  OnlineDetector(const OnlineDetector&) = delete;
  OnlineDetector& operator=(const OnlineDetector&) = delete;

  // Applies one report; cannot fail.
  void update(RoutingDomain domain, OnlineDetectorReport report);
  // True when the domain has an entry and it is Offline.
  bool is_offline(RoutingDomain domain) const;
  // PublicInternet only: the end of the newest ended offline period, while
  // online and when it ended at most 120 s ago; else none.
  std::optional<Timestamp> recent_online_ts(RoutingDomain domain) const;
  // Microseconds of offline time within [start, end] (PublicInternet only).
  uint64_t offline_duration(RoutingDomain domain, Timestamp start, Timestamp end) const;
  void set_enabled_framing_types(FramingTypeSet types);

  // A copy of the domain's state, for inspection.
  std::optional<OnlineDetectionPerDomain> domain_state(RoutingDomain domain) const;

 private:
  ComponentDirectoryHandle registry_;
  mutable std::mutex inner_mutex_;
  std::map<RoutingDomain, OnlineDetectionPerDomain> inner_;
  mutable std::mutex framing_mutex_;
  FramingTypeSet enabled_framing_types_;
};

}  // namespace lumerk
