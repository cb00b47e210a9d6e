// Received value changes on a started storage manager with real SQLite
// stores: records created and opened here, a watch placed on them with the
// tests' watch driver, and statements handed to handle_value_changed. The
// gate, the carried value's checks and staleness, the local store, the
// transaction's sequence record, the application's updates and the
// pending offline writes; a statement racing a reader of its subkey, with
// a callback that locks the record, bounded by a time-out.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/record_store/record_store_commit.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::handle_value_changed_test {
namespace {

using namespace local_store_testing;
using Bytes = std::vector<uint8_t>;

const SafetySelection kSafety = SafetySelection::unsafe();
constexpr uint64_t kWatchId = 11;
constexpr uint32_t kNodeCount = 5;

ValueSubkeyRangeSet span(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}
OpaqueRecordKey opaque(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

// The outcome as one text: "Value", the network result's failure or the
// error.
std::string text(const APIResult<NetworkResult<void>>& r) {
  if (!r) return r.error().to_string();
  if (r->is_value()) return "Value";
  return r->to_string();
}

class HandleValueChangedTest : public LocalStoreFixture {
 protected:
  HandleValueChangedTest() {
    // The record encryption and the checks find Crypto in the directory,
    // as on a whole core.
    registry_->component_directory()->register_component<Crypto>(registry_->lookup<Crypto>());
    sm().with_inner([&](StorageManagerInner& inner) { inner.outbound_watch_manager.opt_registry = *registry_; });
  }
  ~HandleValueChangedTest() override {
    // The manager's registry handle would keep the registry alive.
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager = OutboundWatchManager(); });
  }

  CryptoSystemGuard cs() { return *registry_->lookup<Crypto>()->get(kCryptoKindLMK0); }

  // A new record of eight owner subkeys, created and opened here.
  DHTRecordDescriptor create() {
    const DHTSchema schema(*DHTSchemaDFLT::create(8));
    auto created = run(sm().create_record(kCryptoKindLMK0, schema, std::nullopt, kSafety));
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    return *created;
  }
  // The watch of the record (`key` as it is open) wants `wanted`, has
  // `remaining` notifications left, and `listed` holds it under kWatchId
  // with kNodeCount left there.
  void watch(const RecordKey& key, ValueSubkeyRangeSet wanted, uint32_t remaining = 5) {
    ASSERT_TRUE(testing::drive_desired_watch(sm(), key,
                                             OutboundWatchParameters{0, 5, std::move(wanted), std::nullopt, kSafety}));
    OutboundWatchPerNodeState per_node{kWatchId, kSafety, std::nullopt, 0, kNodeCount, std::nullopt};
    ASSERT_TRUE(testing::drive_accepted_nodes(sm(), key, {{PerNodeKey{key, listed}, per_node}}));
    sm().with_inner([&](StorageManagerInner& inner) {
      OutboundWatchManager& m = inner.outbound_watch_manager;
      m.watch(opaque(key))->state->edit(m.per_node_states, outbound_watch_edit::CountOnly{remaining});
    });
  }

  // A value of `seq` for `subkey` encrypted with the record's key and
  // signed by `writer` (the owner when none), or with one signature byte
  // flipped.
  SignedValueData value_of(const DHTRecordDescriptor& record, uint32_t subkey, ValueSeqNum seq, Bytes data,
                           std::optional<KeyPair> writer = std::nullopt, bool forged = false) {
    const KeyPair signer = writer.value_or(*record.owner_keypair());
    const ValueData plain = *ValueData::new_with_seq(seq, std::move(data), key_pair_public(signer));
    auto blob = run(encrypt_value_data(registry_->component_directory(), record.key(), plain));
    EXPECT_TRUE(blob.has_value());
    auto signed_value = run(SignedValueData::sign(*blob, record.owner(), subkey, signer, cs()));
    EXPECT_TRUE(signed_value.has_value());
    if (!forged) return *signed_value;
    Bytes sig(signed_value->signature.bytes().begin(), signed_value->signature.bytes().end());
    sig[0] ^= 0x01;
    return SignedValueData{signed_value->value_data, Signature(signed_value->signature.kind(), BareSignature(sig))};
  }
  void store_local(const DHTRecordDescriptor& record, uint32_t subkey, const SignedValueData& value) {
    auto stored = run(sm().set_local_subkey(record.key(), subkey, std::make_shared<const SignedValueData>(value)));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  }

