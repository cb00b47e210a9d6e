// The decision of a transaction set's rehydration for one member: which
// subkeys get their local value written through the transaction, and
// whether the network holds something newer than this node (then the
// whole set is left alone). Pure: the node count of an equal sequence
// number is asked of the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

struct MemberSubkeyPlan {
  // Ascending.
  std::vector<uint32_t> push;
  bool network_newer = false;

  friend bool operator==(const MemberSubkeyPlan&, const MemberSubkeyPlan&) = default;
};

// How many of the member's node transactions reported, at the begin, a
// sequence number of at least `seq` for `subkey`.
using SubkeyNodeCount = std::function<APIResult<uint64_t>(uint32_t subkey, ValueSeqNum seq)>;

// Walks every subkey of `subkeys` in ascending order with its local and
// network sequence numbers (the lists' i-th entries, compared unsigned):
// none on either side, nothing; only a local one, or a local one newer
// than the network's, push; a network one without a local one, or newer
// than the local one, network newer; equal ones, push when fewer than
// `consensus_count` nodes hold it (`node_count` asked only then). A newer
// subkey does not end the walk. The node count's error is returned as it
// is; Internal "member inspection lists do not match its subkeys" when a
// list is shorter than the subkeys.
APIResult<MemberSubkeyPlan> plan_member_subkeys(const ValueSubkeyRangeSet& subkeys,
                                                const std::vector<std::optional<ValueSeqNum>>& local_seqs,
                                                const std::vector<std::optional<ValueSeqNum>>& network_seqs,
                                                uint64_t consensus_count, const SubkeyNodeCount& node_count);

}  // namespace lumerk
