// What a record inspection reports over a set of subkeys of one record:
// which of them still carry a local write the network has not accepted,
// and per subkey the sequence number stored locally and the newest one the
// network reported; the scope that says how far an inspection goes; and
// check_inspect_result, the one constructor every producer of a report
// goes through.
//
// Plain values; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

// How far an inspection goes: the local store only, the network as a get
// or as a set would ask it, or the network seeded with the local numbers
// (for a set, each advanced to the next one to write).
enum class InspectScope : uint8_t { Local = 0, FreshGet = 1, FreshSet = 2, SeededGet = 3, SeededSet = 4 };

// Invariants (made by check_inspect_result): `subkeys` holds 1 to 1024
// subkeys and is not the full set; both lists hold one entry per subkey of
// `subkeys`, the n-th for the n-th smallest; `offline_subkeys` is a subset
// of `subkeys`.
struct RecordReport {
  ValueSubkeyRangeSet subkeys;
  ValueSubkeyRangeSet offline_subkeys;
  std::vector<std::optional<ValueSeqNum>> local_seqs;
  std::vector<std::optional<ValueSeqNum>> network_seqs;

  // The subkeys the network holds a newer value of than this node: a
  // network number that is there while the local one is not, or that is
  // greater. Walks `subkeys` in ascending order beside both lists and stops
  // where the shortest of the three ends.
  ValueSubkeyRangeSet changed_subkeys() const;
  // The local sequence number of `subkey`: nothing when the subkey is not
  // covered by the report or has no local value.
  std::optional<ValueSeqNum> local_seq(uint32_t subkey) const;

  friend bool operator==(const RecordReport&, const RecordReport&) = default;
};

// The report of exactly these parts, or InvalidArgument, checked in this
// order: "subkeys range should be exact" (the full set), "subkeys range
// should not be empty", "subkeys range is too large" (over 1024; each
// argument "subkeys" with the set's ranges), "local seqs list does not
// match subkey length" ("local_seqs", its length), "network seqs list does
// not match subkey length" ("network_seqs", its length), "offline subkeys
// is not a subset of the whole subkey set" ("offline_subkeys", its
// ranges).
APIResult<RecordReport> check_inspect_result(ValueSubkeyRangeSet subkeys, ValueSubkeyRangeSet offline_subkeys,
                                             std::vector<std::optional<ValueSeqNum>> local_seqs,
                                             std::vector<std::optional<ValueSeqNum>> network_seqs);

}  // namespace lumerk
