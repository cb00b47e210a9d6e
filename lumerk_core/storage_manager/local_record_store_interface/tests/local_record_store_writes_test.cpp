// The storage manager's writes into its local store over a real table
// store: local subkey writes with and without the offline queue, a failed
// commit and a missing store (the queue changes only after the local write
// committed), the commit of local transactions, the writes under the locks
// their callers hold, and a slow wait for the store's records lock.
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::local_record_store_writes_test {
namespace {

using namespace local_store_testing;

const SafetySelection kFirst = SafetySelection::unsafe(Sequencing::PreferOrdered);
const SafetySelection kSecond = SafetySelection::unsafe();

std::string text(const APIResult<void>& r) { return r ? std::string("ok") : r.error().to_string(); }

class LocalWritesTest : public LocalStoreFixture {
 protected:
  explicit LocalWritesTest(bool manual_clock = false) : LocalStoreFixture(manual_clock) {
    for (uint8_t n = 1; n <= 3; ++n) add_record(n);
  }

  APIResult<void> set_offline(uint8_t n, uint32_t subkey, ValueSeqNum seq, bool allow = true,
                              SafetySelection safety = kFirst) {
    return run(sm().set_local_subkey_offline(full_key(n), subkey, val(seq), std::move(safety), allow));
  }
  APIResult<void> set_confirmed(uint8_t n, uint32_t subkey, ValueSeqNum seq) {
    return run(sm().set_local_subkey(full_key(n), subkey, val(seq)));
  }
  std::vector<std::string> dropped() { return lines(log::Level::Debug, "Dropped offline write "); }
  std::vector<std::string> commit_errors() { return lines(log::Level::Error, "Error committing record index: "); }
  std::optional<LocalRecord> cached(uint8_t n) {
    return store().with_inner([&](auto& inner) {
      std::optional<LocalRecord> out;
      inner.record_index.record_cache.for_each([&](const RecordTableKey& k, const LocalRecord& r) {
        if (k == RecordTableKey{okey(n)}) out = r;
      });
      return out;
    });
  }
  static CommittedRecordValues committed(uint8_t n, std::vector<std::pair<uint32_t, ValueSeqNum>> values) {
    CommittedRecordValues c{okey(n), {}, signer_of(static_cast<uint8_t>(0x70 + n))};
    for (const auto& [subkey, seq] : values) c.values.emplace_back(subkey, val(seq));
    return c;
  }
  // The commit under the caller's storage-manager lock of `locked`,
  // bounded: a commit that waited for a lock would time out.
  APIResult<void> commit_under_lock(std::vector<CommittedRecordValues> entries, std::vector<OpaqueRecordKey> locked) {
    return run([&]() -> Awaitable<APIResult<void>> {
      auto locking = sm().record_lock_table().lock_records(locked, StorageManagerLockPurpose::TransactEndAndCommit);
      std::vector<StorageManagerRecordLock> guards = co_await std::move(locking);
      auto committing = timeout(5000, sm().commit_local_transaction(std::move(entries), guards));
      auto done = co_await std::move(committing);
      if (!done) co_return err(LumerkAPIError::timeout());
      co_return std::move(*done);
    }());
  }
};

TEST_F(LocalWritesTest, OfflineWritesAreStoredThenQueuedAndConfirmedOnesWithdrawThem) {
  // Refused: nothing stored, nothing queued.
  auto refused = set_offline(1, 0, 1, false);
  EXPECT_EQ(text(refused), LumerkAPIError::try_again("offline, try again later").to_string());
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(local_value(1, 0).has_value());
  EXPECT_TRUE(lines(log::Level::Debug, "Writing subkey offline: ").empty());

  ASSERT_EQ(text(set_offline(1, 0, 1)), "ok");
  EXPECT_EQ(lines(log::Level::Debug, "Writing subkey offline: "),
            std::vector<std::string>{"Writing subkey offline: " + okey(1).to_string() + ":0 len=16"});
  EXPECT_EQ(local_value(1, 0), *val(1));
  EXPECT_EQ(subkey_row(1, 0), RecordData(val(1)));
  // A second subkey joins the entry, which keeps the first safety selection.
  ASSERT_EQ(text(set_offline(1, 2, 1, true, kSecond)), "ok");
  ASSERT_EQ(text(set_offline(2, 1, 1)), "ok");
  ASSERT_EQ(queue().size(), 2u);
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kFirst, subkeys({0, 2}), {}}));

  // Confirmed writes: a subkey never pending leaves the queue alone; a
  // pending one is withdrawn, and the last one drops the entry.
  ASSERT_EQ(text(set_confirmed(2, 0, 2)), "ok");
  ASSERT_EQ(text(set_confirmed(3, 0, 2)), "ok");
  EXPECT_EQ(*queue().find(okey(2)), (OfflineSubkeyWrite{kFirst, subkeys({1}), {}}));
  ASSERT_EQ(text(set_confirmed(1, 0, 2)), "ok");
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kFirst, subkeys({2}), {}}));
  EXPECT_TRUE(dropped().empty());
  ASSERT_EQ(text(set_confirmed(1, 2, 2)), "ok");
  EXPECT_FALSE(queue().contains(okey(1)));
  EXPECT_EQ(dropped(), std::vector<std::string>{"Dropped offline write " + okey(1).to_string()});
  EXPECT_EQ(local_value(1, 2), *val(2));
  EXPECT_TRUE(commit_errors().empty());
}

