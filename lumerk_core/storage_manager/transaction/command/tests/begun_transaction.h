// An outbound transaction begun for the tests of the DHT scenario: the
// owner asks each server with the TransactBegin question (over a stream,
// which the lossy links do not drop: a lost answer would leave a
// transaction behind that holds the signer's place on the server) and
// registers every node that accepted with its outbound transaction
// manager, which gives each node transaction its keepalive while the
// manager's processor runs; the later commands take the lossy datagram
// path. The record is locked for the begin meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/network_manager/network/sim/tests/transact_client.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"

namespace lumerk::sim::testing {

inline std::shared_ptr<StorageManager> storage_manager_of(const SimCore& core) {
  return registry_component<StorageManager>(core.context());
}

// A transaction of `owner` over `record` (R = `required`), begun on the
// cores `servers`, with the record's descriptor set.
inline OutboundTransactionHandle begin_on_servers(DhtScenario& s, SimCore& owner, const DhtTestRecord& record,
                                                  const std::vector<std::size_t>& servers, std::size_t required) {
  const std::shared_ptr<StorageManager> sm = storage_manager_of(owner);
  const auto descriptor = std::make_shared<const SignedValueDescriptor>(record.descriptor);
  const RecordKey key(record.key.kind(), BareRecordKey{record.key.value(), std::nullopt});
  // Held for the begin, as the storage manager's own begin holds it: the
  // tick's check leaves a transaction alone while fewer nodes than
  // required have joined it so far.
  const StorageManagerRecordLock begin_lock =
      s.cores().run(sm->record_lock_table().lock_record(record.key, StorageManagerLockPurpose::TransactBegin));
  const OutboundTransactionHandle handle = sm->with_inner([&](StorageManagerInner& inner) {
    std::vector<OutboundTransactionRecordParams> records{
        OutboundTransactionRecordParams{key, record.owner, required, 1, SafetySelection::unsafe(), nullptr}};
    return inner.outbound_transaction_manager.new_transaction(std::move(records), OutboundTransactionKind::Foreground)
        .value();
  });
  TransactClient beginner(s, owner, record);
  beginner.set_sequencing(Sequencing::PreferOrdered);
  for (std::size_t i : servers) {
    SimCore& server = s.core(i);
    const Destination dest = to(owner, server);
    const TransactBeginResult answer = beginner.begin(server, TransactDescriptorMode::send(descriptor));
    EXPECT_TRUE(begun_id(answer)) << "server " << i << ": " << outcome(answer);
    if (!begun_id(answer)) continue;
    const TransactBeginAnswer& a = answer->value().answer;
    sm->with_inner([&](StorageManagerInner& inner) {
      EXPECT_TRUE(inner.outbound_transaction_manager.new_local_node_transaction_id(
          NodeTransactionParams{std::nullopt, a.seqs, dest, descriptor, record.key, node_ref(owner, server), handle,
                                *a.transaction_id, a.expiration_ts}));
    });
  }
  sm->with_inner([&](StorageManagerInner& inner) {
    OutboundTransactionState* state = inner.outbound_transaction_manager.transaction_state_lookup_mut(handle).value();
    EXPECT_TRUE(state->record_state(record.key)->set_descriptor(descriptor));
  });
  return handle;
}

// Whether the server holds the transaction of `xid` on the record.
inline bool server_holds(const SimCore& server, const OpaqueRecordKey& key, uint64_t xid) {
  return storage_manager_of(server)->remote_record_store()->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
    InboundTransactionList* list = in.inbound_transactions.record_transactions_get(key);
    return list != nullptr && list->find(xid) != nullptr;
  });
}

}  // namespace lumerk::sim::testing