  // The watch's state, and the listed node's per-node count.
  std::optional<OutboundWatchState> state(const RecordKey& key) {
    return sm().with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatchState> {
      const OutboundWatch* w = inner.outbound_watch_manager.watch(opaque(key));
      return w ? w->state : std::nullopt;
    });
  }
  std::optional<uint32_t> node_count(const RecordKey& key) {
    return sm().with_inner([&](const StorageManagerInner& inner) -> std::optional<uint32_t> {
      auto it = inner.outbound_watch_manager.per_node_states.find(PerNodeKey{key, listed});
      return it == inner.outbound_watch_manager.per_node_states.end() ? std::nullopt : std::optional(it->second.count);
    });
  }

  APIResult<NetworkResult<void>> statement(const RecordKey& key, ValueSubkeyRangeSet subkeys, uint32_t count,
                                           std::optional<SignedValueData> value, uint64_t watch_id = kWatchId,
                                           std::optional<NodeId> from = std::nullopt) {
    return run(sm().handle_value_changed(opaque(key), std::move(subkeys), count, watch_id, std::move(value),
                                         from.value_or(listed)));
  }
  bool unlocked(const RecordKey& key) {
    return sm().record_lock_table().try_lock_record(opaque(key), StorageManagerLockPurpose::Watch).has_value();
  }

  const NodeId listed = typed<NodeId>(0x31, 32);
  const NodeId stranger = typed<NodeId>(0x32, 32);
  const KeyPair other_writer = cs()->generate_keypair();
};

// --- one statement against one watched record --------------------------------

