// The search for a node by its id: the routing table first, and when it
// holds no entry that can be sent to, a fanout over the public-internet
// peers closest to the id, each asked for its peers closest to the id
// (which are registered and become candidates in turn), until the node is
// in the table, live and with dial info, or the time runs out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lumerk_core/rpc_processor/fanout/fanout_call.h"

namespace lumerk {

struct NodeSearchSettings {
  // Routing-table nodes closest to the id that seed the search.
  uint64_t seed_count = 20;
  // Candidates asked at once.
  uint64_t lane_count = 5;
  uint64_t timeout_us = 10'000'000;

  // max_find_node_count, resolve_node_fanout and resolve_node_timeout_ms
  // of the internal configuration.
  static NodeSearchSettings from_config();
};

// An entry a message can go to now: at least Initial, with dial info of its
// own or of its relay.
bool node_search_usable(const NodeRef& node);

// The first look and, when it gives nothing usable, the search with
// `call_routine` asking each candidate. `stop_token` is the owner's (none:
// it is shutting down, Ignore "shutting down" unless the first look
// answers). At the deadline the first look's entry, usable or not, or
// nothing.
Awaitable<RPCResult<std::optional<NodeRef>>> search_node(std::shared_ptr<const RoutingTable> routing_table,
                                                         NodeId node_id, FanoutCallRoutine call_routine,
                                                         std::optional<StopToken> stop_token,
                                                         NodeSearchSettings settings);

}  // namespace lumerk
