// Background transactions on twelve cores of the DHT scenario over slow,
// lossy links, with the begin going to the cores' own transaction
// servers: the gate and the probes that refuse a run before anything
// changes, a whole run with its temporary opens, stored signers and
// teardown rollback, the rollback of a whole transaction, a run dropped
// while its action runs, and a teardown whose rollback cannot reach the
// servers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/transaction/background/background_transaction.h"
#include "lumerk_core/storage_manager/transaction/begin/tests/transaction_driver.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_core/storage_manager/transaction/rollback/rollback_transaction.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::background_transaction_sim_test {
namespace {

using namespace testing;

constexpr std::size_t kCores = 12;
// A run that has not ended by then fails its test.
constexpr uint32_t kRunLimitMs = 120'000;

// What the action saw.
struct Seen {
  int calls = 0;
  std::vector<RecordKey> keys;
  std::optional<OutboundTransactionHandle> handle;
};

class BackgroundTransactionOnSim : public StorageManagerScenarioSuite<BackgroundTransactionOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    return options;
  }

 protected:
  void SetUp() override {
    StorageManagerScenarioSuite::SetUp();
    // A foreground begin of an earlier test keeps the gate shut for 5 s.
    ASSERT_TRUE(s().cores().run_until([&] { return owner_sm()->foreground_is_idle(); }, 10'000));
  }

  TransactionDriver driver() { return TransactionDriver(s(), a()); }
  std::shared_ptr<StorageManager> owner_sm() { return sm(a()); }

  // A new signing key pair of the owner core's kind.
  KeyPair new_signer() { return s().make_record(a(), 1).owner; }

  static TransactionMembership membership(const std::vector<DhtTestRecord>& records, const KeyPair& signer) {
    TransactionMembership m{{}, signer};
    for (const DhtTestRecord& record : records) m.record_set.push_back(record.key);
    return m;
  }

  // An action that notes what it was given and hands back `output`.
  static BackgroundAction<int> noting(Seen& seen, int output = 7) {
    return [&seen, output](std::vector<RecordKey> keys,
                           OutboundTransactionHandle handle) -> Awaitable<BackgroundActionResult<int>> {
      ++seen.calls;
      seen.keys = std::move(keys);
      seen.handle = handle;
      co_return BackgroundActionResult<int>{output, false};
    };
  }

  APIResult<int> run(TransactionMembership m, const DhtTestRecord& triggering, BackgroundAction<int> action) {
    auto ended = s().cores().run(timeout(
        kRunLimitMs, background_transaction<int>(owner_sm(), std::move(m), TransactionDriver::record_key(triggering),
                                                 std::move(action))));
    if (!ended) return err(LumerkAPIError::generic("run did not end"));
    return std::move(*ended);
  }

  std::optional<OpenedRecord> opened(const OpaqueRecordKey& key) {
    return owner_sm()->with_inner([&](const StorageManagerInner& inner) -> std::optional<OpenedRecord> {
      const auto it = inner.opened_records.find(key);
      if (it == inner.opened_records.end()) return std::nullopt;
      return it->second;
    });
  }
  std::vector<std::string> stor_lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : logs->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  static void expect_error(const APIResult<int>& result, const LumerkAPIError& expected) {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().to_string(), expected.to_string());
  }

  log::ScopedCapture logs;
};

