// The tests' transaction driver on a core of the DHT scenario: records
// put into the core's local store and opened there, transactions begun
// over them through begin_transaction (foreground, or background with
// the signers the records' stored memberships name and the peeks a
// background run holds), the membership marks themselves, and the
// rollback and drop of a transaction under its records' locks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/storage_manager/transaction/begin/begin_transaction.h"
#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::testing {

class TransactionDriver {
 public:
  TransactionDriver(DhtScenario& s, SimCore& core) : s_(s), core_(core) {}

  std::shared_ptr<StorageManager> sm() const { return registry_component<StorageManager>(core_.context()); }
  SimCore& core() const { return core_; }

  // The record key of `record`, with `encryption_key` when given.
  static RecordKey record_key(const DhtTestRecord& record, std::optional<BareSharedSecret> encryption_key = {}) {
    return RecordKey(record.key.kind(), BareRecordKey{record.key.value(), std::move(encryption_key)});
  }

  // A new record of `subkeys` subkeys in the core's local store, not open.
  DhtTestRecord stored_record(uint16_t subkeys = 2) {
    DhtTestRecord record = s_.make_record(core_, subkeys);
    EXPECT_TRUE(s_.store_record(core_, record, {}, false));
    return record;
  }
  // Opens a record the local store holds: `writer` as its writer and the
  // key's encryption key as the opened one.
  void open(const DhtTestRecord& record, std::optional<KeyPair> writer,
            std::optional<BareSharedSecret> encryption_key = {}) {
    const StorageManagerRecordLock lock =
        s_.cores().run(sm()->record_lock_table().lock_record(record.key, StorageManagerLockPurpose::Open));
    auto opened = sm()->open_local_record(lock, record_key(record, std::move(encryption_key)), std::move(writer),
                                          SafetySelection::unsafe());
    ASSERT_TRUE(opened && *opened) << (opened ? "not in the local store" : opened.error().to_string());
  }
  // A new record stored and opened with its owner as writer.
  DhtTestRecord open_new(uint16_t subkeys = 2) {
    DhtTestRecord record = stored_record(subkeys);
    open(record, record.owner);
    return record;
  }

  // Marks every record of `set` the local store holds as a member of the
  // transaction set with `signer`.
  void set_membership(const std::vector<OpaqueRecordKey>& set, const KeyPair& signer) {
    for (const OpaqueRecordKey& key : set) {
      APIResult<bool> marked = sm()->local_record_store()->set_transaction_membership(key, set, signer);
      EXPECT_TRUE(marked && *marked) << key.to_string();
    }
  }
  // The operation signers the stored memberships of `keys` name.
  std::map<OpaqueRecordKey, KeyPair> stored_signers(const std::vector<OpaqueRecordKey>& keys) {
    std::map<OpaqueRecordKey, KeyPair> out;
    for (const OpaqueRecordKey& key : keys) {
      auto membership = sm()->local_record_store()->transaction_membership_of(key);
      if (membership && *membership) out.emplace(key, (*membership)->operation_signer);
    }
    return out;
  }

  // How long a begin may take before the driver gives up on it: a begin
  // that hangs fails its test with "begin did not end".
  static constexpr uint32_t kBeginLimitMs = 120'000;

  // A foreground begin.
  APIResult<OutboundTransactionHandle> begin(std::vector<RecordKey> keys, std::optional<KeyPair> writer = {}) {
    return bounded(begin_transaction(sm(), std::move(keys), std::nullopt, std::move(writer)));
  }
  // A background begin as the storage manager's maintenance makes it:
  // peeks on the records, and the signers of their stored memberships.
  APIResult<OutboundTransactionHandle> begin_background(std::vector<RecordKey> keys) {
    BackgroundTransactionArgs args;
    args.member_signers = stored_signers(opaque_keys(keys));
    std::optional<std::vector<StorageManagerRecordLockTable::PeekGuard>> peeks =
        sm()->record_lock_table().peek_lock_set(opaque_keys(keys));
    if (!peeks) return err(LumerkAPIError::try_again("records busy"));
    args.probe_holds = std::move(*peeks);
    return bounded(begin_transaction(sm(), std::move(keys), std::move(args), std::nullopt));
  }
  // Marks the records as members of one set signed by `signer`, then a
  // foreground begin over them with `signer` as writer.
  APIResult<OutboundTransactionHandle> begin_member_set(const std::vector<DhtTestRecord>& records,
                                                        const KeyPair& signer) {
    std::vector<RecordKey> keys;
    std::vector<OpaqueRecordKey> set;
    for (const DhtTestRecord& record : records) {
      keys.push_back(record_key(record));
      set.push_back(record.key);
    }
    set_membership(set, signer);
    return begin(std::move(keys), signer);
  }

