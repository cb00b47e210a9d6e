// The handlers with which this node answers other nodes' DHT questions
// from its remote record store. The RPC processor reaches them through its
// own handlers (ProcessorOperationHandlers::attach_dht); every kind not
// overridden here is ignored as having no handler.
//
// Lock order: a handler takes the storage manager's inner mutex only to
// copy a record store handle and releases it before any wait; record and
// subkey locks are taken inside the record store's operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "lumerk_core/component/component.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"

namespace lumerk {

class DhtOperationHandlers final : public RPCOperationHandlers {
 public:
  // Read once per question.
  using ConsensusWidth = std::function<uint32_t()>;

  // Where a received ValueChanged goes once its sender is known: record
  // key, subkeys, count, watch id, value and the inbound node id.
  using ValueChangedHandoff = std::function<Awaitable<APIResult<NetworkResult<void>>>(
      OpaqueRecordKey, ValueSubkeyRangeSet, uint32_t, uint64_t, std::optional<SignedValueData>, NodeId)>;

  // The processor, routing table and storage manager are looked up in the
  // registry at each question; `consensus_width` defaults to the process's
  // internal configuration, `value_changed` to the storage manager's
  // handle_value_changed.
  explicit DhtOperationHandlers(WeakLumerkComponentRegistry registry, ConsensusWidth consensus_width = {},
                                ValueChangedHandoff value_changed = {});

  // Answers a GetValueQ with this node's closer peers and, when it is
  // close enough to the record, the remote store's value of the subkey
  // and (when asked) the record's descriptor.
  Awaitable<RPCNetworkResult<>> process_get_value_q(RPCMessage msg) override;
  // Answers an InspectValueQ with this node's closer peers and, when it
  // is close enough to the record, the remote store's sequence numbers of
  // the asked subkeys (an empty set: all of them, at most the first 1024)
  // and (when asked) the record's descriptor. The record is read under a
  // peek of its lock, whose wait is timed.
  Awaitable<RPCNetworkResult<>> process_inspect_value_q(RPCMessage msg) override;

  // Answers a SetValueQ with this node's closer peers and, when it is
  // close enough to the record, what its remote store made of the offered
  // value: stored, a newer held value, or a request for the descriptor.
  // A value or descriptor the asker got wrong gets no answer.
  Awaitable<RPCNetworkResult<>> process_set_value_q(RPCMessage msg) override;

  // Answers a signed WatchValueQ with this node's closer peers and, when it
  // is close enough to the record, what its remote store made of the
  // watch: placed, changed or cancelled (only by the watcher that placed
  // it), or refused (accepted with duration 0). Works under the record's
  // Watch lock in the store's table; the watch table itself takes only the
  // store's inner mutex.
  Awaitable<RPCNetworkResult<>> process_watch_value_q(RPCMessage msg) override;

  // Hands a ValueChanged statement that came directly or over one of this
  // node's private routes on, with the node it is from: the envelope's
  // sender, or the node id of the remote safety route's key. Takes no
  // lock.
  Awaitable<RPCNetworkResult<>> process_value_changed(RPCMessage msg) override;

  // Answers a signed TransactBeginQ with this node's closer peers and,
  // when it is close enough to the record, whether the remote store began
  // a transaction for the signer (its id, how long it lives, the record's
  // sequence numbers and, when asked, the descriptor) or needs the
  // descriptor. An unsigned question gets no answer.
  Awaitable<RPCNetworkResult<>> process_transact_begin_q(RPCMessage msg) override;
  // Answers a TransactCommandQ with what the remote store made of the
  // command on the transaction the same asker began: whether it holds
  // the transaction, for how long, and the subkey and value the command
  // returns. Arguments the transaction cannot take get no answer.
  Awaitable<RPCNetworkResult<>> process_transact_command_q(RPCMessage msg) override;

 private:
  WeakLumerkComponentRegistry registry_;
  ConsensusWidth consensus_width_;
  ValueChangedHandoff value_changed_;
};

}  // namespace lumerk