TEST_F(BackgroundTransactionOnSim, TheGateAndTheChecksRefuseARunAndLeaveNothingBehind) {
  TransactionDriver d = driver();
  const DhtTestRecord first = d.stored_record();
  const DhtTestRecord second = d.stored_record();
  const DhtTestRecord third = d.stored_record();
  const KeyPair signer = new_signer();
  const TransactionMembership set = membership({first, second, third}, signer);
  d.set_membership(set.record_set, signer);
  Seen seen;

  // Foreground activity within 5 s.
  EXPECT_EQ(kBackgroundDeferredText.size(), 55u);
  owner_sm()->note_foreground_activity();
  expect_error(run(set, first, noting(seen)), LumerkAPIError::try_again(std::string(kBackgroundDeferredText)));
  s().cores().run_for(5'001);

  // A member's record lock held exclusively.
  {
    const StorageManagerRecordLock closing =
        s().cores().run(owner_sm()->record_lock_table().lock_record(third.key, StorageManagerLockPurpose::Close));
    expect_error(run(set, first, noting(seen)), LumerkAPIError::try_again(std::string(kBackgroundPeekContendedText)));
  }

  // The second member in another (background) transaction: the first,
  // opened for the run before the second was checked, is gone again.
  d.open(second, second.owner);
  const std::optional<OpenedRecord> second_open = opened(second.key);
  const APIResult<OutboundTransactionHandle> other = d.begin_background({TransactionDriver::record_key(second)});
  ASSERT_TRUE(other) << other.error().to_string();
  expect_error(run(set, first, noting(seen)),
               LumerkAPIError::try_again(std::string(kBackgroundMemberBusyPrefix) + second.key.to_string()));
  EXPECT_FALSE(opened(first.key));
  EXPECT_EQ(opened(second.key), second_open);
  d.retire(*other);

  // A member the local store does not hold, one without a stored
  // membership, and a triggering record that is neither open nor stored.
  const DhtTestRecord unstored = s().make_record(a(), 1);
  const DhtTestRecord unmarked = d.stored_record();
  expect_error(
      run(membership({first, unstored}, signer), first, noting(seen)),
      LumerkAPIError::generic("background transaction member has no local record: " + unstored.key.to_string()));
  expect_error(run(membership({first, unmarked}, signer), first, noting(seen)),
               LumerkAPIError::generic("background transaction member has no stored operation signer: " +
                                       unmarked.key.to_string()));
  expect_error(run(set, unstored, noting(seen)),
               LumerkAPIError::generic("triggering record missing for background transaction"));
  EXPECT_FALSE(opened(first.key));
  EXPECT_FALSE(opened(third.key));

  // An empty set passes the checks and is refused by the begin.
  expect_error(run(TransactionMembership{{}, signer}, first, noting(seen)),
               LumerkAPIError::missing_argument("begin_transaction requires one or more records", "record_keys"));
  EXPECT_EQ(seen.calls, 0);
  EXPECT_TRUE(owner_sm()->foreground_is_idle());
}

TEST_F(BackgroundTransactionOnSim, ARunSignsWithTheStoredSignersAndRollsBackAtTeardown) {
  TransactionDriver d = driver();
  const BareSharedSecret encryption(std::vector<uint8_t>(32, 0xee));
  const DhtTestRecord open = d.stored_record();
  d.open(open, open.owner, encryption);
  const DhtTestRecord closed = d.stored_record(3);
  const DhtTestRecord triggering = d.stored_record(1);  // not a member
  const KeyPair signer = new_signer();
  const TransactionMembership set = membership({closed, open}, signer);
  d.set_membership(set.record_set, signer);
  const std::optional<OpenedRecord> open_before = opened(open.key);
  const std::optional<SafetySelection> lent =
      owner_sm()->local_record_store()->safety_selection_of(triggering.key).value();
  ASSERT_TRUE(lent);

  // What the action finds while it runs.
  std::optional<OpenedRecord> closed_during;
  std::optional<OutboundTransactionKind> kind;
  std::vector<KeyPair> signers;
  Seen seen;
  const BackgroundAction<int> inner = noting(seen, 42);
  const APIResult<int> result = run(
      set, triggering,
      [&](std::vector<RecordKey> keys, OutboundTransactionHandle h) -> Awaitable<BackgroundActionResult<int>> {
        closed_during = opened(closed.key);
        d.manager([&](OutboundTransactionManager& m) {
          kind = m.transaction_kind(h);
          for (const OpaqueRecordKey& key : set.record_set)
            signers.push_back(m.transaction_state_lookup(h).value()->record_state(key)->record_params.signing_keypair);
        });
        co_return co_await inner(std::move(keys), h);
      });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, 42);
  ASSERT_EQ(seen.calls, 1);
  // In member order; the open member with its encryption key.
  EXPECT_EQ(seen.keys, (std::vector<RecordKey>{TransactionDriver::record_key(closed),
                                               TransactionDriver::record_key(open, encryption)}));
  EXPECT_EQ(closed_during, (OpenedRecord{std::nullopt, *lent, std::nullopt}));
  EXPECT_EQ(kind, OutboundTransactionKind::Background);
  EXPECT_EQ(signers, (std::vector<KeyPair>{signer, signer}));

  // Torn down: rolled back and gone, the temporary open removed, the
  // member that was open as it was, and the foreground never stamped.
  EXPECT_FALSE(d.held(*seen.handle));
  EXPECT_FALSE(opened(closed.key));
  EXPECT_EQ(opened(open.key), open_before);
  EXPECT_TRUE(owner_sm()->foreground_is_idle());

  // An action that reports a commit is left alone by the teardown (one
  // without output, as the change inspection's).
  std::optional<OutboundTransactionHandle> committed;
  auto committing = s().cores().run(
      timeout(kRunLimitMs,
              background_transaction<void>(
                  owner_sm(), set, TransactionDriver::record_key(triggering),
                  [&](std::vector<RecordKey>, OutboundTransactionHandle h) -> Awaitable<BackgroundActionResult<void>> {
                    committed = h;
                    co_return BackgroundActionResult<void>{{}, true};
                  })));
  ASSERT_TRUE(committing);
  ASSERT_TRUE(*committing) << committing->error().to_string();
  ASSERT_TRUE(committed);
  EXPECT_TRUE(d.held(*committed));
  EXPECT_FALSE(opened(closed.key));
  d.retire(*committed);
}

