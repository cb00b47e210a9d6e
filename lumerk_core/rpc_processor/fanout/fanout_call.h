// What one node's call of a fanout search gives the search: the peers the
// node returned and how the search's lane is to mark the node.
#pragma once

#include <cstdint>
#include <vector>

#include "lumerk_core/rpc_processor/coders/operations/answer_records.h"
#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/rpc_processor/coders/rpc_error.h"
#include "lumerk_core/rpc_processor/destination.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// The lane marks the node timed out, disqualified, rejected, stale or
// accepted; the two values past Accepted are accepted variants of the
// value searches.
enum class FanoutCallDisposition : uint8_t {
  Timeout = 0,
  Disqualified = 1,
  Rejected = 2,
  Stale = 3,
  Accepted = 4,
  AcceptedNewerValue = 5,
  AcceptedOlderValue = 6,
};

struct FanoutCallOutput {
  PeerList peers;
  FanoutCallDisposition disposition = FanoutCallDisposition::Timeout;
};

// The output of one find-node call of a node search: an error stays the
// error, a time-out gives no peers timed out, every other network result
// no peers rejected, a value its peers accepted.
RPCResult<FanoutCallOutput> find_node_fanout_output(RPCNetworkResult<PeerList> result);

// One node's call of a node search: a find node to the node in the
// search's routing domain alone (every protocol and address type,
// PreferUnordered) under the search's safety selection, asking no
// capabilities, mapped as above. The processor comes from the registry.
Awaitable<RPCResult<FanoutCallOutput>> find_node_future(ComponentDirectoryHandle registry, NodeRef node,
                                                        RoutingDomain routing_domain, HashCoordinate node_id,
                                                        SafetySelection safety_selection);

// Whether every peer's node info lists every capability asked for; true
// with none asked for or no peers.
bool peers_meet_capabilities(const PeerList& peers, const std::vector<Capability>& capabilities);

}  // namespace lumerk
