// The rehydration of a transaction set on twelve cores of the DHT
// scenario over slow, lossy links (the last core hostile), its members'
// values first held by two nodes only: opening a member lets the storage
// manager's own task rehydrate the whole set through one background
// transaction; a wide member's writes go at most eight at a time; a
// member newer on the network, or a hostile node claiming newer numbers
// in its begin answers, leaves every node as it was; a stop during the
// pushes is TryAgain and a rollback, so is a refused write with its
// error; a commit after dropped pushes ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/sim/tests/transact_client.h"
#include "lumerk_core/storage_manager/transaction/begin/tests/transaction_driver.h"
#include "lumerk_core/storage_manager/rehydrate/rehydrate.h"
#include "lumerk_core/storage_manager/rehydrate/rehydrate_transaction_set.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_core/storage_manager/transaction/commit/commit_transaction.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::transaction_set_rehydration_sim_test {
namespace {

using namespace testing;

constexpr std::size_t kCores = 12;
constexpr std::size_t kHostile = kCores - 1;
constexpr uint16_t kSubkeys = 2;
constexpr ValueSeqNum kHeld = 7;
constexpr uint32_t kBoundMs = 120'000;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class TransactionSetRehydrationOnSim : public StorageManagerScenarioSuite<TransactionSetRehydrationOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 162;
    return options;
  }

 protected:
  void SetUp() override {
    StorageManagerScenarioSuite::SetUp();
    // A background run needs a quiet foreground.
    ASSERT_TRUE(s().cores().run_until([&] { return owner_sm()->foreground_is_idle(); }, 10'000));
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kCores; ++i) s().front(i).set_script({});
    s().cores().net().set_link(a().host(), s().hostile().host(), varied_link(0, kHostile));
    s().cores().net().set_link(s().hostile().host(), a().host(), varied_link(kHostile, 0));
  }

  std::shared_ptr<StorageManager> owner_sm() { return sm(a()); }
  TransactionDriver driver() { return TransactionDriver(s(), a()); }

  // A record of A's with every subkey at kHeld locally, held by the two
  // honest cores nearest its key only (subkey `newer` at `newer_seq` there).
  DhtTestRecord thinly_held(std::optional<DhtTestRecord> made = std::nullopt, std::optional<uint32_t> newer = {},
                            ValueSeqNum newer_seq = 0, uint16_t subkeys = kSubkeys) {
    const DhtTestRecord record = made ? *made : s().make_record(a(), subkeys);
    std::vector<std::pair<uint32_t, SignedValueData>> mine, theirs;
    for (uint32_t k = 0; k < record.subkeys; ++k) {
      mine.emplace_back(k, s().make_value(a(), record, k, kHeld, bytes("held " + std::to_string(k))));
      theirs.push_back(k == newer ? std::pair{k, s().make_value(a(), record, k, newer_seq, bytes("newer"))}
                                  : mine.back());
    }
    EXPECT_TRUE(s().store_record(a(), record, mine, false));
    for (const std::size_t i : closest_cores(s(), record.key, 2, {0, kHostile}))
      EXPECT_TRUE(s().store_record(s().core(i), record, theirs));
    return record;
  }
  // The records made members of one set, each signing with its owner.
  void make_set(const std::vector<DhtTestRecord>& records) {
    std::vector<OpaqueRecordKey> set;
    for (const DhtTestRecord& record : records) set.push_back(record.key);
    for (const DhtTestRecord& record : records)
      ASSERT_TRUE(owner_sm()->local_record_store()->set_transaction_membership(record.key, set, record.owner).value());
  }
  // How many honest cores other than A store `seq` at `subkey`.
  std::size_t holders(const DhtTestRecord& record, uint32_t subkey, ValueSeqNum seq) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < kHostile; ++i) {
      const SeqList seqs = stored_seqs(s().core(i), record);
      if (seqs.size() > subkey && seqs[subkey] == std::optional<ValueSeqNum>(seq)) ++n;
    }
    return n;
  }
  // Every subkey's holders of every record, as the test began.
  std::vector<std::size_t> all_holders(const std::vector<DhtTestRecord>& records, ValueSeqNum seq) {
    std::vector<std::size_t> out;
    for (const DhtTestRecord& record : records)
      for (uint32_t k = 0; k < record.subkeys; ++k) out.push_back(holders(record, k, seq));
    return out;
  }
  bool unlocked(const std::vector<OpaqueRecordKey>& keys) {
    return owner_sm()->record_lock_table().try_lock_records(keys, StorageManagerLockPurpose::Close).has_value();
  }
  bool no_transaction() {
    return driver().manager([](OutboundTransactionManager& m) { return m.transactions().empty(); });
  }
  // The run left no transaction and no lock behind, and once anything it
  // sent has landed every subkey has the holders it had `before`.
  void expect_gone_and_unwritten(const std::vector<DhtTestRecord>& records, const std::vector<std::size_t>& before) {
    EXPECT_TRUE(no_transaction());
    std::vector<OpaqueRecordKey> keys;
    for (const DhtTestRecord& record : records) keys.push_back(record.key);
    EXPECT_TRUE(s().cores().run_until([&] { return unlocked(keys); }, 30'000));
    s().cores().run_for(1'000);
    EXPECT_EQ(all_holders(records, kHeld), before);
  }
  std::vector<std::string> lines(std::string_view prefix, log::Level level = log::Level::Debug) {
    std::vector<std::string> out;
    for (const auto& r : logs->matching(level, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  std::string member_line(const DhtTestRecord& record) {
    const std::vector<std::string> found = lines("Rehydration member " + record.key.to_string() + ": ");
    EXPECT_EQ(found.size(), 1u) << record.key.to_string();
    return found.empty() ? std::string() : found.front();
  }

  APIResult<RehydrationReport> rehydrate(const DhtTestRecord& record, StopToken stop = {}) {
    auto ended = s().cores().run(timeout(
        kBoundMs, rehydrate_record(owner_sm(), record.key, ValueSubkeyRangeSet{}, set_count(), std::move(stop))));
    if (!ended) return err(LumerkAPIError::generic("rehydration did not end"));
    return std::move(*ended);
  }
  static uint64_t set_count() { return internal_config().network.dht.set_value_count; }

  log::ScopedCapture logs;
};

// Opening a member queues its request, the storage manager's task routes
// it through one background transaction over the set: begun, pushed,
// ended, committed and flushed, and every member is then held widely.
TEST_F(TransactionSetRehydrationOnSim, OpeningAMemberRehydratesTheWholeSetThroughOneTransaction) {
  const DhtTestRecord first = thinly_held();
  const DhtTestRecord second = thinly_held();
  make_set({first, second});
  ASSERT_EQ(all_holders({first, second}, kHeld), std::vector<std::size_t>(4, 2u));

  auto opened = s().cores().run(
      owner_sm()->open_record(TransactionDriver::record_key(first), std::nullopt, SafetySelection::unsafe()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(owner_sm()->has_rehydration_requests());

  // The flush ends the run; a TryAgain on the lossy links is put back and
  // tried again a second later.
  const std::string flushed = "StorageManager::flush_committed_transaction_locked[";
  ASSERT_TRUE(s().cores().run_until(
      [&] {
        for (const std::string& line : lines(flushed))
          if (line.ends_with("](ret: Ok(()))")) return true;
        return false;
      },
      90'000))
      << "no transaction was flushed";
  ASSERT_TRUE(s().cores().run_until([&] { return no_transaction() && unlocked({first.key, second.key}); }, 30'000));
  EXPECT_FALSE(owner_sm()->has_rehydration_requests());
  EXPECT_TRUE(lines("Rehydration request failed: ", log::Level::Error).empty());
  // Ended and committed on the nodes before the flush.
  for (const std::string stage : {"end_transaction_locked[", "commit_transaction_locked["}) {
    const std::vector<std::string> ended = lines("StorageManager::" + stage);
    EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [](const std::string& line) {
      return line.ends_with("](ret: Ok(()))");
    })) << stage;
  }

  // Both members planned; every subkey of each pushed.
  for (const DhtTestRecord& record : {first, second})
    EXPECT_TRUE(member_line(record).find(": 2 values to push (network_newer=false local_seqs=[Some(7), Some(7)]") !=
                std::string::npos)
        << member_line(record);
  EXPECT_TRUE(lines("Not rehydrating transaction set for ").empty());
  for (const DhtTestRecord& record : {first, second}) {
    SCOPED_TRACE(record.key.to_string());
    for (uint32_t k = 0; k < kSubkeys; ++k) EXPECT_GE(holders(record, k, kHeld), set_count()) << "subkey " << k;
    // Still members, their local values as they were.
    const std::optional<LocalRecord> held = local(a(), record.key);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->subkey_seqs, (std::vector<ValueSeqNum>{kHeld, kHeld}));
    auto membership = owner_sm()->local_record_store()->transaction_membership_of(record.key);
    ASSERT_TRUE(membership && *membership);
    EXPECT_EQ((*membership)->record_set, (std::vector<OpaqueRecordKey>{first.key, second.key}));
  }
  for (const auto& r : logs->records()) {
    EXPECT_EQ(r.message.find(first.owner.value().secret.secret_text()), std::string::npos);
    EXPECT_EQ(r.message.find(second.owner.value().secret.secret_text()), std::string::npos);
  }
}

// A member of twelve subkeys: at most eight writes in flight, the writes
// of different members never at once, and only the requested record's
// subkeys in the report.
TEST_F(TransactionSetRehydrationOnSim, AtMostEightWritesOfOneMemberAreInFlight) {
  const DhtTestRecord wide = thinly_held(std::nullopt, std::nullopt, 0, 12);
  const DhtTestRecord other = thinly_held();
  make_set({wide, other});

  // The subkeys each record has locked for a write, sampled every
  // simulated millisecond while the run goes on.
  std::size_t most = 0;
  bool together = false;
  const auto writes_of = [&](const DhtTestRecord& record) {
    std::size_t n = 0;
    for (const auto& [subkey, purpose] : owner_sm()->record_lock_table().purpose_state(record.key).subkey_lock_purpose)
      if (purpose == StorageManagerSubkeyLockPurpose::TransactSet) ++n;
    return n;
  };
  const auto sample = [&]() -> Awaitable<void> {
    for (;;) {
      const std::size_t mine = writes_of(wide), theirs = writes_of(other);
      most = std::max(most, mine);
      together = together || (mine > 0 && theirs > 0);
      co_await lumerk::sleep(1);
    }
  };
  auto raced = s().cores().run(timeout(
      kBoundMs,
      race_first(rehydrate_record(owner_sm(), wide.key, ValueSubkeyRangeSet{}, set_count(), StopToken()), sample())));
  ASSERT_TRUE(raced && *raced) << "the rehydration did not end";
  const APIResult<RehydrationReport>& report = **raced;
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->rehydrated, range(0, 11)) << report->rehydrated.debug_text();
  EXPECT_EQ(most, kRehydrationPushesInFlight);
  EXPECT_FALSE(together);
  for (uint32_t k = 0; k < wide.subkeys; ++k) EXPECT_GE(holders(wide, k, kHeld), set_count()) << "subkey " << k;
  for (uint32_t k = 0; k < other.subkeys; ++k) EXPECT_GE(holders(other, k, kHeld), set_count()) << "subkey " << k;
}

// The second member is newer on the network: both members are planned,
// nothing is written anywhere and the transaction is rolled back.
TEST_F(TransactionSetRehydrationOnSim, AMemberNewerOnTheNetworkLeavesTheSetUnwrittenAndRolledBack) {
  const DhtTestRecord first = thinly_held();
  const DhtTestRecord second = thinly_held(std::nullopt, 1, 9);
  make_set({first, second});
  const std::vector<std::size_t> before = all_holders({first, second}, kHeld);

  const APIResult<RehydrationReport> report = rehydrate(first);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(*report, (RehydrationReport{first.key, ValueSubkeyRangeSet::full(), set_count(), {}}));
  EXPECT_NE(member_line(first).find(": 2 values to push (network_newer=false"), std::string::npos);
  EXPECT_NE(member_line(second).find(": 1 values to push (network_newer=true local_seqs=[Some(7), Some(7)] "
                                     "network_seqs=[Some(7), Some(9)])"),
            std::string::npos)
      << member_line(second);
  EXPECT_EQ(lines("Not rehydrating transaction set for ").size(), 1u);
  EXPECT_EQ(
      lines("Not rehydrating transaction set for " + first.key.to_string() + ": network is newer than local").size(),
      1u);
  EXPECT_TRUE(lines("StorageManager::end_transaction_locked[").empty());
  expect_gone_and_unwritten({first, second}, before);
  EXPECT_EQ(holders(second, 1, 9), 2u);
}

// The hostile core, nearest the records, claims far newer numbers in its
// begin answers: the run refuses and nothing is written.
TEST_F(TransactionSetRehydrationOnSim, HostileBeginAnswersClaimingNewerNumbersAreRefusedNeverWritten) {
  std::vector<DhtTestRecord> records;
  for (int tries = 0; tries < 256 && records.size() < 2; ++tries) {
    DhtTestRecord candidate = s().make_record(a(), kSubkeys);
    if (closest_cores(s(), candidate.key, 3, {0})[0] == kHostile) records.push_back(thinly_held(candidate));
  }
  ASSERT_EQ(records.size(), 2u);
  make_set(records);
  const std::vector<std::size_t> before = all_holders(records, kHeld);

  int asked = 0;
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const RPCQuestion* q = msg.operation.kind().as_question();
    const auto* begin = q ? std::get_if<RPCOperationTransactBeginQ>(&q->detail().value) : nullptr;
    if (begin == nullptr) return std::nullopt;
    std::optional<SignedValueDescriptor> descriptor;
    for (const DhtTestRecord& record : records)
      if (record.key == begin->fields().key && begin->fields().want_descriptor) descriptor = record.descriptor;
    ++asked;
    return RPCAnswer(RPCAnswerDetail{*RPCOperationTransactBeginA::create(
        true, false, std::move(descriptor), 0x5eed0000u + static_cast<uint64_t>(asked), 10'000'000, {99, 99}, {})});
  });
  LinkParams fast;
  fast.latency = std::chrono::milliseconds(1);
  s().cores().net().set_link(a().host(), s().hostile().host(), fast);
  s().cores().net().set_link(s().hostile().host(), a().host(), fast);

  const APIResult<RehydrationReport> report = rehydrate(records[0]);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->rehydrated.empty());
  EXPECT_GE(asked, 1);
  EXPECT_NE(member_line(records[0]).find("network_newer=true"), std::string::npos) << member_line(records[0]);
  EXPECT_NE(member_line(records[0]).find("Some(99)"), std::string::npos);
  EXPECT_EQ(lines("Not rehydrating transaction set for " + records[0].key.to_string()).size(), 1u);
  EXPECT_TRUE(lines("StorageManager::end_transaction_locked[").empty());
  expect_gone_and_unwritten(records, before);
}

// A stop while the pushes are pending: TryAgain, and the teardown rolls
// the transaction back; nothing reaches a node's store.
TEST_F(TransactionSetRehydrationOnSim, AStopDuringThePushesIsTryAgainAndARollback) {
  const DhtTestRecord first = thinly_held();
  const DhtTestRecord second = thinly_held();
  make_set({first, second});
  const std::vector<std::size_t> before = all_holders({first, second}, kHeld);

  StopSource stopping;
  stopping.fire();
  const APIResult<RehydrationReport> report = rehydrate(first, stopping.token());
  EXPECT_EQ(kRehydrationStoppedText.size(), 36u);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), LumerkAPIError::try_again(kRehydrationStoppedText).to_string());
  // The pushes were reached: both members planned, the writes started.
  EXPECT_NE(member_line(first).find(": 2 values to push"), std::string::npos);
  EXPECT_NE(member_line(second).find(": 2 values to push"), std::string::npos);
  const std::vector<std::string> sent = lines("outbound_transact_command[start=");
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& line) {
    return line.find("](command: Set, key: " + first.key.to_string() + ",") != std::string::npos;
  }));
  EXPECT_TRUE(lines("StorageManager::end_transaction_locked[").empty());
  expect_gone_and_unwritten({first, second}, before);
}

