// The change inspection of a watched record that is a member of a
// transaction set, on twelve cores of the DHT scenario over slow, lossy
// links: A holds the record and a second member in its local store, the
// other cores hold a newer value of one subkey. The watch is set through
// the watch driver and the membership through the transaction driver; A's
// own check task dispatches the inspection, which reads the newer value
// through a background transaction and reports it once, also after a try
// deferred for foreground activity. And the waits that
// must not hang: the report waiting for the record's `Watch` lock and the
// teardown waiting for a member's lock, both released by work queued
// behind the inspection on the same background processor, and a shut-down
// begun while the transaction's get is out.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/transaction/background/background_transaction.h"
#include "lumerk_core/storage_manager/transaction/begin/tests/transaction_driver.h"
#include "lumerk_core/storage_manager/change_inspection/change_inspection_task.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::transactional_change_inspection_sim_test {
namespace {

using namespace testing;

constexpr std::size_t kCores = 12;
constexpr std::size_t kA = 0;
// A wait that has not ended by then fails its test.
constexpr uint32_t kBoundMs = 120'000;

// The DHT questions on one record that reached the other cores.
struct Asked {
  std::atomic<int> inspects{0};
  std::atomic<int> gets{0};
  std::atomic<int> begins{0};
  std::atomic<int> transaction_gets{0};
};

// The watched record, the other member of its set, and the set's signer.
struct Members {
  DhtTestRecord watched;
  DhtTestRecord member;
  KeyPair signer;
};

// Polls the simulated clock every millisecond until `done`; false when
// `limit_ms` passed first.
Awaitable<bool> until(std::function<bool()> done, uint32_t limit_ms = kBoundMs) {
  for (uint32_t waited = 0; !done(); ++waited) {
    if (waited >= limit_ms) co_return false;
    co_await lumerk::sleep(1);
  }
  co_return true;
}

// Whether a transactional get holds one of the record's subkey locks.
bool holds_get_lock(const StorageManager& sm, const OpaqueRecordKey& key) {
  const StorageManagerRecordLockTable::PurposeState state = sm.record_lock_table().purpose_state(key);
  for (const auto& [subkey, purpose] : state.subkey_lock_purpose)
    if (purpose == StorageManagerSubkeyLockPurpose::TransactGet) return true;
  return false;
}

class TransactionalChangeInspectionOnSim : public StorageManagerScenarioSuite<TransactionalChangeInspectionOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.seed = 1163;
    return recording_value_changes(options);
  }
  static std::shared_ptr<ScenarioValueChanges> app_updates() { return suite_value_changes(); }

 protected:
  void SetUp() override {
    StorageManagerScenarioSuite::SetUp();
    ASSERT_TRUE(s().cores().run_until([&] { return owner_sm()->foreground_is_idle(); }, 10'000));
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kCores; ++i) s().front(i).set_script({});
  }

  std::shared_ptr<StorageManager> owner_sm() { return sm(a()); }
  TransactionDriver driver() { return TransactionDriver(s(), a()); }

  SignedValueData value(const DhtTestRecord& record, uint32_t subkey, uint32_t seq) {
    return s().make_value(a(), record, subkey, seq, {'v', static_cast<uint8_t>(seq)});
  }
  static ValueData plain_value(const DhtTestRecord& record, uint32_t seq) {
    return *ValueData::new_with_seq(seq, {'v', static_cast<uint8_t>(seq)}, key_pair_public(record.owner));
  }

  // The watched record of two subkeys, at A with seq 0 in both and open
  // with its owner as writer, on every other core with seq 1 in subkey 1;
  // a second member in A's store only; both marked members of one set.
  Members members() {
    TransactionDriver d = driver();
    Members m{s().make_record(a(), 2), d.stored_record(), s().make_record(a(), 1).owner};
    EXPECT_TRUE(s().store_record(a(), m.watched, {{0, value(m.watched, 0, 0)}, {1, value(m.watched, 1, 0)}}, false));
    for (std::size_t i = 1; i < kCores; ++i)
      EXPECT_TRUE(s().store_record(s().core(i), m.watched, {{0, value(m.watched, 0, 0)}, {1, value(m.watched, 1, 1)}}));
    d.open(m.watched, m.watched.owner);
    d.set_membership({m.watched.key, m.member.key}, m.signer);
    return m;
  }
  void want_watch(const DhtTestRecord& record) {
    ASSERT_TRUE(lumerk::testing::drive_desired_watch(
        *owner_sm(), TransactionDriver::record_key(record),
        OutboundWatchParameters{0, 10, range(0, 1), std::nullopt, SafetySelection::unsafe()}));
  }
  // The watch given a state of its own (no nodes) and an inspection queued
  // for now, so that the next check run dispatches it.
  void inspect_now(const DhtTestRecord& record) {
    ASSERT_TRUE(lumerk::testing::drive_accepted_nodes(*owner_sm(), TransactionDriver::record_key(record), {}));
    queue_inspection(record);
  }
  // No longer wanted: ended on its nodes and gone from A's manager.
  void end_watch(const DhtTestRecord& record) {
    ASSERT_TRUE(lumerk::testing::drive_desired_watch(*owner_sm(), TransactionDriver::record_key(record), std::nullopt));
    ASSERT_TRUE(s().cores().run_until([&] { return !watch_state(record); }, 20'000));
  }
  void queue_inspection(const DhtTestRecord& record) {
    owner_sm()->with_inner([&](StorageManagerInner& inner) {
      inner.outbound_watch_manager.enqueue_change_inspect(TransactionDriver::record_key(record), range(0, 1), 0);
    });
  }

  // Every other core counts the questions on `key` it is sent and answers
  // them as it would.
  std::shared_ptr<Asked> count_questions(const OpaqueRecordKey& key) {
    auto asked = std::make_shared<Asked>();
    for (std::size_t i = 1; i < kCores; ++i)
      s().front(i).set_script([asked, key](const RPCMessage& msg) -> std::optional<RPCAnswer> {
        const auto& q = msg.operation.kind().as_question()->detail().value;
        if (const auto* inspect = std::get_if<RPCOperationInspectValueQ>(&q); inspect && inspect->fields().key == key)
          asked->inspects.fetch_add(1);
        if (const auto* get = std::get_if<RPCOperationGetValueQ>(&q); get && get->fields().key == key)
          asked->gets.fetch_add(1);
        if (const auto* begin = std::get_if<RPCOperationTransactBeginQ>(&q); begin && begin->fields().key == key)
          asked->begins.fetch_add(1);
        if (const auto* command = std::get_if<RPCOperationTransactCommandQ>(&q);
            command && command->fields().key == key && command->fields().command == TransactCommand::Get)
          asked->transaction_gets.fetch_add(1);
        return std::nullopt;
      });
    return asked;
  }

  // What A's application was told about the record (an earlier test's
  // record may still end its watch meanwhile).
  static std::vector<ValueChangeReport> updates_of(ScenarioValueChanges& changes, const DhtTestRecord& record) {
    std::vector<ValueChangeReport> out;
    for (ValueChangeReport& report : changes.of(kA))
      if (report.key.value().key == record.key.value()) out.push_back(std::move(report));
    return out;
  }
  std::vector<ValueChangeReport> updates(const DhtTestRecord& record) { return updates_of(*app_updates(), record); }
  std::optional<OutboundWatchState> watch_state(const DhtTestRecord& record) {
    return owner_sm()->with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatchState> {
      const OutboundWatch* w = inner.outbound_watch_manager.watch(record.key);
      return w ? w->state : std::nullopt;
    });
  }
  std::optional<OutboundTransactionHandle> transaction_of(const OpaqueRecordKey& key) {
    return owner_sm()->with_inner([&](const StorageManagerInner& inner) {
      return inner.outbound_transaction_manager.transaction_handle_for_record(key);
    });
  }
  std::vector<std::string> stor_lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : logs->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  void expect_the_change_reported_once(const DhtTestRecord& record) {
    const std::vector<ValueChangeReport> told = updates(record);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].key, TransactionDriver::record_key(record));
    EXPECT_EQ(told[0].subkeys, range(1, 1));
    EXPECT_EQ(told[0].count, 9u);
    EXPECT_EQ(told[0].value, std::optional(plain_value(record, 1)));
  }

  log::ScopedCapture logs;
};

