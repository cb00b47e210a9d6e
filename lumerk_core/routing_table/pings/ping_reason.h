// Why a peer needs a ping in a routing domain: the one place of the
// liveness policy (which peers, how often, on which flows).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

enum class PingReason : uint8_t { NodeStatusNone = 0, HasNotSeenOurNodeInfo = 1, Reachability = 2 };

// The reason, and for Reachability the orderings to ping on.
using PingReasonOrderings = std::pair<PingReason, SequenceOrderingSet>;

// The group key (and priority) of a reason: 25 × code + 50.
constexpr uint64_t ping_reason_group(PingReason reason) { return 25 * static_cast<uint64_t>(reason) + 50; }

// "[Unordered, Ordered]", "[]" when empty.
std::string sequence_ordering_set_text(SequenceOrderingSet orderings);

// The orderings on which the entry, as snapshotted at `now`, needs a
// reachability ping: of those its peer info in `domain` supports under
// `filter`, those without statistics, and those whose last question is due
// by the entry's state (Unreliable: every 5 s; Reliable: left alone for the
// first 65 s of steady answers, then at doubling intervals, never more than
// 120 s apart).
SequenceOrderingSet reachable_orderings_needing_ping(const BucketEntrySnapshot& entry, Timestamp now,
                                                     RoutingDomain domain, const DialInfoFilter& filter);

// One entry that needs a ping, with its reason.
struct EntryPingReason {
  const BucketEntrySnapshot* entry;
  PingReasonOrderings reason;
};

// The entries sorted latest seen first (never seen last) and grouped by
// their reasons' keys; a reachability reason gives a reference limited to
// UDP for Unordered and one limited to TCP and WS for Ordered (in that
// order), another reason one of every protocol; each reference admits
// `domain` only and both address types.
std::map<uint64_t, std::vector<FilteredNodeRef>> group_nodes_needing_ping(RoutingDomain domain,
                                                                          std::vector<EntryPingReason> needing);

}  // namespace lumerk
