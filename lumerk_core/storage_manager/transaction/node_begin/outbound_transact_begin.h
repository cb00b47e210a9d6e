// Opening one record's transaction on the network: one TransactBegin
// fanout over the nodes closest to the record, seeded with the nodes the
// local store knows to hold it (`outbound_transact_begin`). Its per-node
// calls (transact_begin_call.h) register every accepting node's
// transaction while it runs; what it returns is recorded by the outbound
// transaction manager's `record_transact_begin_results`.
//
// Lock order: the driver holds no lock while the fanout runs; the storage
// manager's `inner` only briefly to reach the local store before it, and
// `OutboundTransactBeginContext::mutex` alone after it. The calls take the
// context's mutex before the descriptor cache's, never with `inner`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transact_params.h"
#include "lumerk_core/storage_manager/transaction/node_begin/transact_begin_call.h"

namespace lumerk {

class StorageManager;

// How many consensus nodes end a begin fanout at once: n + ceil(n / 2)
// (1 -> 2, 2 -> 3, 3 -> 5, 4 -> 6, 5 -> 8).
std::size_t transact_begin_done_threshold(std::size_t required);

// The fanout's done check for `required` consensus nodes: go on while
// Incomplete; stop at once on Timeout or Exhausted, or on Consensus with at
// least the threshold's nodes; on Consensus with fewer, let the lanes in a
// call finish (their answers may add consensus nodes).
FanoutVerdict transact_begin_check_done(const FanoutResult& result, std::size_t required);

// The time a routed begin question may take beyond the RPC time-out: for a
// Safe selection of h hops max(2h - 4, 0) x 500,000 microseconds,
// saturating; nothing for Unsafe.
uint64_t transact_begin_route_allowance_us(const SafetySelection& safety_selection);

// The fanout's consensus wait: three times the begin time of the n-th
// fastest consensus node with a recorded time (nodes without one skipped,
// 0 when none has one), capped at the RPC time-out.
FanoutDoneGrace transact_begin_consensus_wait(std::shared_ptr<OutboundTransactBeginContext> context,
                                              std::size_t required, CryptoKind kind);

// The fanout for `params`' record, with the internal DHT and RPC settings
// read at its start: NotInitialized without a local record store or while
// the storage manager is not started, and a record store's read error, both
// before any node is asked; a fanout that fails (a call's RPCError) or is
// cancelled (Generic "fanout cancelled") as its API error. A fanout ended
// by Timeout or Exhausted is a result like Consensus; the recording judges
// it. Without a descriptor at its end (the local copy gone and no node
// returned one): Internal "missing descriptor after begin fanout".
// `question` replaces the RPC processor's in tests.
Awaitable<APIResult<OutboundTransactBeginResult>> outbound_transact_begin(
    std::shared_ptr<const StorageManager> storage_manager, SharedOutboundTransactBeginParams params,
    TransactBeginQuestion question = {});

}  // namespace lumerk
