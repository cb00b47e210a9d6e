// How the network manager decides the way to a node: resolution of a
// target into a `NodeContactMethodResult` (punishment, routing domain, both
// sides' peer infos, the routing domain's candidate list, cached), the
// choice among candidates by their last failures, and the recording of each
// send's outcome in the per-kind statistics and on the target's entry.
//
// Locks, in their order: the owner's mutex guarding the cache (the network
// manager's inner mutex), then a routing-table entry's read lock. The mutex
// is held only for look-ups, insertions, evictions and counting; on a hit
// the choice (which reads the entry's failure map) runs under it. An
// entry's write lock is taken only after the mutex is released, and the
// routing table is asked for a domain's list without it. Nothing here
// awaits.
#pragma once

#include <mutex>
#include <vector>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_core/routing_table/contact_method_request.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/network_manager/contact_method/node_contact_method_cache.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// The cache as its owner keeps it: behind the owner's mutex.
struct GuardedContactMethodCache {
  std::mutex& mutex;
  NodeContactMethodCache& cache;
};

// How to reach the target from here, with our own current and published
// peer infos and the domain's candidate list as `table` answers them. That
// it cannot be reached is an answer (Punished, NoRoutingDomain, NoPeerInfo,
// NoContactMethod); the only error is that of the choice. An empty
// candidate list is not cached.
Result<NodeContactMethodResult, ErrorReport> get_node_contact_method(GuardedContactMethodCache cache,
                                                                     const RoutingTable& table,
                                                                     const AddressFilter& address_filter,
                                                                     ContactMethodTarget target);

// The candidate whose last failure on the target is the oldest (never
// failed counts as time 0); ties go to the earlier in the list. An empty
// list is an error. The list is read where it is (a cached one is not
// copied); only the chosen one is.
Result<ContactMethod, ErrorReport> choose_contact_method(const ContactMethodTarget& target,
                                                         const std::vector<ContactMethod>& candidates);

// One send's outcome under `result`: counted under its kind, and for a
// resolved contact method stamped on (failure) or cleared from (success)
// the target's failure map.
void record_contact_method_result(GuardedContactMethodCache cache, ContactMethodTarget target,
                                  const NodeContactMethodResult& result, bool success);

}  // namespace lumerk