TEST_F(TransactionalChangeInspectionOnSim, AMembersWatchReportsTheNewerNetworkValueReadThroughABackgroundTransaction) {
  const Members m = members();
  const std::shared_ptr<Asked> asked = count_questions(m.watched.key);

  // The check task places the watch; the nodes it gains ask for an
  // inspection, which finds subkey 1 newer on the network.
  want_watch(m.watched);
  ASSERT_TRUE(s().cores().run_until([&] { return !updates(m.watched).empty(); }, 30'000)) << "no report";
  ASSERT_TRUE(s().cores().run_until([&] { return !transaction_of(m.watched.key); }, 30'000));
  s().cores().run_for(1'000);
  expect_the_change_reported_once(m.watched);
  const std::optional<OutboundWatchState> state = watch_state(m.watched);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->nodes().empty());
  // Read through the transaction, whose value is remembered as reported;
  // never with a plain get, which would have taken the record out of its
  // set.
  EXPECT_EQ(state->last_reported_subkey_seqs(), (std::map<uint32_t, std::optional<ValueSeqNum>>{{1, 1}}));
  EXPECT_GE(asked->begins.load(), 1);
  EXPECT_GE(asked->transaction_gets.load(), 1);
  EXPECT_EQ(asked->gets.load(), 0);
  const std::optional<LocalRecord> stored = local(a(), m.watched.key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->detail.transaction_membership,
            std::optional(TransactionMembership{{m.watched.key, m.member.key}, m.signer}));
  EXPECT_TRUE(stor_lines("transactional change inspection failed: ").empty());
  EXPECT_TRUE(stor_lines("Failed to").empty());

  // Looked at again: the change was reported already, so no transaction
  // is begun and nothing is reported.
  const int inspects = asked->inspects.load();
  const int begins = asked->begins.load();
  queue_inspection(m.watched);
  ASSERT_TRUE(s().cores().run_until([&] { return asked->inspects.load() > inspects; }, 10'000));
  s().cores().run_for(3'000);
  EXPECT_EQ(asked->begins.load(), begins);
  EXPECT_EQ(updates(m.watched).size(), 1u);

  end_watch(m.watched);
}

// Foreground activity defers the background transaction: the task asks
// for the inspection again 5 s later, logging nothing, and the next try
// reports the change.
TEST_F(TransactionalChangeInspectionOnSim, AnInspectionDeferredForTheForegroundIsQueuedAgainFiveSecondsLater) {
  const Members m = members();
  want_watch(m.watched);
  inspect_now(m.watched);
  const auto queued = [&]() -> std::optional<Timestamp> {
    return owner_sm()->with_inner([&](const StorageManagerInner& inner) -> std::optional<Timestamp> {
      const auto& queue = inner.outbound_watch_manager.needs_change_inspection;
      const auto it = queue.find(TransactionDriver::record_key(m.watched));
      if (it == queue.end()) return std::nullopt;
      return it->second.not_before;
    });
  };
  // Dispatched and queued again for later; the foreground stays busy
  // until then.
  std::optional<Timestamp> not_before;
  ASSERT_TRUE(s().cores().run_until(
      [&] {
        owner_sm()->note_foreground_activity();
        not_before = queued();
        return not_before && *not_before > 0;
      },
      10'000));
  const Timestamp seen_at = monotonic_timestamp();
  EXPECT_GT(*not_before, seen_at);
  EXPECT_LE(*not_before, seen_at + kChangeInspectionRetryDelayUs);
  EXPECT_TRUE(updates(m.watched).empty());

  ASSERT_TRUE(s().cores().run_until([&] { return !updates(m.watched).empty(); }, 20'000)) << "no report";
  EXPECT_GE(monotonic_timestamp(), *not_before);
  s().cores().run_for(1'000);
  expect_the_change_reported_once(m.watched);
  EXPECT_TRUE(stor_lines("transactional change inspection failed: ").empty());

  end_watch(m.watched);
}

// What the waits saw.
struct Waits {
  bool get_seen = false;
  bool member_locked = false;
  std::optional<OutboundTransactionHandle> handle;
  std::size_t told_before_watch_released = 0;
  bool watch_released = false;
  bool registered_when_member_released = false;
  bool member_released = false;
  bool close_granted = false;
};

// The report waits for the record's `Watch` lock, here held by the test
// as a running watch operation holds it, with a close of the record
// queued while the get held its subkey; the teardown's rollback waits for
// the other member, locked by the test once the transaction is begun.
// Both locks are let go by work queued behind the inspection on the same
// background processor, which must therefore run beside it.
TEST_F(TransactionalChangeInspectionOnSim, TheReportAndTheTeardownWaitOnlyForWorkQueuedBehindThemOnTheProcessor) {
  const Members m = members();
  std::optional<StorageManagerRecordLock> watch_lock =
      owner_sm()->record_lock_table().try_lock_record(m.watched.key, StorageManagerLockPurpose::Watch);
  ASSERT_TRUE(watch_lock);
  want_watch(m.watched);
  inspect_now(m.watched);

  const auto waits = std::make_shared<Waits>();
  auto run = [](std::shared_ptr<StorageManager> sm, Members m, std::shared_ptr<Waits> waits,
                std::shared_ptr<ScenarioValueChanges> changes, StorageManagerRecordLock watch_lock) -> Awaitable<bool> {
    const std::function<bool()> get_holds_subkey = [sm, key = m.watched.key] { return holds_get_lock(*sm, key); };
    const std::function<bool()> registered = [sm, key = m.member.key] {
      return sm->with_inner([&](const StorageManagerInner& inner) {
        return inner.outbound_transaction_manager.transaction_handle_for_record(key).has_value();
      });
    };
    const std::function<std::size_t()> told = [changes, record = m.watched] {
      return updates_of(*changes, record).size();
    };

    auto getting = until(get_holds_subkey);
    waits->get_seen = co_await std::move(getting);
    if (!waits->get_seen) co_return false;
    waits->handle = sm->with_inner([&](const StorageManagerInner& inner) {
      return inner.outbound_transaction_manager.transaction_handle_for_record(m.member.key);
    });
    std::optional<StorageManagerRecordLock> member_lock =
        sm->record_lock_table().try_lock_record(m.member.key, StorageManagerLockPurpose::Close);
    waits->member_locked = member_lock.has_value();
    auto closing = spawn(
        "close",
        [](std::shared_ptr<StorageManager> sm, OpaqueRecordKey key, std::shared_ptr<Waits> waits) -> Awaitable<void> {
          auto locking = sm->record_lock_table().lock_record(std::move(key), StorageManagerLockPurpose::Close);
          const StorageManagerRecordLock closed = co_await std::move(locking);
          waits->close_granted = true;
        }(sm, m.watched.key, waits));

    DeferredStreamProcessor& processor = sm->background_operation_processor();
    (void)processor.add_future([](StorageManagerRecordLock held, std::function<bool()> get_holds_subkey,
                                  std::function<std::size_t()> told, std::shared_ptr<Waits> waits) -> Awaitable<void> {
      auto got = until([&] { return !get_holds_subkey(); });
      co_await std::move(got);
      co_await lumerk::sleep(500);
      waits->told_before_watch_released = told();
      { const StorageManagerRecordLock released = std::move(held); }
      waits->watch_released = true;
    }(std::move(watch_lock), get_holds_subkey, told, waits));
    (void)processor.add_future([](std::optional<StorageManagerRecordLock> held, std::function<bool()> registered,
                                  std::function<std::size_t()> told, std::shared_ptr<Waits> waits) -> Awaitable<void> {
      auto reported = until([&] { return told() > 0; });
      co_await std::move(reported);
      co_await lumerk::sleep(1'000);
      waits->registered_when_member_released = registered();
      held.reset();
      waits->member_released = true;
    }(std::move(member_lock), registered, told, waits));

    auto ending =
        until([&] { return waits->watch_released && waits->member_released && waits->close_granted && !registered(); });
    const bool ended = co_await std::move(ending);
    co_await closing.join();
    co_return ended;
  };
  auto ran = s().cores().run(timeout(kBoundMs, run(owner_sm(), m, waits, app_updates(), std::move(*watch_lock))));
  ASSERT_TRUE(ran) << "the inspection hung";
  ASSERT_TRUE(*ran);
  ASSERT_TRUE(waits->get_seen);
  ASSERT_TRUE(waits->handle);
  EXPECT_TRUE(waits->member_locked);
  // The report came only once the watch lock was let go, the teardown
  // only once the member was.
  EXPECT_EQ(waits->told_before_watch_released, 0u);
  EXPECT_TRUE(waits->registered_when_member_released);
  EXPECT_TRUE(waits->close_granted);
  expect_the_change_reported_once(m.watched);
  EXPECT_FALSE(transaction_of(m.watched.key));

  end_watch(m.watched);
}

// Last of the suite: the storage manager is started again at its end.
// A's links are cut while the get is out, so the get and the teardown's
// rollback run to their time-outs under the shut-down that waits for them.
TEST_F(TransactionalChangeInspectionOnSim, AShutDownBegunDuringTheTransactionalGetEnds) {
  const Members m = members();
  want_watch(m.watched);
  inspect_now(m.watched);

  struct Seen {
    bool get_seen = false;
    bool shutdown_waited = false;
    bool shut_down = false;
  };
  const auto seen = std::make_shared<Seen>();
  auto run = [](std::shared_ptr<StorageManager> sm, DhtScenario* s, OpaqueRecordKey key,
                std::shared_ptr<Seen> seen) -> Awaitable<void> {
    auto getting = until([&] { return holds_get_lock(*sm, key); });
    seen->get_seen = co_await std::move(getting);
    if (!seen->get_seen) co_return;
    for (std::size_t i = 1; i < kCores; ++i) {
      s->cores().net().cut(s->core(kA).host(), s->core(i).host());
      s->cores().net().cut(s->core(i).host(), s->core(kA).host());
    }
    auto stopping = spawn("shutdown", sm->shutdown());
    co_await lumerk::sleep(100);
    seen->shutdown_waited = !stopping.is_finished();
    co_await stopping.join();
    seen->shut_down = true;
  };
  auto ran = s().cores().run(timeout(kBoundMs, run(owner_sm(), &s(), m.watched.key, seen)));
  for (std::size_t i = 1; i < kCores; ++i) {
    s().cores().net().restore(a().host(), s().core(i).host());
    s().cores().net().restore(s().core(i).host(), a().host());
  }
  EXPECT_TRUE(ran) << "the shut-down hung";
  EXPECT_TRUE(seen->get_seen);
  EXPECT_TRUE(seen->shutdown_waited);
  EXPECT_TRUE(seen->shut_down);
  // Nothing came back, so the get saw only the local copy and nothing was
  // reported; the teardown ran, and failed, inside the shut-down (so did
  // that of an inspection the watch's reconcile asked for meanwhile, if
  // its transaction was begun before).
  EXPECT_TRUE(updates(m.watched).empty());
  EXPECT_GE(stor_lines(kBackgroundTeardownFailedPrefix).size(), 1u);
  // Started again as a core starts it: the watch it kept is loaded and
  // its nodes looked up.
  auto restarted = s().cores().run(owner_sm()->init());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  auto attached = s().cores().run(owner_sm()->post_init());
  ASSERT_TRUE(attached) << attached.error().to_string();
  set_online(a(), true);
  s().cores().run_for(2'000);
}

}  // namespace
}  // namespace lumerk::sim::transactional_change_inspection_sim_test