TEST_F(HandleValueChangedTest, StatementsAgainstAWatchedRecord) {
  enum class Setup { Watched, NotOpen, Unwatched, NoDesired, InTransaction, OpenedWithoutKey };
  enum class Carried { None, Owner, Forged, OtherWriter };
  struct Report {
    ValueSubkeyRangeSet subkeys;
    uint32_t count;
    bool with_value;
  };
  struct Case {
    std::string_view name;
    Setup setup;
    ValueSubkeyRangeSet subkeys;
    Carried carried = Carried::None;
    ValueSeqNum seq = 0;
    std::string outcome = "Value";
    std::optional<Report> report;
    // The listed node's per-node count after (the statements say 4).
    std::optional<uint32_t> node_after = 4;
    // The local value's number after, at the first statement subkey.
    std::optional<ValueSeqNum> stored_after = std::nullopt;
    ValueSubkeyRangeSet wanted = span(0, 7);
    uint32_t remaining = 5;
    // The statement's count, watch id and sender.
    uint32_t count = 4;
    uint64_t watch_id = kWatchId;
    bool from_stranger = false;
    // A local value of the subkey, number 3, stored before.
    bool stored_before = false;
    // The same statement a second time.
    bool twice = false;
  };
  const std::string decrypt_error =
      LumerkAPIError::generic("cannot decrypt value data: missing encryption key").to_string();
  const Case cases[] = {
      {.name = "record not open",
       .setup = Setup::NotOpen,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 1,
       .node_after = std::nullopt},
      {.name = "empty subkeys", .setup = Setup::Watched, .subkeys = {}, .node_after = kNodeCount},
      {.name = "no watch", .setup = Setup::Unwatched, .subkeys = span(2, 2), .node_after = std::nullopt},
      {.name = "no desired parameters", .setup = Setup::NoDesired, .subkeys = span(2, 2), .node_after = kNodeCount},
      {.name = "3 and 5 with a value: both reported, no value",
       .setup = Setup::Watched,
       .subkeys =
           [] {
             ValueSubkeyRangeSet s = span(3, 3);
             s.insert(5, 5);
             return s;
           }(),
       .carried = Carried::Owner,
       .seq = 1,
       .report = Report{[] {
                          ValueSubkeyRangeSet s = span(3, 3);
                          s.insert(5, 5);
                          return s;
                        }(),
                        4, false}},
      {.name = "4 with a value while 0..3 are wanted",
       .setup = Setup::Watched,
       .subkeys = span(4, 4),
       .carried = Carried::Owner,
       .seq = 1,
       .wanted = span(0, 3)},
      {.name = "4 and 5 while 5..7 are wanted: 5 without the value",
       .setup = Setup::Watched,
       .subkeys = span(4, 5),
       .carried = Carried::Owner,
       .seq = 1,
       .report = Report{span(5, 5), 4, false},
       .wanted = span(5, 7)},
      {.name = "the stored number again: dropped",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 3,
       .stored_after = 3,
       .stored_before = true},
      {.name = "a lower number: dropped",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 2,
       .stored_after = 3,
       .stored_before = true},
      {.name = "a newer number: stored and reported",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 4,
       .report = Report{span(2, 2), 4, true},
       .stored_after = 4,
       .stored_before = true},
      {.name = "no local value: stored and reported, the lowest number too",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 0,
       .report = Report{span(2, 2), 4, true},
       .stored_after = 0},
      {.name = "no value: reported",
       .setup = Setup::Watched,
       .subkeys = span(2, 6),
       .report = Report{span(2, 6), 4, false}},
      {.name = "in a transaction: reported once for two equal statements",
       .setup = Setup::InTransaction,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 4,
       .report = Report{span(2, 2), 4, true},
       .stored_after = 3,
       .stored_before = true,
       .twice = true},
      {.name = "a count above the per-node count",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 1,
       .node_after = 0,
       .count = 6},
      {.name = "a wrong watch id",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 1,
       .node_after = kNodeCount,
       .watch_id = kWatchId - 1},
      {.name = "a sender not among the watch's nodes",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 1,
       .node_after = kNodeCount,
       .from_stranger = true},
      {.name = "a bad signature",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Forged,
       .seq = 1,
       .outcome = "InvalidMessage(invalid signed value data signature)"},
      {.name = "a writer the schema does not let write",
       .setup = Setup::Watched,
       .subkeys = span(4, 4),
       .carried = Carried::OtherWriter,
       .seq = 1,
       .outcome = "InvalidMessage(Schema validation failed on subkey 4)"},
      {.name = "remaining 1: reported 0",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .report = Report{span(2, 2), 0, false},
       .remaining = 1},
      {.name = "remaining 0 stays 0",
       .setup = Setup::Watched,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 1,
       .report = Report{span(2, 2), 0, true},
       .stored_after = 1,
       .remaining = 0},
      {.name = "stored, then the value does not decrypt: reported without it",
       .setup = Setup::OpenedWithoutKey,
       .subkeys = span(2, 2),
       .carried = Carried::Owner,
       .seq = 1,
       .outcome = decrypt_error,
       .report = Report{span(2, 2), 4, false},
       .stored_after = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DHTRecordDescriptor record = create();
    // The key the record is open with: its values are encrypted with
    // record.key()'s, which an open without it cannot read.
    RecordKey key = record.key();
    const uint32_t first = c.subkeys.nth(0).value_or(0);
    if (c.stored_before) store_local(record, first, value_of(record, first, 3, {'o', 'l', 'd'}));
    if (c.setup == Setup::OpenedWithoutKey) {
      sm().with_inner([&](StorageManagerInner& inner) { inner.opened_records.at(opaque(key)).encryption_key.reset(); });
      key = RecordKey(key.kind(), BareRecordKey{key.value().key, std::nullopt});
    }
    if (c.setup != Setup::NotOpen && c.setup != Setup::Unwatched) watch(key, c.wanted, c.remaining);
    if (c.setup == Setup::NotOpen) ASSERT_TRUE(run(sm().close_record(key)).has_value());
    if (c.setup == Setup::NoDesired) ASSERT_TRUE(testing::drive_desired_watch(sm(), key, std::nullopt));
    if (c.setup == Setup::InTransaction)
      ASSERT_TRUE(*store().set_transaction_membership(opaque(key), {opaque(key)}, *record.owner_keypair()));

    std::optional<SignedValueData> carried;
    if (c.carried == Carried::Owner) carried = value_of(record, first, c.seq, {'n', 'e', 'w'});
    if (c.carried == Carried::Forged) carried = value_of(record, first, c.seq, {'n'}, std::nullopt, true);
    if (c.carried == Carried::OtherWriter) carried = value_of(record, first, c.seq, {'w'}, other_writer);
    const std::optional<OutboundWatchState> before = state(key);
    logs_->clear();

    const int runs = c.twice ? 2 : 1;
    for (int i = 0; i < runs; ++i) {
      EXPECT_EQ(text(statement(key, c.subkeys, c.count, carried, c.watch_id,
                               c.from_stranger ? std::optional(stranger) : std::nullopt)),
                c.outcome);
    }
    EXPECT_TRUE(unlocked(key));
    for (const log::Record& r : logs_->records())
      EXPECT_NE(r.level, log::Level::Error) << r.target << ": " << r.message;

    const std::vector<ValueChangeReport> sent = value_changes_->take();
    if (!c.report) {
      EXPECT_TRUE(sent.empty());
      if (before) EXPECT_EQ(state(key)->remaining_count(), before->remaining_count());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].key, key);
      EXPECT_EQ(sent[0].subkeys, c.report->subkeys);
      EXPECT_EQ(sent[0].count, c.report->count);
      EXPECT_EQ(sent[0].value, c.report->with_value ? decrypted(key, *carried) : std::nullopt);
      if (c.report->with_value) EXPECT_TRUE(sent[0].value.has_value());
      EXPECT_EQ(state(key)->remaining_count(), c.report->count);
    }
    EXPECT_EQ(node_count(key), c.node_after);
    const std::optional<SignedValueData> now = local(key, first);
    EXPECT_EQ(now ? now->value_data.seq() : std::nullopt, c.stored_after);
    if (c.setup == Setup::InTransaction) {
      // Only the reported number is kept.
      EXPECT_EQ(state(key)->last_reported_subkey_seqs(),
                (std::map<uint32_t, std::optional<ValueSeqNum>>{{first, c.seq}}));
    } else if (c.report && c.report->with_value) {
      // Stored and reported: its number is kept, for the inspections.
      EXPECT_EQ(state(key)->last_reported_subkey_seqs(),
                (std::map<uint32_t, std::optional<ValueSeqNum>>{{first, c.seq}}));
    }
  }
}

