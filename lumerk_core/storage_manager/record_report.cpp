#include "lumerk_core/storage_manager/record_report.h"

#include <algorithm>
#include <string>

namespace lumerk {

namespace {

constexpr uint64_t kMaxReportSubkeys = 1024;

// "0..=3, 7..=7": the ranges in ascending order.
std::string ranges_text(const ValueSubkeyRangeSet& set) {
  std::string out;
  for (const auto& [first, last] : set.ranges()) {
    if (!out.empty()) out += ", ";
    out += std::to_string(first) + "..=" + std::to_string(last);
  }
  return out;
}

// Whether `inner` holds a subkey `outer` does not; stops at the first.
bool has_subkey_outside(const ValueSubkeyRangeSet& inner, const ValueSubkeyRangeSet& outer) {
  for (const auto& [first, last] : inner.ranges()) {
    ValueSubkeyRangeSet one;
    one.insert(first, last);
    if (!one.difference(outer).empty()) return true;
  }
  return false;
}

// Calls `f(subkey, position)` for the subkeys of `report` in ascending
// order while both sequence lists have an entry at that position; stops
// early when `f` answers false.
template <class F>
void walk_report(const RecordReport& report, F&& f) {
  const std::size_t count = std::min(report.local_seqs.size(), report.network_seqs.size());
  std::size_t position = 0;
  for (const auto& [first, last] : report.subkeys.ranges()) {
    for (uint64_t subkey = first; subkey <= last; ++subkey, ++position) {
      if (position >= count) return;
      if (!f(static_cast<uint32_t>(subkey), position)) return;
    }
  }
}

}  // namespace

ValueSubkeyRangeSet RecordReport::changed_subkeys() const {
  ValueSubkeyRangeSet changed;
  walk_report(*this, [&](uint32_t subkey, std::size_t position) {
    const std::optional<ValueSeqNum>& network = network_seqs[position];
    const std::optional<ValueSeqNum>& local = local_seqs[position];
    if (network && (!local || *network > *local)) changed.insert(subkey, subkey);
    return true;
  });
  return changed;
}

std::optional<ValueSeqNum> RecordReport::local_seq(uint32_t subkey) const {
  std::optional<ValueSeqNum> found;
  walk_report(*this, [&](uint32_t at, std::size_t position) {
    if (at < subkey) return true;
    if (at == subkey) found = local_seqs[position];
    return false;
  });
  return found;
}

APIResult<RecordReport> check_inspect_result(ValueSubkeyRangeSet subkeys, ValueSubkeyRangeSet offline_subkeys,
                                             std::vector<std::optional<ValueSeqNum>> local_seqs,
                                             std::vector<std::optional<ValueSeqNum>> network_seqs) {
  if (subkeys.is_full())
    return err(LumerkAPIError::invalid_argument("subkeys range should be exact", "subkeys", ranges_text(subkeys)));
  if (subkeys.empty())
    return err(LumerkAPIError::invalid_argument("subkeys range should not be empty", "subkeys", ranges_text(subkeys)));
  const uint64_t count = subkeys.len();
  if (count > kMaxReportSubkeys)
    return err(LumerkAPIError::invalid_argument("subkeys range is too large", "subkeys", ranges_text(subkeys)));
  if (local_seqs.size() != count)
    return err(LumerkAPIError::invalid_argument("local seqs list does not match subkey length", "local_seqs",
                                                local_seqs.size()));
  if (network_seqs.size() != count)
    return err(LumerkAPIError::invalid_argument("network seqs list does not match subkey length", "network_seqs",
                                                network_seqs.size()));
  if (offline_subkeys.len() > count || has_subkey_outside(offline_subkeys, subkeys))
    return err(LumerkAPIError::invalid_argument("offline subkeys is not a subset of the whole subkey set",
                                                "offline_subkeys", ranges_text(offline_subkeys)));
  return RecordReport{std::move(subkeys), std::move(offline_subkeys), std::move(local_seqs), std::move(network_seqs)};
}

}  // namespace lumerk