// Every node refuses the writes of the second member: the run returns the
// write's error before any end or commit, and the transaction is rolled
// back with nothing stored anywhere.
TEST_F(TransactionSetRehydrationOnSim, AFailedWriteEndsTheRunBeforeAnyCommit) {
  const DhtTestRecord first = thinly_held();
  const DhtTestRecord second = thinly_held();
  make_set({first, second});
  const std::vector<std::size_t> before = all_holders({first, second}, kHeld);
  int refused = 0;
  for (std::size_t i = 1; i < kCores; ++i)
    s().front(i).set_script([&, key = second.key](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      const RPCQuestion* q = msg.operation.kind().as_question();
      const auto* command = q ? std::get_if<RPCOperationTransactCommandQ>(&q->detail().value) : nullptr;
      if (command == nullptr || command->fields().key != key || command->fields().command != TransactCommand::Set)
        return std::nullopt;
      ++refused;
      return RPCAnswer(
          RPCAnswerDetail{*RPCOperationTransactCommandA::create(false, 0, std::nullopt, std::nullopt, nullptr)});
    });

  const APIResult<RehydrationReport> report = rehydrate(first);
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().to_string(), LumerkAPIError::try_again(kRehydrationStoppedText).to_string());
  EXPECT_GE(refused, 1);
  EXPECT_NE(member_line(second).find(": 2 values to push"), std::string::npos);
  EXPECT_TRUE(lines("StorageManager::end_transaction_locked[").empty());
  EXPECT_TRUE(lines("StorageManager::commit_transaction_locked[").empty());
  expect_gone_and_unwritten({first, second}, before);
}