TEST_F(BackgroundTransactionOnSim, RollbackOfAWholeTransaction) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new();
  const std::shared_ptr<StorageManager> sm = owner_sm();
  const auto rollback = [&](OutboundTransactionHandle h) {
    auto ended = s().cores().run(timeout(kRunLimitMs, rollback_transaction(sm, h)));
    return ended ? std::move(*ended) : APIResult<void>(err(LumerkAPIError::generic("rollback did not end")));
  };

  // Background kind: rolled back and dropped, the foreground not stamped.
  d.set_membership({record.key}, record.owner);
  const APIResult<OutboundTransactionHandle> background = d.begin_background({TransactionDriver::record_key(record)});
  ASSERT_TRUE(background) << background.error().to_string();
  const APIResult<void> rolled = rollback(*background);
  EXPECT_TRUE(rolled || rolled.error().message().starts_with("rollback of ")) << rolled.error().to_string();
  EXPECT_EQ(d.held(*background), !rolled);
  d.retire(*background);
  EXPECT_TRUE(sm->foreground_is_idle());
  // Gone already: nothing to do.
  EXPECT_TRUE(rollback(*background));

  // Offline: refused, and the transaction stays registered; of
  // foreground kind, it stamps the activity even so.
  // Over the lossy links a begin can miss its consensus of holders and
  // answer TryAgain, as a caller is told to; the rollback is what is tested.
  APIResult<OutboundTransactionHandle> foreground = d.begin({TransactionDriver::record_key(record)});
  for (int again = 0; again < 3 && !foreground && foreground.error().variant() == LumerkAPIError::Variant::TryAgain;
       ++again)
    foreground = d.begin({TransactionDriver::record_key(record)});
  ASSERT_TRUE(foreground) << foreground.error().to_string();
  s().cores().run_for(5'001);
  set_online(a(), false);
  const APIResult<void> offline = rollback(*foreground);
  set_online(a(), true);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().to_string(), LumerkAPIError::try_again("dht is not online").to_string());
  EXPECT_TRUE(d.held(*foreground));
  // Dropped at once (its node transactions expire on their servers): what
  // still shuts the gate is the stamp.
  s().cores().run(drop_transaction_locked(sm, *foreground));
  ASSERT_FALSE(d.held(*foreground));
  EXPECT_FALSE(sm->foreground_is_idle());
}

