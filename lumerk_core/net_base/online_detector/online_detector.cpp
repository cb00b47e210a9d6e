#include "lumerk_core/net_base/online_detector/online_detector.h"

#include <fmt/format.h>

#include <algorithm>

#include "lumerk_tools/log.h"

namespace lumerk {

namespace {

constexpr std::string_view kOnlineDetectorLog = "net";

void go_offline(OnlineDetectionPerDomain& s, Timestamp now) {
  s.pending_failures.clear();
  s.offline_started_ts = now;
  s.online_state = OnlineState::Offline;
  s.last_transition_ts = now;
}

// Counts a state change; true when it made the state flap.
bool flap_step(OnlineDetectionPerDomain& s, OnlineState state, Timestamp now) {
  const auto old = std::exchange(s.flap_last_value, state);
  if (!old || *old == state) return false;
  return s.flap_detector.record_event(now);
}

}  // namespace

void OnlineDetector::update(RoutingDomain domain, OnlineDetectorReport report) {
  if (domain == RoutingDomain::LocalNetwork) return;
  FramingTypeSet enabled;
  {
    std::lock_guard lock(framing_mutex_);
    enabled = enabled_framing_types_;
  }
  const Timestamp now = raw_timestamp();

  std::optional<OnlineState> transition;
  bool flapping = false;
  double penalty = 0.0;
  {
    std::lock_guard lock(inner_mutex_);
    auto& s = inner_[domain];
    const bool is_reset = std::holds_alternative<OnlineDetectorReport::Reset>(report.kind);
    if (s.online_state == OnlineState::Offline) {
      if (std::holds_alternative<OnlineDetectorReport::Success>(report.kind)) {
        s.recent_offline_intervals.emplace_back(s.offline_started_ts.value_or(now), now);
        const Timestamp cutoff = now > kRecentOfflineWindowUs ? now - kRecentOfflineWindowUs : 0;
        auto keep = std::find_if(s.recent_offline_intervals.begin(), s.recent_offline_intervals.end(),
                                 [&](const auto& p) { return p.second >= cutoff; });
        s.recent_offline_intervals.erase(s.recent_offline_intervals.begin(), keep);
        s.offline_started_ts.reset();
        s.online_state = OnlineState::Online;
        s.last_transition_ts = now;
        transition = OnlineState::Online;
      }
    } else if (std::holds_alternative<OnlineDetectorReport::Success>(report.kind)) {
      s.pending_failures.clear();
    } else if (auto* failure = std::get_if<OnlineDetectorReport::Failure>(&report.kind)) {
      if (failure->timestamp >= s.last_transition_ts) {
        auto& ids = s.pending_failures[failure->framing_type];
        ids.insert(failure->node_ids.begin(), failure->node_ids.end());
        bool all = !enabled.empty();
        for (FramingType ft : {FramingType::Zero, FramingType::One}) {
          if (!enabled.contains(ft)) continue;
          auto it = s.pending_failures.find(ft);
          if (it == s.pending_failures.end() || it->second.size() < kFailuresToGoOffline) all = false;
        }
        if (all) {
          go_offline(s, now);
          transition = OnlineState::Offline;
        }
      }
    } else {
      // AddressesChanged or Reset while online.
      go_offline(s, now);
      transition = OnlineState::Offline;
    }

    if (transition && is_reset) {
      s.flap_detector.reset();
      s.flap_last_value.reset();
    } else if (transition) {
      flapping = flap_step(s, *transition, now);
      penalty = s.flap_detector.penalty();
    }
  }

  if (transition) {
    log::info(kOnlineDetectorLog, std::string(to_string(domain)) + " " +
                                      (*transition == OnlineState::Online ? "online" : "offline") + " detected");
  }
  if (flapping) {
    log::debug(kOnlineDetectorLog,
               fmt::format("DEBUGWARN: {} online state FLAPPING (penalty={:.1f})", to_string(domain), penalty));
  }
}

bool OnlineDetector::is_offline(RoutingDomain domain) const {
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.find(domain);
  return it != inner_.end() && it->second.online_state == OnlineState::Offline;
}

std::optional<Timestamp> OnlineDetector::recent_online_ts(RoutingDomain domain) const {
  if (domain != RoutingDomain::PublicInternet) return std::nullopt;
  const Timestamp now = raw_timestamp();
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.find(domain);
  if (it == inner_.end()) return std::nullopt;
  const auto& s = it->second;
  if (s.online_state == OnlineState::Offline || s.recent_offline_intervals.empty()) return std::nullopt;
  const Timestamp end = s.recent_offline_intervals.back().second;
  if (now > end && now - end > kRecentOfflineWindowUs) return std::nullopt;
  return end;
}

uint64_t OnlineDetector::offline_duration(RoutingDomain domain, Timestamp start, Timestamp end) const {
  if (domain != RoutingDomain::PublicInternet || end <= start) return 0;
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.find(domain);
  if (it == inner_.end()) return 0;
  const auto& s = it->second;
  uint64_t total = 0;
  auto add = [&](Timestamp a, Timestamp b) {
    const Timestamp lo = std::max(a, start);
    const Timestamp hi = std::min(b, end);
    if (hi > lo) total += hi - lo;
  };
  for (const auto& [a, b] : s.recent_offline_intervals) add(a, b);
  if (s.online_state == OnlineState::Offline && s.offline_started_ts) add(*s.offline_started_ts, end);
  return total;
}

void OnlineDetector::set_enabled_framing_types(FramingTypeSet types) {
  std::lock_guard lock(framing_mutex_);
  enabled_framing_types_ = types;
}

std::optional<OnlineDetectionPerDomain> OnlineDetector::domain_state(RoutingDomain domain) const {
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.find(domain);
  if (it == inner_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumerk
