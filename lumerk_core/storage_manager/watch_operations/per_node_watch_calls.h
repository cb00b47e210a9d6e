// The per-node exchanges of a renew and of a cancel: one WatchValue
// question, directly to a node that holds one of our per-node watches,
// under the id the node gave it. A renew asks with the watch's parameters
// (the node extends or refuses), a cancel with a count of zero.
//
// The answer reaches these calls only after the question sender checked
// it (watch id against the question, peers no farther from the record
// than the node): an answer that fails those checks is ParseError
// "Invalid message" with the check's text. The peers of a good answer are
// not used. Neither call takes a lock.
#pragma once

#include <cstdint>
#include <optional>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// Asks `watch_node` to carry on the watch `watch_id` with `params`, signed
// by the parameters' watcher or else the anonymous key pair of the
// record's kind. The outcome for that node: extended (one accepted entry
// with the id, the new end and the reply route), or refused or granted no
// time (the node rejected). A count of 0 is Internal "cancel should be
// done with outbound_watch_value_cancel", nothing sent; a failed exchange
// is its API error.
Awaitable<APIResult<OutboundWatchValueResult>> outbound_watch_value_change(LumerkComponentRegistry registry,
                                                                           OpaqueRecordKey record_key,
                                                                           OutboundWatchParameters params,
                                                                           NodeRef watch_node, uint64_t watch_id);

// Asks `watch_node` to drop the watch `watch_id`, signed by `watcher` or
// else the anonymous key pair of the record's kind: true when it did,
// false when it did not know the watch; a failed exchange is its API
// error.
Awaitable<APIResult<bool>> outbound_watch_value_cancel(LumerkComponentRegistry registry, OpaqueRecordKey record_key,
                                                       SafetySelection safety_selection, std::optional<KeyPair> watcher,
                                                       NodeRef watch_node, uint64_t watch_id);

}  // namespace lumerk