TEST_F(BackgroundTransactionOnSim, ARunDroppedWhileItsActionRunsLeavesNoOpenAndNoTransaction) {
  TransactionDriver d = driver();
  const DhtTestRecord closed = d.stored_record();
  const DhtTestRecord open = d.open_new();
  const KeyPair signer = new_signer();
  const TransactionMembership set = membership({closed, open}, signer);
  d.set_membership(set.record_set, signer);
  const std::optional<OpenedRecord> open_before = opened(open.key);

  Seen seen;
  const BackgroundAction<int> endless = [&](std::vector<RecordKey> keys,
                                            OutboundTransactionHandle h) -> Awaitable<BackgroundActionResult<int>> {
    seen.keys = std::move(keys);
    seen.handle = h;
    co_await lumerk::sleep(600'000);
    co_return BackgroundActionResult<int>{0, false};
  };
  bool opened_during = false;
  const auto drop_once_acting = [&]() -> Awaitable<void> {
    while (!seen.handle) co_await lumerk::sleep(20);
    opened_during = opened(closed.key).has_value();
    co_await lumerk::sleep(200);
  };
  auto raced = s().cores().run(
      timeout(kRunLimitMs,
              race_first(background_transaction<int>(owner_sm(), set, TransactionDriver::record_key(open), endless),
                         drop_once_acting())));
  ASSERT_TRUE(raced);
  ASSERT_FALSE(raced->has_value());  // the run lost the race and was dropped
  ASSERT_TRUE(seen.handle);
  EXPECT_TRUE(opened_during);
  // At once: neither the temporary open nor the transaction is left.
  EXPECT_FALSE(opened(closed.key));
  EXPECT_EQ(opened(open.key), open_before);
  EXPECT_FALSE(d.held(*seen.handle));
  // Its rollback runs in the background and lets the records go.
  ASSERT_TRUE(s().cores().run_until(
      [&] {
        return owner_sm()
            ->record_lock_table()
            .try_lock_records(set.record_set, StorageManagerLockPurpose::Close)
            .has_value();
      },
      30'000));
}

TEST_F(BackgroundTransactionOnSim, ATeardownWhoseRollbackFailsStillDropsTheTransaction) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new();
  const KeyPair signer = new_signer();
  const TransactionMembership set = membership({record}, signer);
  d.set_membership(set.record_set, signer);

  // The action cuts the owner off from every server holding a node
  // transaction of it, until the run has ended.
  Seen seen;
  std::size_t cut_off = 0;
  std::set<std::size_t> servers;
  const APIResult<int> result =
      run(set, record,
          [&](std::vector<RecordKey> keys, OutboundTransactionHandle h) -> Awaitable<BackgroundActionResult<int>> {
            seen.keys = std::move(keys);
            seen.handle = h;
            for (const NodeTransaction& node : d.node_transactions(h, record.key))
              for (std::size_t i = 1; i < kCores; ++i)
                if (s().core(i).node_id() == node.rnxid.node_id) servers.insert(i);
            for (const std::size_t i : servers) {
              s().cores().net().cut(a().host(), s().core(i).host());
              s().cores().net().cut(s().core(i).host(), a().host());
              ++cut_off;
            }
            co_return BackgroundActionResult<int>{5, false};
          });
  for (const std::size_t i : servers) {
    s().cores().net().restore(a().host(), s().core(i).host());
    s().cores().net().restore(s().core(i).host(), a().host());
  }
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, 5);
  ASSERT_TRUE(seen.handle);
  EXPECT_GE(cut_off, 1u);
  const std::vector<std::string> failed = stor_lines(kBackgroundTeardownFailedPrefix);
  ASSERT_EQ(failed.size(), 1u);
  // The servers are silent, or with them cut off the owner lost its
  // readiness first.
  const std::string no_answer = "TryAgain: rollback of " + seen.handle->to_string() + " got no answer from: {";
  const std::string offline = LumerkAPIError::try_again("dht is not online").to_string();
  const std::string why = failed[0].substr(kBackgroundTeardownFailedPrefix.size());
  EXPECT_TRUE(why.starts_with(no_answer) || why == offline) << failed[0];
  // Gone here all the same: a plain set of the member goes through.
  EXPECT_FALSE(d.held(*seen.handle));
  auto set_ended = s().cores().run(
      timeout(kRunLimitMs, owner_sm()->set_value(TransactionDriver::record_key(record), 0, {1, 2, 3}, std::nullopt)));
  ASSERT_TRUE(set_ended);
  EXPECT_TRUE(*set_ended) << set_ended->error().to_string();
  for (const auto& r : logs->records())
    EXPECT_EQ(r.message.find(signer.value().secret.secret_text()), std::string::npos);
}

}  // namespace
}  // namespace lumerk::sim::background_transaction_sim_test
