#include "lumerk_core/storage_manager/record_report.h"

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

}  // namespace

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
