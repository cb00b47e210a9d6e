// Everything this node knows about one open outbound DHT transaction: its
// records with their per-record and per-node state, the background work
// started on its behalf and the safety routes it keeps locked.
//
// Owned by the OutboundTransactionManager and reached only through it,
// under the storage manager's `inner`; handed back to the caller when the
// transaction is dropped. The caller empties the token and route lists
// before letting it go; a state let go with either still holding something
// logs it at ERROR.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_record_state.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// Background work started for a transaction: still running (the stop
// source cancels it; `done` fires once the work has ended or was dropped
// unrun, and none means there is nothing to wait for), finished, or taken
// away.
struct OutboundTransactionBackgroundToken {
  struct Future {
    StopSource stop;
    std::optional<StopToken> done;
  };
  struct Done {};
  struct Gone {};
  std::variant<Future, Done, Gone> value = Done{};

  bool is_future() const { return std::holds_alternative<Future>(value); }
};

class OutboundTransactionState {
 public:
  OutboundTransactionState(std::optional<TransactionRegistry> registry, Timestamp created_ts,
                           OutboundTransactionKind kind);
  // A moved-from state checks nothing when let go.
  OutboundTransactionState(OutboundTransactionState&& other) noexcept;
  OutboundTransactionState& operator=(OutboundTransactionState&& other) noexcept;
  ~OutboundTransactionState();

  // Appends a record state made from `params`; Internal "record info
  // already exists" when the transaction holds the record (nothing
  // changes).
  APIResult<void> add_record(OutboundTransactionRecordParams params);

  // The stage the records agree on, with the unions of their sets; none
  // while no record has a stage. Records that disagree (a stage against
  // none, or two stages) give Failed with every node transaction not at
  // Rollback or Commit to roll back.
  StageConsensus stage_consensus() const;

  // The record state of `key`, or null.
  OutboundTransactionRecordState* record_state(const OpaqueRecordKey& key);
  const OutboundTransactionRecordState* record_state(const OpaqueRecordKey& key) const;

  std::optional<TransactionRegistry> opt_registry;
  Timestamp created_ts = 0;
  OutboundTransactionKind kind = OutboundTransactionKind::Foreground;
  // In the order the records were given; no two share a key.
  std::vector<OutboundTransactionRecordState> record_states;
  std::vector<OutboundTransactionBackgroundToken> background_tokens;
  std::vector<AllocatedRouteRef> route_refs;

 private:
  // The checks of a state let go.
  void check_on_release() const;
  bool moved_from_ = false;
};

}  // namespace lumerk