// --- the pending offline write ---------------------------------------------------

TEST_F(HandleValueChangedTest, APendingOfflineWriteGoesOnlyOnceTheValueIsStored) {
  const DHTRecordDescriptor record = create();
  const RecordKey key = record.key();
  watch(key, span(0, 7));
  sm().add_offline_subkey_write(opaque(key), 1, kSafety);
  sm().add_offline_subkey_write(opaque(key), 2, kSafety);
  auto pending = [&]() -> std::optional<ValueSubkeyRangeSet> {
    const OfflineSubkeyWriteMap q = queue();
    const OfflineSubkeyWrite* entry = q.find(opaque(key));
    return entry ? std::optional(entry->subkeys) : std::nullopt;
  };

  {
    SCOPED_TRACE("the local write fails: kept, nothing reported");
    set_commit_fault_for_testing(CommitFaultForTesting{std::nullopt, true});
    EXPECT_EQ(text(statement(key, span(1, 1), 4, value_of(record, 1, 1, {'a'}))),
              LumerkAPIError::internal("injected write failure").to_string());
    set_commit_fault_for_testing(std::nullopt);
    EXPECT_EQ(pending(), span(1, 2));
    EXPECT_TRUE(value_changes_->take().empty());
    EXPECT_TRUE(unlocked(key));
  }
  {
    SCOPED_TRACE("stored: that subkey withdrawn");
    EXPECT_EQ(text(statement(key, span(1, 1), 4, value_of(record, 1, 2, {'b'}))), "Value");
    EXPECT_EQ(pending(), span(2, 2));
    EXPECT_EQ(value_changes_->take().size(), 1u);
  }
  {
    SCOPED_TRACE("the last pending subkey stored: the write dropped");
    logs_->clear();
    EXPECT_EQ(text(statement(key, span(2, 2), 3, value_of(record, 2, 1, {'c'}))), "Value");
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(lines(log::Level::Debug, "Dropped offline write "),
              std::vector<std::string>{"Dropped offline write " + opaque(key).to_string()});
  }
}

// A watch whose state goes while the statement waits for its subkey: the
// value is stored and reported with count 0.
TEST_F(HandleValueChangedTest, AWatchStateGoneBeforeTheReportCountsZero) {
  const DHTRecordDescriptor record = create();
  const RecordKey key = record.key();
  watch(key, span(0, 7));
  std::optional<LocalRecordStore::SubkeyGuard> reader =
      run(store().record_lock_table().lock_subkey(opaque(key), 3, RecordStoreSubkeyLockPurpose::Get));
  auto both = [&]() -> Awaitable<APIResult<NetworkResult<void>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto handling =
        sm().handle_value_changed(opaque(key), span(3, 3), 4, kWatchId, value_of(record, 3, 1, {'v'}), listed);
    auto dropping = [&]() -> Awaitable<void> {
      // The statement has passed the gate once the node's count moved.
      while (node_count(key) != 4u) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      sm().with_inner(
          [&](StorageManagerInner& inner) { inner.outbound_watch_manager.watch(opaque(key))->state.reset(); });
      reader.reset();
    };
    co_return co_await (std::move(handling) && dropping());
  };
  auto ended = run(timeout(5000, both()));
  ASSERT_TRUE(ended) << "the statement did not end";
  EXPECT_EQ(text(*ended), "Value");
  const std::vector<ValueChangeReport> sent = value_changes_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].count, 0u);
  EXPECT_EQ(local(key, 3)->value_data.seq(), 1u);
}