// A failed commit or a missing local store changes no queue entry: a
// pending write stays queued behind a local copy that did not change, and
// an offline value that was not stored is not queued.
TEST_F(LocalWritesTest, AFailedWriteLeavesTheQueueAsItWas) {
  ASSERT_EQ(text(set_offline(1, 0, 1)), "ok");
  const OfflineSubkeyWriteMap before = queue();
  const struct {
    const char* name;
    bool no_store;
    std::string error;
  } cases[] = {
      {"failed commit", false, LumerkAPIError::internal("injected write failure").to_string()},
      {"no local store", true, LumerkAPIError::not_initialized().to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->clear();
    std::optional<LocalRecordStore> kept;
    if (c.no_store)
      kept = sm().with_inner([](StorageManagerInner& i) { return std::exchange(i.local_record_store, std::nullopt); });
    else
      set_commit_fault_for_testing(CommitFaultForTesting{std::nullopt, true});
    EXPECT_EQ(text(set_confirmed(1, 0, 5)), c.error);
    EXPECT_EQ(text(set_offline(2, 0, 5)), c.error);
    EXPECT_EQ(text(commit_under_lock({committed(1, {{0, 5}})}, {okey(1)})), c.error);
    set_commit_fault_for_testing(std::nullopt);
    if (kept) sm().with_inner([&](StorageManagerInner& i) { i.local_record_store = kept; });

    EXPECT_EQ(queue(), before);
    EXPECT_TRUE(dropped().empty());
    // Each failed commit logged once; the index holds the old values.
    EXPECT_EQ(commit_errors().size(), c.no_store ? 0u : 3u);
    EXPECT_EQ(local_value(1, 0), *val(1));
    EXPECT_FALSE(local_value(2, 0).has_value());
    EXPECT_FALSE(cached(2)->stored_subkeys.contains(0));
    EXPECT_FALSE(membership(1).has_value());
  }
}

// The commit of a transaction runs under the caller's storage-manager lock
// of its records (the store locks its own table), writes all values as one
// commit, withdraws superseded offline writes and marks each record.
TEST_F(LocalWritesTest, ACommittedTransactionIsStoredWithdrawnAndMarked) {
  ASSERT_EQ(text(set_offline(2, 1, 1)), "ok");
  ASSERT_EQ(text(set_offline(3, 0, 1)), "ok");
  ASSERT_EQ(text(set_offline(3, 3, 1)), "ok");
  InboundWatchParameters params{subkeys({0, 1, 2, 3}), 0, 1, typed<MemberId>(0x41, 32), Target{node(0x42)}};
  store().with_inner([&](auto& inner) {
    inner.inbound_watches.record_watches[okey(1)].watches = {InboundWatch{params, 1, {}}};
  });
  logs_->clear();

  // A record outside the lock: refused before anything changes.
  const OfflineSubkeyWriteMap before = queue();
  auto refused = commit_under_lock({committed(1, {{0, 4}}), committed(2, {{1, 4}})}, {okey(1)});
  EXPECT_EQ(text(refused), LumerkAPIError::internal("invalid records lock").to_string());
  EXPECT_EQ(queue(), before);
  EXPECT_FALSE(local_value(1, 0).has_value());
  EXPECT_FALSE(membership(1).has_value());

  // Entry order 3, 1, 2; record 1 brings no values.
  auto done = commit_under_lock({committed(3, {{0, 4}, {2, 4}}), committed(1, {}), committed(2, {{1, 4}})},
                                {okey(1), okey(2), okey(3)});
  ASSERT_EQ(text(done), "ok");
  EXPECT_EQ(local_value(3, 0), *val(4));
  EXPECT_EQ(local_value(3, 2), *val(4));
  EXPECT_EQ(subkey_row(2, 1), RecordData(val(4)));
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(*queue().find(okey(3)), (OfflineSubkeyWrite{kFirst, subkeys({3}), {}}));
  EXPECT_EQ(dropped(), std::vector<std::string>{"Dropped offline write " + okey(2).to_string()});
  const std::vector<OpaqueRecordKey> record_set = {okey(3), okey(1), okey(2)};
  for (uint8_t n = 1; n <= 3; ++n)
    EXPECT_EQ(membership(n), (TransactionMembership{record_set, signer_of(static_cast<uint8_t>(0x70 + n))})) << int(n);
  store().with_inner([&](auto& inner) {
    EXPECT_TRUE(inner.inbound_watches.record_watches[okey(1)].watches[0].changed_subkeys.empty());
    EXPECT_TRUE(inner.inbound_watches.changed_records.empty());
  });

  // A record the store does not hold fails the write; nothing is marked.
  auto missing = commit_under_lock({committed(1, {{1, 5}}), committed(9, {{0, 5}})}, {okey(1), okey(9)});
  EXPECT_EQ(text(missing), LumerkAPIError::key_not_found(okey(9)).to_string());
  EXPECT_FALSE(local_value(1, 1).has_value());
  EXPECT_TRUE(commit_errors().empty());
}

// The locked form writes under the caller's guard of the subkey in the
// local store's table (it would hang if it took that lock again) and
// refuses a guard of another subkey.
TEST_F(LocalWritesTest, TheLockedWriteRunsUnderTheCallersSubkeyGuard) {
  ASSERT_EQ(text(set_offline(1, 0, 1)), "ok");
  ASSERT_EQ(text(set_offline(1, 1, 1)), "ok");
  run([&]() -> Awaitable<void> {
    auto locking = store().record_lock_table().lock_subkey(okey(1), 0, RecordStoreSubkeyLockPurpose::Set);
    LocalRecordStore::SubkeyGuard guard = co_await std::move(locking);
    auto wrong = timeout(5000, sm().set_local_subkey_locked(full_key(1), 1, val(3), guard));
    auto refused = co_await std::move(wrong);
    EXPECT_TRUE(refused.has_value());
    if (refused) EXPECT_EQ(text(*refused), LumerkAPIError::internal("invalid records lock").to_string());
    auto writing = timeout(5000, sm().set_local_subkey_locked(full_key(1), 0, val(3), guard));
    auto written = co_await std::move(writing);
    EXPECT_TRUE(written.has_value());
    if (written) EXPECT_EQ(text(*written), "ok");
  }());
  EXPECT_EQ(local_value(1, 0), *val(3));
  EXPECT_EQ(local_value(1, 1), *val(1));
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kFirst, subkeys({1}), {}}));
}