  // Rolls the transaction back and drops it, holding its records'
  // `TransactRollback` locks as the callers of the "_locked" forms do.
  APIResult<void> rollback_and_drop(OutboundTransactionHandle handle) {
    std::vector<OpaqueRecordKey> keys = record_keys(handle);
    return s_.cores().run([](std::shared_ptr<StorageManager> sm, std::vector<OpaqueRecordKey> keys,
                             OutboundTransactionHandle handle) -> Awaitable<APIResult<void>> {
      auto locking = sm->record_lock_table().lock_records(std::move(keys), StorageManagerLockPurpose::TransactRollback);
      const std::vector<StorageManagerRecordLock> locks = co_await std::move(locking);
      auto rolling_back = rollback_transaction_locked(sm, handle);
      APIResult<void> rolled = co_await std::move(rolling_back);
      auto dropping = drop_transaction_locked(sm, handle);
      co_await std::move(dropping);
      co_return rolled;
    }(sm(), std::move(keys), handle));
  }

  // A test's clean-up: rolled back as far as the lossy links let the
  // Rollbacks through (the rest expire on their servers), and dropped.
  void retire(OutboundTransactionHandle handle) { (void)rollback_and_drop(handle); }

  // --- what the manager holds ---
  template <class F>
  decltype(auto) manager(F&& f) const {
    return sm()->with_inner([&](StorageManagerInner& inner) { return f(inner.outbound_transaction_manager); });
  }
  bool held(OutboundTransactionHandle handle) const {
    return manager([&](OutboundTransactionManager& m) { return m.transactions().contains(handle); });
  }
  std::vector<OpaqueRecordKey> record_keys(OutboundTransactionHandle handle) const {
    return manager([&](OutboundTransactionManager& m) {
      return m.transaction_record_keys(handle).value_or(std::vector<OpaqueRecordKey>{});
    });
  }
  // The record's node transactions in the transaction.
  std::vector<NodeTransaction> node_transactions(OutboundTransactionHandle handle, const OpaqueRecordKey& key) const {
    return manager([&](OutboundTransactionManager& m) {
      std::vector<NodeTransaction> out;
      auto state = m.transaction_state_lookup(handle);
      if (!state) return out;
      if (const OutboundTransactionRecordState* record = (*state)->record_state(key))
        for (const auto& [id, node] : record->node_transactions_by_id) out.push_back(node);
      return out;
    });
  }

  // --- what the other cores' transaction servers hold ---
  // How many of `nodes` (node transactions of the record) their server
  // still holds.
  std::size_t held_on_servers(const OpaqueRecordKey& key, const std::vector<NodeTransaction>& nodes) {
    std::size_t count = 0;
    for (const NodeTransaction& node : nodes)
      for (std::size_t i = 0; i < s_.cores().size(); ++i)
        if (s_.core(i).node_id() == node.rnxid.node_id)
          count += inbound_on(s_.core(i), key, [&](const InboundTransactionList& list) {
            return list.find(InboundTransactionId{node.rnxid.xid}) != nullptr ? 1u : 0u;
          });
    return count;
  }
  // Every inbound transaction the other cores hold on the record, also
  // those of begin answers the core never got.
  std::size_t inbound_on_servers(const OpaqueRecordKey& key) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s_.cores().size(); ++i)
      if (&s_.core(i) != &core_)
        count +=
            inbound_on(s_.core(i), key, [](const InboundTransactionList& list) { return list.transactions.size(); });
    return count;
  }

  static std::vector<OpaqueRecordKey> opaque_keys(const std::vector<RecordKey>& keys) {
    std::vector<OpaqueRecordKey> out;
    for (const RecordKey& key : keys) out.emplace_back(key.kind(), key.value().key);
    return out;
  }

 private:
  template <class F>
  static std::size_t inbound_on(const SimCore& server, const OpaqueRecordKey& key, F&& count) {
    return registry_component<StorageManager>(server.context())
        ->remote_record_store()
        ->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) -> std::size_t {
          const InboundTransactionList* list = in.inbound_transactions.record_transactions_get(key);
          return list == nullptr ? 0 : count(*list);
        });
  }
  APIResult<OutboundTransactionHandle> bounded(Awaitable<APIResult<OutboundTransactionHandle>> begin) {
    auto ended = s_.cores().run(timeout(kBeginLimitMs, std::move(begin)));
    if (!ended) return err(LumerkAPIError::generic("begin did not end"));
    return std::move(*ended);
  }

  DhtScenario& s_;
  SimCore& core_;
};

}  // namespace lumerk::sim::testing