// A statement that comes while a watch operation of the record (a renew)
// holds its `Watch` lock waits for it, then ends within the time-out.
TEST_F(HandleValueChangedTest, AStatementWaitsForTheRunningWatchOperation) {
  using namespace boost::asio::experimental::awaitable_operators;
  const DHTRecordDescriptor record = create();
  const RecordKey key = record.key();
  watch(key, span(0, 7));
  std::optional<StorageManagerRecordLock> renew =
      run(sm().record_lock_table().lock_record(opaque(key), StorageManagerLockPurpose::Watch));
  std::optional<uint32_t> seen_while_held;
  auto release_later = [&]() -> Awaitable<void> {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen_while_held = node_count(key);
    renew.reset();
  };
  auto both = [&]() -> Awaitable<APIResult<NetworkResult<void>>> {
    auto handling = sm().handle_value_changed(opaque(key), span(1, 1), 4, kWatchId, std::nullopt, listed);
    co_return co_await (std::move(handling) && release_later());
  };
  auto ended = run(timeout(5000, both()));
  ASSERT_TRUE(ended) << "the statement did not end";
  EXPECT_EQ(text(*ended), "Value");
  EXPECT_EQ(seen_while_held, kNodeCount);
  EXPECT_EQ(node_count(key), 4u);
  EXPECT_EQ(value_changes_->take().size(), 1u);
}

// --- hazard: the statement beside a reader of its subkey ------------------------

// A statement with a value for a record in no transaction completes while
// another task reads the same subkey under its lock, and the application's
// callback, which locks the same record, returns: nothing of the record is
// held when the update goes out.
TEST_F(HandleValueChangedTest, AStatementBesideAReaderEndsAndItsCallbackMayLockTheRecord) {
  using namespace boost::asio::experimental::awaitable_operators;
  const DHTRecordDescriptor record = create();
  const RecordKey key = record.key();
  watch(key, span(0, 7));
  std::optional<bool> locked_in_callback;
  value_changes_->on_change = [&](const ValueChangeReport&) {
    std::optional<StorageManagerRecordLock> held =
        sm().record_lock_table().try_lock_record(opaque(key), StorageManagerLockPurpose::Watch);
    std::optional<LocalRecordStore::SubkeyGuard> subkey =
        store().record_lock_table().try_lock_subkey(opaque(key), 5, RecordStoreSubkeyLockPurpose::Set);
    locked_in_callback = held.has_value() && subkey.has_value();
  };

  std::optional<std::optional<SignedValueData>> read;
  auto reader = [&]() -> Awaitable<void> {
    auto locking = store().record_lock_table().lock_subkey(opaque(key), 5, RecordStoreSubkeyLockPurpose::Get);
    const LocalRecordStore::SubkeyGuard guard = co_await std::move(locking);
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto reading = store().get_subkey_locked(guard, false);
    APIResult<GetResult> got = co_await std::move(reading);
    read.emplace(got && got->opt_value ? std::optional(**got->opt_value) : std::nullopt);
  };
  const SignedValueData carried = value_of(record, 5, 7, {'r'});
  auto both = [&]() -> Awaitable<APIResult<NetworkResult<void>>> {
    auto reading = reader();
    auto handling = sm().handle_value_changed(opaque(key), span(5, 5), 4, kWatchId, carried, listed);
    co_return co_await (std::move(reading) && std::move(handling));
  };
  auto ended = run(timeout(5000, both()));
  ASSERT_TRUE(ended) << "the statement or the reader did not end";
  EXPECT_EQ(text(*ended), "Value");
  EXPECT_TRUE(read.has_value());
  EXPECT_EQ(locked_in_callback, std::optional(true));
  EXPECT_EQ(value_changes_->take().size(), 1u);
  EXPECT_EQ(local(key, 5), carried);
}

}  // namespace
}  // namespace lumerk::handle_value_changed_test
