// What an inspection of a record's subkeys gives: the subkeys it covers,
// one optional sequence number per subkey and, when asked for and known,
// the record's descriptor; and the one check that assembles it from loose
// parts, whether those come from a local record or from the network.
//
// Plain values; no locks.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

class LumerkComponentRegistry;

// Invariant (made by check_subkey_results, relied on by every reader):
// `seqs` has one entry per subkey of `subkeys`, the n-th entry for the n-th
// smallest subkey; an absent entry is a subkey without a value.
struct InspectResult {
  ValueSubkeyRangeSet subkeys;
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::shared_ptr<const SignedValueDescriptor> opt_descriptor;  // null: none

  // Only the subkeys whose sequence number is present, with the same
  // descriptor.
  InspectResult with_values_only() const;

  friend bool operator==(const InspectResult& a, const InspectResult& b) {
    const bool same_descriptor = a.opt_descriptor == b.opt_descriptor ||
                                 (a.opt_descriptor && b.opt_descriptor && *a.opt_descriptor == *b.opt_descriptor);
    return same_descriptor && a.subkeys == b.subkeys && a.seqs == b.seqs;
  }
};

// Assembles a result for a request of `requested_subkeys`. Refused, each
// with one error line under "stor" naming `operation` (which is used for
// nothing else): a sequence list whose length is not the subkey count
// (Internal "list length mismatch"), then subkeys outside the request
// (Internal "invalid subkeys returned"). The registry only gives the log
// key.
APIResult<InspectResult> check_subkey_results(const LumerkComponentRegistry& registry,
                                              ValueSubkeyRangeSet requested_subkeys, std::string_view operation,
                                              ValueSubkeyRangeSet subkeys, std::vector<std::optional<ValueSeqNum>> seqs,
                                              std::shared_ptr<const SignedValueDescriptor> opt_descriptor);

}  // namespace lumerk
