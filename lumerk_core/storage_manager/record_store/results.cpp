#include "lumerk_core/storage_manager/record_store/results.h"

#include <string>
#include <utility>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

constexpr std::string_view kResultsFacility = "stor";

}  // namespace

InspectResult InspectResult::with_values_only() const {
  InspectResult out;
  out.opt_descriptor = opt_descriptor;
  std::size_t n = 0;
  for (const auto& [first, last] : subkeys.ranges()) {
    for (uint64_t subkey = first; subkey <= last && n < seqs.size(); ++subkey, ++n) {
      if (!seqs[n]) continue;
      out.seqs.push_back(*seqs[n]);
      out.subkeys.insert(static_cast<uint32_t>(subkey), static_cast<uint32_t>(subkey));
    }
  }
  return out;
}

APIResult<InspectResult> check_subkey_results(const LumerkComponentRegistry& registry,
                                              ValueSubkeyRangeSet requested_subkeys, std::string_view operation,
                                              ValueSubkeyRangeSet subkeys, std::vector<std::optional<ValueSeqNum>> seqs,
                                              std::shared_ptr<const SignedValueDescriptor> opt_descriptor) {
  if (subkeys.len() != seqs.size()) {
    core_log(log::Level::Error, kResultsFacility, registry.log_key(),
             std::string(operation) + ": mismatch between subkeys returned and sequence number list returned: " +
                 std::to_string(subkeys.len()) + "!=" + std::to_string(seqs.size()));
    return err(LumerkAPIError::internal("list length mismatch"));
  }
  // The count alone refuses most oversized answers without walking them.
  if (subkeys.len() > requested_subkeys.len() || !subkeys.difference(requested_subkeys).empty()) {
    core_log(log::Level::Error, kResultsFacility, registry.log_key(),
             std::string(operation) + ": more subkeys returned than requested: " + subkeys.debug_text() +
                 " not a subset of " + requested_subkeys.debug_text());
    return err(LumerkAPIError::internal("invalid subkeys returned"));
  }
  return InspectResult{std::move(subkeys), std::move(seqs), std::move(opt_descriptor)};
}

}  // namespace lumerk
