// What the outbound transaction manager prepares for the exchanges of a
// transaction and what the begin fanout hands back: the parameters of one
// record's TransactBegin fanout, of one record's TransactCommand exchange,
// and the outcome of one record's fanout.
//
// Built under the storage manager's `inner` and never changed after; the
// exchanges share them by reference once the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/rpc_coders/operations/question_records.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/node_transaction.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_record_state.h"

namespace lumerk {

// The command a TransactCommand carries: the question's own enumeration.
using TransactCommandKind = TransactCommand;

// One record's TransactBegin fanout.
struct OutboundTransactBeginParams {
  OutboundTransactionHandle transaction_handle;
  OutboundTransactionRecordParams record_params;
};
using SharedOutboundTransactBeginParams = std::shared_ptr<const OutboundTransactBeginParams>;

// One record's TransactCommand exchange.
struct OutboundTransactCommandParams {
  // The node transactions the command goes to.
  std::vector<CommandNodeTransaction> node_transactions;
  std::optional<std::vector<std::optional<ValueSeqNum>>> opt_seqs;
  std::optional<uint32_t> opt_subkey;
  SafetySelection safety_selection;
  OpaqueRecordKey record_key;
  SharedSignedValue opt_value;  // null: none
  // How many node answers the exchange needs, and how many count before any
  // node answers.
  uint64_t required_consensus_count = 0;
  uint64_t initial_consensus_count = 0;
  TransactCommandKind command = TransactCommandKind::End;
};
using SharedOutboundTransactCommandParams = std::shared_ptr<const OutboundTransactCommandParams>;

// What one record's TransactCommand exchange gives back: the parameters it
// ran with and one answer per node transaction commanded, nearest node to
// the record first (Skipped for a node that gave no usable answer).
struct OutboundTransactCommandResult {
  SharedOutboundTransactCommandParams params;
  std::vector<OutboundTransactCommandPerNodeResult> per_node_results;
};

// What one record's begin fanout gives back.
struct OutboundTransactBeginResult {
  SharedOutboundTransactBeginParams params;
  FanoutResult fanout_result;
  // The newest sequence number the nodes reported, per subkey.
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  // The allocated routes the fanout's questions used; the transaction keeps
  // them.
  std::vector<AllocatedRouteRef> route_refs;
};

}  // namespace lumerk