// Writes dropped while in flight let go of their subkey locks before the
// push returns, so the commit that follows takes the records' locks and
// ends.
TEST_F(TransactionSetRehydrationOnSim, ACommitAfterDroppedPushesEnds) {
  TransactionDriver d = driver();
  const DhtTestRecord first = thinly_held();
  const DhtTestRecord second = thinly_held();
  make_set({first, second});
  for (const DhtTestRecord& record : {first, second}) d.open(record, std::nullopt);
  const std::vector<RecordKey> members{TransactionDriver::record_key(first), TransactionDriver::record_key(second)};
  const APIResult<OutboundTransactionHandle> begun = d.begin_background(members);
  ASSERT_TRUE(begun) << begun.error().to_string();
  const OutboundTransactionHandle h = *begun;

  auto planned =
      s().cores().run(timeout(kBoundMs, rehydrate_transaction_member(owner_sm(), h, set_count(), members[0])));
  ASSERT_TRUE(planned);
  ASSERT_TRUE(*planned) << planned->error().to_string();
  ASSERT_EQ((*planned)->values.size(), 2u);
  EXPECT_FALSE((*planned)->network_newer);

  StopSource stopping;
  stopping.fire();
  auto pushed = s().cores().run(
      timeout(kBoundMs, push_member_values(owner_sm(), h, members[0], (*planned)->values, stopping.token())));
  ASSERT_TRUE(pushed) << "the push did not end";
  ASSERT_FALSE(*pushed);
  EXPECT_EQ(pushed->error().to_string(), LumerkAPIError::try_again(kRehydrationStoppedText).to_string());
  // At once: no write still holds its subkey.
  for (uint32_t k = 0; k < kSubkeys; ++k)
    EXPECT_TRUE(
        owner_sm()->record_lock_table().try_lock_subkey(first.key, k, StorageManagerSubkeyLockPurpose::TransactSet))
        << "subkey " << k;

  auto committed = s().cores().run(timeout(60'000, commit_transaction(owner_sm(), h)));
  ASSERT_TRUE(committed) << "the commit did not end";
  EXPECT_FALSE(d.held(h));
  ASSERT_TRUE(s().cores().run_until([&] { return unlocked({first.key, second.key}); }, 30'000));
}

}  // namespace
}  // namespace lumerk::sim::transaction_set_rehydration_sim_test
