// Asking the network for the current value of one subkey of a record: one
// GetValue fanout over the nodes closest to the record, seeded with the
// nodes the local store knows to hold it and with the value and descriptor
// the caller already has (`outbound_get_value`).
//
// Nothing is written to a record store here; the caller records the
// answering nodes and keeps a newer value. Lock order: the driver holds no
// lock of the storage manager while the fanout runs (its inner mutex only
// briefly, to find the seed nodes); `GetFanoutState::mutex` is taken after
// the fanout has ended, alone.
#pragma once

#include <cstdint>
#include <memory>

#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/storage_manager/record_store/get_result.h"

namespace lumerk {

class StorageManager;

// What a read of one subkey yields, locally or from the network.
struct SubkeyGetResult {
  // The value as stored (encoded, possibly encrypted, and signed); null
  // when none is known.
  std::shared_ptr<const SignedValueData> value;
  // The record's descriptor; null when absent or not asked for.
  SharedSignedValueDescriptor descriptor;
};

// A record store's read in that form (the shared handles kept).
SubkeyGetResult subkey_get_result(GetResult result);

// What a run ended with.
struct OutboundGetResult {
  FanoutResult fanout_result;
  // The newest value a node delivered, else the caller's own (the same
  // handle), else none; the caller's descriptor, else the first valid one
  // a node delivered.
  SubkeyGetResult subkey_result;
};

// The fanout's done check: go on while Incomplete, else stop at once.
FanoutVerdict get_value_check_done(const FanoutResult& result);

// One run for the subkey, every question sent with `safety_selection`,
// with the internal DHT settings read once at the start. `last_result`
// presets the shared state (its descriptor's schema decoded). A run ended
// by Timeout or Exhausted is a result like Consensus.
//
// NotInitialized without a local store or while the storage manager is not
// started; the schema decoder's error for a seed descriptor that does not
// decode; an RPCError of the fanout as its API error, after the line
// "GetValue fanout error: " (a stopped storage manager cancels the run:
// Generic "fanout cancelled"). `question` replaces the RPC processor's
// question in tests.
Awaitable<APIResult<OutboundGetResult>> outbound_get_value(std::shared_ptr<const StorageManager> storage_manager,
                                                           OpaqueRecordKey key, uint32_t subkey,
                                                           SafetySelection safety_selection,
                                                           SubkeyGetResult last_result, GetValueQuestion question = {});

}  // namespace lumerk