class RecordsLockWaitTest : public LocalWritesTest {
 protected:
  RecordsLockWaitTest() : LocalWritesTest(true) {}
};

// A wait past 200 ms for the store's records lock is reported twice and the
// commit goes on once the lock comes.
TEST_F(RecordsLockWaitTest, ASlowRecordsLockIsReportedAndTheCommitGoesOn) {
  const auto reports = [&] {
    return lines(log::Level::Debug, "RecordStore(local)::set_subkeys_multiple_records lock: ");
  };
  const auto advance_ms = [&](uint64_t ms, std::size_t count) {
    (*clock_)->advance_us(ms * 1000);
    for (int i = 0; i < 2000 && reports().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::optional<LocalRecordStore::RecordGuard> held;
  std::optional<MustJoinHandle<APIResult<void>>> committing;
  std::vector<StorageManagerRecordLock> caller_lock;
  run([&]() -> Awaitable<void> {
    auto holding = store().record_lock_table().lock_record(okey(2), RecordStoreLockPurpose::Set);
    held.emplace(co_await std::move(holding));
    auto locking =
        sm().record_lock_table().lock_records({okey(1), okey(2)}, StorageManagerLockPurpose::TransactEndAndCommit);
    caller_lock = co_await std::move(locking);
    committing.emplace(
        spawn("commit", sm().commit_local_transaction({committed(1, {{0, 6}}), committed(2, {{0, 6}})}, caller_lock)));
    for (int i = 0; i < 200; ++i) co_await yield_now();
  }());
  // The clock moves only once the commit waits: it holds record 1's lock
  // (taken first, in key order) and waits for record 2's. A busy machine
  // can start it later than the yields above.
  for (int i = 0; i < 20'000 && store().record_lock_table().try_lock_record(okey(1), RecordStoreLockPurpose::Set); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  advance_ms(200, 1);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_FALSE(committing->is_finished());
  advance_ms(50, 1);
  held.reset();
  auto done = run(committing->join());
  EXPECT_EQ(text(done), "ok");
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "RecordStore(local)::set_subkeys_multiple_records lock: Duration limit exceeded: 200.000ms",
                           "RecordStore(local)::set_subkeys_multiple_records lock: Excessive duration: 250.000ms"}));
  EXPECT_EQ(local_value(2, 0), *val(6));
}

}  // namespace
}  // namespace lumerk::local_record_store_writes_test
