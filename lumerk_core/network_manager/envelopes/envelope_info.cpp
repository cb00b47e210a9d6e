#include "lumerk_core/network_manager/envelopes/envelope_info.h"

#include <limits>

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

using i128 = __int128;

Timestamp clamp_u64(i128 v) {
  if (v < 0) return 0;
  if (v > static_cast<i128>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<Timestamp>(v);
}

std::string ts(Timestamp t) { return std::to_string(t); }

}  // namespace

std::string TimestampRecord::debug_text() const {
  const Timestamp offset = remote >= local ? remote - local : local - remote;
  return "TimestampRecord { local: " + ts(local) + ", remote: " + ts(remote) + ", __offset: \"" + ts(offset) +
         "\", __is_behind: " + (remote < local ? "true" : "false") + " }";
}

std::string EnvelopeInfoError::debug_text() const {
  struct Visit {
    std::string operator()(const EnvelopeTooFarBehind& e) const {
      return "TooFarBehind { local_timestamp: " + ts(e.local_timestamp) +
             ", remote_timestamp: " + ts(e.remote_timestamp) +
             ", adjusted_remote_timestamp: " + ts(e.adjusted_remote_timestamp) +
             ", timestamp_offset: " + e.timestamp_offset.debug_text() + " }";
    }
    std::string operator()(const EnvelopeTooFarAhead& e) const {
      return "TooFarAhead { local_timestamp: " + ts(e.local_timestamp) +
             ", remote_timestamp: " + ts(e.remote_timestamp) +
             ", adjusted_remote_timestamp: " + ts(e.adjusted_remote_timestamp) +
             ", timestamp_offset: " + e.timestamp_offset.debug_text() + " }";
    }
    std::string operator()(const EnvelopeDuplicate& e) const {
      return "Duplicate { local_timestamp: " + ts(e.local_timestamp) +
             ", last_local_timestamp: " + ts(e.last_local_timestamp) + ", remote_timestamp: " + ts(e.remote_timestamp) +
             ", adjusted_remote_timestamp: " + ts(e.adjusted_remote_timestamp) +
             ", timestamp_offset: " + e.timestamp_offset.debug_text() + " }";
    }
  };
  return std::visit(Visit{}, v);
}

std::string EnvelopeInfo::debug_text() const {
  std::string s = "offset: " + timestamp_offset.debug_text() + " log(len=" + std::to_string(log.size()) + ")";
  if (!log.empty())
    s += ": " + ts(log.front().first) + "->" + ts(log.front().second) + " ... " + ts(log.back().first) + "->" +
         ts(log.back().second);
  return s;
}

const EnvelopeInfo* EnvelopeInfoTable::find(const NodeId& sender) const {
  auto it = by_node_.find(sender);
  return it == by_node_.end() ? nullptr : &it->second->second;
}

Result<void, EnvelopeInfoError> EnvelopeInfoTable::record(const NodeId& sender, Timestamp local, Timestamp remote) {
  auto found = by_node_.find(sender);
  if (found == by_node_.end()) {
    lru_.emplace_front(sender, EnvelopeInfo{});
    EnvelopeInfo& info = lru_.front().second;
    info.timestamp_offset = {local, remote};
    info.log.emplace_back(remote, local);
    info.index.emplace(remote, std::prev(info.log.end()));
    info.offset_sum = static_cast<i128>(remote) - static_cast<i128>(local);
    by_node_.emplace(sender, lru_.begin());
    if (lru_.size() > capacity_) {
      by_node_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return {};
  }

  lru_.splice(lru_.begin(), lru_, found->second);
  EnvelopeInfo& info = found->second->second;

  const i128 offset = static_cast<i128>(info.timestamp_offset.remote) - static_cast<i128>(info.timestamp_offset.local);
  const Timestamp adjusted = clamp_u64(static_cast<i128>(remote) - offset);

  if (auto dup = info.index.find(remote); dup != info.index.end())
    return err(
        EnvelopeInfoError{EnvelopeDuplicate{local, dup->second->second, remote, adjusted, info.timestamp_offset}});

  info.log.emplace_back(remote, local);
  info.index.emplace(remote, std::prev(info.log.end()));
  info.offset_sum += static_cast<i128>(remote) - static_cast<i128>(local);

  const TimestampDuration window = limits_.max_timestamp_behind.value_or(kDefaultEnvelopeWindow);
  const Timestamp cutoff = local > window ? local - window : 0;
  while (info.log.size() > kEnvelopeTimestampLogSize || info.log.front().second < cutoff) {
    if (info.log.size() == 1) raise_fatal("the newest log entry should never leave the log");
    const auto [r, l] = info.log.front();
    if (l < cutoff && (!info.aged_out || r > info.aged_out->first)) info.aged_out = std::pair{r, l};
    info.offset_sum -= static_cast<i128>(r) - static_cast<i128>(l);
    info.index.erase(r);
    info.log.pop_front();
  }

  const i128 average = info.offset_sum / static_cast<i128>(info.log.size());
  info.timestamp_offset = {local, clamp_u64(static_cast<i128>(local) + average)};

  const auto behind = limits_.max_timestamp_behind.value_or(0);
  const auto ahead = limits_.max_timestamp_ahead.value_or(0);
  const bool copy_of_aged_out = info.aged_out && remote <= info.aged_out->first &&
                                local - info.aged_out->second <= 2 * window;
  if (behind != 0 && ((adjusted < local && local - adjusted > behind) || copy_of_aged_out))
    return err(EnvelopeInfoError{EnvelopeTooFarBehind{local, remote, adjusted, info.timestamp_offset}});
  if (ahead != 0 && adjusted > local && adjusted - local > ahead)
    return err(EnvelopeInfoError{EnvelopeTooFarAhead{local, remote, adjusted, info.timestamp_offset}});
  return {};
}

}  // namespace lumerk
