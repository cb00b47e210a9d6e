// The routing table's node searches: find node questions to chosen peers
// for the peers near a node id, with every peer of an answer registered in
// the routing table. The close-to searches ask one node; the wide search
// cuts the key space around the own node id into segments, asks the best
// known entry near the middle of each for its own neighbourhood, all at
// once, and returns the union of the new peers found.
//
// The searches ask through the RPC processor's find node question, which
// they reach through `FindNodeAsk`: in a running core the processor of the
// component registry (NodeSearches::of_registry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/routing_table/node_refs/live_node_ids.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// One find node question to `destination` for the peers closest to the
// coordinate that offer every capability: the answer's peers, or the
// question's network outcome or error.
using FindNodeAsk = std::function<Awaitable<RPCNetworkResult<PeerList>>(
    Destination destination, HashCoordinate coordinate, std::vector<Capability> capabilities)>;

using FindNodesResult = Result<NetworkResult<std::vector<NodeRef>>, ErrorReport>;

inline constexpr uint8_t kDefaultWideSearchSegments = 16;

// The points the wide search aims at with `segment_count` segments (absent:
// 16): the own id with byte 0 XORed with half a step, one and a half
// steps, ..., a step being 256 / segments. "segments must be between 2 and
// 64" outside 2..64.
Result<std::vector<HashCoordinate>, ErrorReport> wide_search_targets(const NodeId& own_node_id,
                                                                     std::optional<uint8_t> segment_count);

class NodeSearches {
 public:
  NodeSearches(std::shared_ptr<const RoutingTable> table, FindNodeAsk ask);
  // The searches of a running core: its routing table, and its RPC
  // processor's find node question, both from the registry (an absent one
  // is a broken invariant).
  static NodeSearches of_registry(ComponentDirectoryHandle registry);

  // Asks `node_ref` (directly, unsafe, with its own filter and sequencing)
  // for the peers closest to `node_id` and registers the answer's peers;
  // the value holds a reference to each registered one, in answer order.
  // A network outcome other than a value passes through; a failed question
  // is the error.
  Awaitable<FindNodesResult> find_nodes_close_to_node_id(FilteredNodeRef node_ref, NodeId node_id,
                                                         std::vector<Capability> capabilities) const;
  // The same for the own node id of `kind`, keeping only the peers with no
  // id in `live_node_ids` and not punished.
  Awaitable<FindNodesResult> find_nodes_close_to_self(CryptoKind kind, FilteredNodeRef node_ref,
                                                      std::vector<Capability> capabilities,
                                                      SharedLiveNodeIds live_node_ids) const;
  // The same for the asked node's own node id of `kind`, unfiltered; "no
  // target node ids for this crypto kind" when it has none.
  Awaitable<FindNodesResult> find_nodes_close_to_node_ref(CryptoKind kind, FilteredNodeRef node_ref,
                                                          std::vector<Capability> capabilities) const;
  // The wide search over `segment_count` segments (absent: 16) in
  // `domain`: one question per distinct chosen entry, all in flight
  // together; a failed question is logged and adds nothing. Every peer
  // found at most once, none with an id in `live_node_ids` or punished; in
  // no particular order. Dropping it drops the questions in flight; peers
  // registered by finished ones stay in the table.
  Awaitable<Result<std::vector<NodeRef>, ErrorReport>> find_new_nodes_wide(
      CryptoKind kind, RoutingDomain domain, std::vector<Capability> capabilities, SharedLiveNodeIds live_node_ids,
      std::optional<uint8_t> segment_count = std::nullopt) const;

 private:
  std::shared_ptr<const RoutingTable> table_;
  FindNodeAsk ask_;
};

}  // namespace lumerk
