// Writing, reading and committing through outbound transactions begun by
// the driver on twelve cores of the DHT scenario (the last one hostile)
// over slow, lossy links: the commit sequence from the begun transaction
// to the values on every holder and in the local store, its checks and
// its failing stages, the foreground stamp, the transactional get against
// a holder that answers with an older value, and the waits that must not
// hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/storage_manager/transaction/begin/tests/transaction_driver.h"
#include "lumerk_core/storage_manager/record_store/record_store_commit.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_core/storage_manager/transaction/commit/commit_transaction.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::transaction_commit_sim_test {
namespace {

using namespace testing;

constexpr uint32_t kBoundMs = 120'000;
const std::string kOffline = LumerkAPIError::try_again("dht is not online").to_string();
const std::string kMissing = LumerkAPIError::transaction_not_found("missing transaction").to_string();

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class TransactionCommitOnSim : public StorageManagerScenarioSuite<TransactionCommitOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 12;
    options.hostile = true;
    options.seed = 161;
    return options;
  }

 protected:
  void TearDown() override {
    for (std::size_t i = 0; i < s().cores().size(); ++i) s().front(i).set_script({});
    set_commit_fault_for_testing(std::nullopt);
  }

  TransactionDriver driver() { return TransactionDriver(s(), a()); }
  std::shared_ptr<StorageManager> owner_sm() { return sm(a()); }

  template <class T>
  std::optional<T> bounded(Awaitable<T> op, uint32_t ms = kBoundMs) {
    auto ended = s().cores().run(timeout(ms, std::move(op)));
    if (!ended) return std::nullopt;
    return std::move(*ended);
  }
  static std::string text(const APIResult<void>& r) { return r ? "ok" : r.error().to_string(); }
  // A test's own clean-up: the transaction rolled back and dropped, A's
  // links keeping their delay but losing nothing meanwhile, since a
  // Rollback is sent once and one lost makes the rollback TryAgain.
  std::string rolled_back_and_dropped(TransactionDriver& d, OutboundTransactionHandle h) {
    for (std::size_t i = 1; i < s().cores().size(); ++i) {
      LinkParams out = varied_link(0, i), in = varied_link(i, 0);
      out.loss = in.loss = 0;
      s().cores().net().set_link(a().host(), s().core(i).host(), out);
      s().cores().net().set_link(s().core(i).host(), a().host(), in);
    }
    const std::string rolled = text(d.rollback_and_drop(h));
    set_varied_links(s());
    return rolled;
  }

  SharedSignedValue value(const DhtTestRecord& record, uint32_t subkey, uint32_t seq, std::string_view data) {
    return std::make_shared<const SignedValueData>(s().make_value(a(), record, subkey, seq, bytes(data)));
  }
  std::optional<APIResult<uint32_t>> write(OutboundTransactionHandle h, const DhtTestRecord& record, uint32_t subkey,
                                           SharedSignedValue v, uint32_t ms = kBoundMs) {
    return bounded(transaction_set_write_step(owner_sm(), h, TransactionDriver::record_key(record), record.key, subkey,
                                              std::move(v)),
                   ms);
  }
  APIResult<void> commit(OutboundTransactionHandle h) {
    std::optional<APIResult<void>> done = bounded(commit_transaction(owner_sm(), h));
    if (!done) return err(LumerkAPIError::generic("commit did not end"));
    return std::move(*done);
  }
  bool unlocked(const std::vector<OpaqueRecordKey>& keys) {
    return owner_sm()->record_lock_table().try_lock_records(keys, StorageManagerLockPurpose::Close).has_value();
  }
  bool settled_unlocked(const std::vector<OpaqueRecordKey>& keys) {
    return s().cores().run_until([&] { return unlocked(keys); }, 30'000);
  }
  // A's debug lines under "stor" that start with `prefix`.
  std::vector<std::string> lines(std::string_view prefix, log::Level level = log::Level::Debug) {
    std::vector<std::string> out;
    for (const auto& r : logs->matching(level, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  static bool holds_record(const SimCore& core, const OpaqueRecordKey& key) {
    auto held = sm(core)->remote_record_store()->with_record_mut(key, [](RemoteRecord&) { return true; });
    return held && *held;
  }
  // The subkey's value as `holder` answers a plain GetValue from another
  // core (a few tries over the lossy links).
  std::optional<SignedValueData> get_from(SimCore& holder, const OpaqueRecordKey& key, uint32_t subkey) {
    SimCore& reader = &holder == &b() ? s().core(2) : b();
    RPCNetworkResult<GetValueReply> got =
        s().cores().run(rpc_call_get_value(reader.rpc(), to(reader, holder), key, subkey, nullptr));
    for (int tries = 1; tries < 5 && outcome(got) != "Value"; ++tries)
      got = s().cores().run(rpc_call_get_value(reader.rpc(), to(reader, holder), key, subkey, nullptr));
    EXPECT_EQ(outcome(got), "Value");
    if (outcome(got) != "Value") return std::nullopt;
    return got->value().answer.value;
  }
  std::optional<SignedValueData> local_value(const OpaqueRecordKey& key, uint32_t subkey) {
    auto got = s().cores().run(get_local_subkey(owner_sm()->local_record_store().value(), key, subkey, false));
    if (!got || !got->opt_value || !*got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  // Every core's front answers the End question on `key` with a refusal.
  void refuse_end_everywhere(const OpaqueRecordKey& key) {
    for (std::size_t i = 1; i < s().cores().size(); ++i)
      s().front(i).set_script([key](const RPCMessage& msg) -> std::optional<RPCAnswer> {
        const auto* q = std::get_if<RPCOperationTransactCommandQ>(&msg.operation.kind().as_question()->detail().value);
        if (q == nullptr || q->fields().key != key || q->fields().command != TransactCommand::End) return std::nullopt;
        return RPCAnswer(
            RPCAnswerDetail{*RPCOperationTransactCommandA::create(false, 0, std::nullopt, std::nullopt, nullptr)});
      });
  }

  // The end stage run by hand under the records' locks.
  APIResult<void> end_locked(OutboundTransactionHandle h, std::vector<OpaqueRecordKey> keys) {
    return s().cores().run([](std::shared_ptr<StorageManager> m, std::vector<OpaqueRecordKey> keys,
                              OutboundTransactionHandle h) -> Awaitable<APIResult<void>> {
      auto locking =
          m->record_lock_table().lock_records(std::move(keys), StorageManagerLockPurpose::TransactEndAndCommit);
      SharedRecordsLock lock =
          std::make_shared<const std::vector<StorageManagerRecordLock>>(co_await std::move(locking));
      auto ending = end_transaction_locked(m, h, std::move(lock));
      co_return co_await std::move(ending);
    }(owner_sm(), std::move(keys), h));
  }
  // A foreground transaction over a new record with `subkey` written.
  OutboundTransactionHandle begun_with_write(TransactionDriver& d, const DhtTestRecord& record, uint32_t subkey,
                                             std::string_view data) {
    const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
    EXPECT_TRUE(begun) << begun.error().to_string();
    if (!begun) return OutboundTransactionHandle{0};
    std::optional<APIResult<uint32_t>> wrote = write(*begun, record, subkey, value(record, subkey, 0, data));
    EXPECT_TRUE(wrote && *wrote) << (wrote ? wrote->error().to_string() : "write did not end");
    return *begun;
  }

  // Where `core` stands among the other cores by closeness to `key` (0:
  // the nearest).
  std::size_t closeness_rank(const SimCore& core, const OpaqueRecordKey& key) {
    auto distance = [&](const SimCore& c) {
      std::vector<uint8_t> out;
      const auto id = c.node_id().bytes();
      const auto k = key.bytes();
      for (std::size_t i = 0; i < id.size() && i < k.size(); ++i) out.push_back(id[i] ^ k[i]);
      return out;
    };
    const std::vector<uint8_t> mine = distance(core);
    std::size_t rank = 0;
    for (std::size_t i = 1; i < s().cores().size(); ++i)
      if (&s().core(i) != &core && distance(s().core(i)) < mine) ++rank;
    return rank;
  }
  // A value for `subkey` sealed with a nonce: it reads only with the
  // record's encryption key.
  SignedValueData sealed_value(const DhtTestRecord& record, uint32_t subkey) {
    auto blob = EncryptedValueData::create(0, bytes("sealed"), key_pair_public(record.owner),
                                           Nonce(std::vector<uint8_t>(24, 0x07)));
    EXPECT_TRUE(blob) << blob.error().to_string();
    auto signed_value = s().cores().run(
        SignedValueData::sign(*blob, key_pair_public(record.owner), subkey, record.owner, s().crypto_system(a())));
    EXPECT_TRUE(signed_value) << signed_value.error().to_string();
    return *signed_value;
  }

  log::ScopedCapture logs;
};

// Two records, one subkey written in each, committed: the values on every
// holder, in the local store, and both records members of the set.
TEST_F(TransactionCommitOnSim, ATwoRecordTransactionWritesOneSubkeyInEachAndCommitsEverywhere) {
  TransactionDriver d = driver();
  const DhtTestRecord first = d.open_new(2);
  const DhtTestRecord second = d.open_new(3);
  const std::vector<OpaqueRecordKey> keys{first.key, second.key};
  d.manager([](OutboundTransactionManager& m) { m.set_next_txid_for_testing(7); });
  const APIResult<OutboundTransactionHandle> begun =
      d.begin({TransactionDriver::record_key(first), TransactionDriver::record_key(second)});
  ASSERT_TRUE(begun) << begun.error().to_string();
  const OutboundTransactionHandle h = *begun;
  ASSERT_EQ(h.to_string(), "txid-7");

  // Every subkey of the schema when none are named.
  APIResult<RecordReport> inspected =
      inspect_transaction_record(*owner_sm(), h, second.key, std::nullopt, InspectScope::SeededSet);
  ASSERT_TRUE(inspected) << inspected.error().to_string();
  EXPECT_EQ(inspected->subkeys, range(0, 2));

  const SharedSignedValue one = value(first, 1, 0, "first record, subkey 1");
  const SharedSignedValue two = value(second, 0, 0, "second record, subkey 0");
  for (const auto& [record, subkey, v] : {std::tuple{first, 1u, one}, std::tuple{second, 0u, two}}) {
    std::optional<APIResult<uint32_t>> wrote = write(h, record, subkey, v);
    ASSERT_TRUE(wrote) << "write did not end";
    ASSERT_TRUE(*wrote) << wrote->error().to_string();
    EXPECT_EQ(**wrote, subkey);
  }

  logs->clear();
  ASSERT_EQ(text(commit(h)), "ok");
  EXPECT_FALSE(d.held(h));
  EXPECT_TRUE(unlocked(keys));

  // The sequence's six lines, and the flush's own.
  // The clock text: the time of day, after the date parts that differ from today.
  const std::string time = R"([0-9/-]*\d{2}:\d{2}:\d{2}\.\d{4})";
  const std::string id = h.to_string();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"StorageManager::end_transaction_locked[", "\\[start=" + time + "\\]\\(transaction_handle: " + id + "\\)"},
      {"StorageManager::end_transaction_locked[", "\\[start=" + time + " dur=[^\\]]*\\]\\(ret: Ok\\(\\(\\)\\)\\)"},
      {"StorageManager::commit_transaction_locked[", "\\(transaction_handle: " + id + "\\)"},
      {"StorageManager::commit_transaction_locked[", "\\(ret: Ok\\(\\(\\)\\)\\)"},
      {"StorageManager::flush_committed_transaction_locked[", "\\(transaction_handle: " + id + "\\)"},
      {"StorageManager::flush_committed_transaction_locked[", "\\(ret: Ok\\(\\(\\)\\)\\)"},
      {"StorageManager::flush_drop_transaction[", "\\(handle: " + id + "\\)"},
      {"StorageManager::flush_drop_transaction[", "\\(ret: drained\\)"},
      {"StorageManager::flush_local_set[", "\\(handle: " + id + ", record_count: 2\\)"},
      {"StorageManager::flush_local_set[", "\\(ret: Ok\\(\\(\\)\\)\\)"},
  };
  for (const auto& [prefix, pattern] : expected) {
    const std::vector<std::string> found = lines(prefix);
    const std::regex wanted(pattern);
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [&](const std::string& line) { return std::regex_search(line, wanted); }))
        << prefix << " " << pattern;
  }
  const std::vector<std::string> starts = lines("StorageManager::end_transaction_locked[start=");
  ASSERT_FALSE(starts.empty());
  EXPECT_TRUE(std::regex_match(starts.front(), std::regex(R"(StorageManager::end_transaction_locked\[start=)" + time +
                                                          R"(\]\(transaction_handle: txid-7\))")))
      << starts.front();

  // Every node that holds a record now got it from the commit, and answers
  // a plain GetValue with the value.
  for (const auto& [record, subkey, v] : {std::tuple{first, 1u, one}, std::tuple{second, 0u, two}}) {
    std::size_t holders = 0;
    for (std::size_t i = 1; i < s().cores().size(); ++i) {
      if (!holds_record(s().core(i), record.key)) continue;
      SCOPED_TRACE("core " + std::to_string(i) + " " + record.key.to_string());
      ++holders;
      const std::optional<SignedValueData> got = get_from(s().core(i), record.key, subkey);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *v);
    }
    EXPECT_GE(holders, internal_config().network.dht.set_value_count) << record.key.to_string();
    EXPECT_EQ(local_value(record.key, subkey), *v);
    auto membership = owner_sm()->local_record_store()->transaction_membership_of(record.key);
    ASSERT_TRUE(membership && *membership);
    EXPECT_EQ((*membership)->record_set, keys);
    EXPECT_EQ((*membership)->operation_signer, record.owner);
  }
  // The signers' secrets are in no line.
  for (const auto& r : logs->records())
    EXPECT_EQ(r.message.find(first.owner.value().secret.secret_text()), std::string::npos) << r.message;
}

// The checks before anything is locked, and each failing stage stopping
// the sequence there.
TEST_F(TransactionCommitOnSim, ChecksComeFirstAndAFailedStageEndsTheSequence) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  const std::vector<OpaqueRecordKey> keys{record.key};
  const OutboundTransactionHandle unknown{987'654};

  // Offline: refused before any lock, the records' locks held elsewhere.
  {
    const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
    ASSERT_TRUE(begun) << begun.error().to_string();
    auto held = owner_sm()->record_lock_table().try_lock_records(keys, StorageManagerLockPurpose::Close);
    ASSERT_TRUE(held);
    set_online(a(), false);
    EXPECT_EQ(text(commit(*begun)), kOffline);
    EXPECT_EQ(text(commit(unknown)), kOffline);
    set_online(a(), true);
    held.reset();
    EXPECT_TRUE(d.held(*begun));
    EXPECT_EQ(rolled_back_and_dropped(d, *begun), "ok");
  }
  // Unknown: no stage starts.
  logs->clear();
  EXPECT_EQ(text(commit(unknown)), kMissing);
  EXPECT_TRUE(lines("StorageManager::").empty());

  // End fails (the transaction was ended already): no commit, no flush,
  // and the failure rollback drops it.
  {
    const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
    ASSERT_TRUE(begun) << begun.error().to_string();
    const OutboundTransactionHandle h = *begun;
    ASSERT_EQ(text(end_locked(h, keys)), "ok");
    logs->clear();
    EXPECT_EQ(text(commit(h)), LumerkAPIError::transaction_not_found("stage was End, wanted Begin").to_string());
    const std::vector<std::string> end_lines = lines("StorageManager::end_transaction_locked[");
    ASSERT_EQ(end_lines.size(), 2u);
    EXPECT_NE(end_lines[1].find("](ret: Err("), std::string::npos) << end_lines[1];
    EXPECT_TRUE(lines("StorageManager::commit_transaction_locked[").empty());
    EXPECT_TRUE(lines("StorageManager::flush").empty());
    EXPECT_FALSE(d.held(h));
    EXPECT_TRUE(settled_unlocked(keys));
  }

  // Commit fails after an end every node refused (the stage agreed on is
  // Rollback): no flush, nothing written here, the transaction dropped by
  // the commit's failure rollback.
  {
    const DhtTestRecord refused = d.open_new(1);
    const OutboundTransactionHandle h = begun_with_write(d, refused, 0, "never committed");
    refuse_end_everywhere(refused.key);
    logs->clear();
    const APIResult<void> committed = commit(h);
    for (std::size_t i = 1; i < s().cores().size(); ++i) s().front(i).set_script({});
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error().to_string().find("wanted End"), std::string::npos) << committed.error().to_string();
    const std::vector<std::string> end_lines = lines("StorageManager::end_transaction_locked[");
    ASSERT_EQ(end_lines.size(), 2u);
    EXPECT_NE(end_lines[1].find("](ret: Ok(()))"), std::string::npos) << end_lines[1];
    const std::vector<std::string> commit_lines = lines("StorageManager::commit_transaction_locked[");
    ASSERT_EQ(commit_lines.size(), 2u);
    EXPECT_NE(commit_lines[1].find("](ret: Err("), std::string::npos) << commit_lines[1];
    EXPECT_TRUE(lines("StorageManager::flush").empty());
    EXPECT_FALSE(d.held(h));
    EXPECT_EQ(local_value(refused.key, 0), std::nullopt);
    EXPECT_TRUE(settled_unlocked({refused.key}));
  }

  // The local write fails: the nodes committed, the transaction is gone,
  // and the caller hears the write's error after its line.
  {
    const DhtTestRecord unwritten = d.open_new(1);
    const OutboundTransactionHandle h = begun_with_write(d, unwritten, 0, "committed, not stored here");
    logs->clear();
    set_commit_fault_for_testing(CommitFaultForTesting{std::nullopt, true, std::string("local")});
    const APIResult<void> committed = commit(h);
    set_commit_fault_for_testing(std::nullopt);
    ASSERT_FALSE(committed);
    const std::vector<std::string> failed = lines(
        "failed to set local values with commit results for transaction " + h.to_string() + ": ", log::Level::Error);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "failed to set local values with commit results for transaction " + h.to_string() + ": " +
                             committed.error().to_string());
    const std::vector<std::string> flush_lines = lines("StorageManager::flush_committed_transaction_locked[");
    ASSERT_EQ(flush_lines.size(), 2u);
    EXPECT_NE(flush_lines[1].find("](ret: Err("), std::string::npos) << flush_lines[1];
    EXPECT_FALSE(d.held(h));
    EXPECT_EQ(local_value(unwritten.key, 0), std::nullopt);
    EXPECT_TRUE(unlocked({unwritten.key}));
  }

  // A flush of a transaction the manager does not hold.
  logs->clear();
  std::optional<APIResult<void>> flushed = bounded(
      flush_drop_transaction(owner_sm(), unknown, std::make_shared<const std::vector<StorageManagerRecordLock>>()));
  ASSERT_TRUE(flushed);
  EXPECT_EQ(text(*flushed), kMissing);
  EXPECT_EQ(lines("missing transaction in flush: ", log::Level::Error),
            std::vector<std::string>{"missing transaction in flush: txid-987654"});
  const std::vector<std::string> drop_lines = lines("StorageManager::flush_drop_transaction[");
  ASSERT_EQ(drop_lines.size(), 2u);
  EXPECT_NE(drop_lines[1].find("](ret: missing)"), std::string::npos) << drop_lines[1];
  EXPECT_TRUE(lines("StorageManager::flush_local_set[").empty());
}

// A foreground transaction's commit stamps the foreground activity before
// it waits for the records; a background one leaves it as it was.
TEST_F(TransactionCommitOnSim, OnlyAForegroundCommitStampsTheForegroundActivityBeforeItWaits) {
  TransactionDriver d = driver();
  struct Seen {
    Timestamp stamp_while_waiting = 0;
    bool waited = false;
    std::optional<APIResult<void>> outcome;
  };
  auto commit_behind_a_lock = [this](OutboundTransactionHandle h, const OpaqueRecordKey& key) {
    auto run = [](std::shared_ptr<StorageManager> m, OutboundTransactionHandle h, OpaqueRecordKey key,
                  Seen* seen) -> Awaitable<void> {
      auto locking = m->record_lock_table().lock_record(key, StorageManagerLockPurpose::Close);
      std::optional<StorageManagerRecordLock> held(co_await std::move(locking));
      co_await lumerk::sleep(100);
      auto committing = spawn("commit", commit_transaction(m, h));
      co_await lumerk::sleep(1'000);
      seen->waited = !committing.is_finished();
      seen->stamp_while_waiting = m->last_foreground_activity();
      held.reset();
      seen->outcome = co_await committing.join();
    };
    Seen seen;
    EXPECT_TRUE(s().cores().run(timeout(kBoundMs, run(owner_sm(), h, key, &seen))));
    return seen;
  };

  const DhtTestRecord foreground = d.open_new(1);
  const OutboundTransactionHandle fh = begun_with_write(d, foreground, 0, "foreground");
  const Timestamp after_begin = owner_sm()->last_foreground_activity();
  const Seen fg = commit_behind_a_lock(fh, foreground.key);
  EXPECT_TRUE(fg.waited);
  EXPECT_GT(fg.stamp_while_waiting, after_begin);
  ASSERT_TRUE(fg.outcome);
  EXPECT_EQ(text(*fg.outcome), "ok");

  const DhtTestRecord background = d.open_new(1);
  d.set_membership({background.key}, background.owner);
  const APIResult<OutboundTransactionHandle> bh = d.begin_background({TransactionDriver::record_key(background)});
  ASSERT_TRUE(bh) << bh.error().to_string();
  const Timestamp before = owner_sm()->last_foreground_activity();
  const Seen bg = commit_behind_a_lock(*bh, background.key);
  EXPECT_TRUE(bg.waited);
  EXPECT_EQ(bg.stamp_while_waiting, before);
  EXPECT_EQ(owner_sm()->last_foreground_activity(), before);
  ASSERT_TRUE(bg.outcome);
  EXPECT_EQ(text(*bg.outcome), "ok");
}

// A write step given up while its command is on the wire lets go of its
// subkey lock: a later commit of the transaction gets its records.
TEST_F(TransactionCommitOnSim, AWriteGivenUpMidExchangeLeavesNoSubkeyLockBehind) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  ASSERT_TRUE(begun) << begun.error().to_string();
  logs->clear();
  // No answer can come back within 15 ms (every link takes 10 ms or more
  // each way).
  EXPECT_FALSE(write(*begun, record, 0, value(record, 0, 0, "given up"), 15));
  EXPECT_FALSE(lines("outbound_transact_command[start=").empty());
  EXPECT_TRUE(
      owner_sm()->record_lock_table().try_lock_subkey(record.key, 0, StorageManagerSubkeyLockPurpose::TransactSet));
  std::optional<APIResult<void>> committed = bounded(commit_transaction(owner_sm(), *begun), 60'000);
  ASSERT_TRUE(committed) << "commit did not end";
  EXPECT_FALSE(d.held(*begun));
  EXPECT_TRUE(settled_unlocked({record.key}));
}

// The transactional get against a holder that answers with an older
// value, an empty subkey, and a value that cannot be decrypted.
TEST_F(TransactionCommitOnSim, AGetKeepsTheNewestValueWhenAHolderAnswersWithAnOlderOne) {
  TransactionDriver d = driver();
  SimCore& hostile = s().hostile();
  // A record among whose nearest nodes the hostile core is.
  std::optional<DhtTestRecord> made;
  for (int tries = 0; tries < 64 && !made; ++tries) {
    DhtTestRecord candidate = s().make_record(a(), 3);
    if (closeness_rank(hostile, candidate.key) <= 3) made = std::move(candidate);
  }
  ASSERT_TRUE(made);
  const DhtTestRecord record = *made;
  const SignedValueData newer = s().make_value(a(), record, 0, 2, bytes("newer"));
  const SignedValueData older = s().make_value(a(), record, 0, 1, bytes("older"));
  const SignedValueData sealed = sealed_value(record, 2);
  for (std::size_t i = 1; i + 1 < s().cores().size(); ++i)
    ASSERT_TRUE(s().store_record(s().core(i), record, {{0, newer}, {2, sealed}}));
  ASSERT_TRUE(s().store_record(hostile, record, {{0, older}}));
  ASSERT_TRUE(s().store_record(a(), record, {}, false));
  d.open(record, record.owner);

  // The hostile core answers every Get of subkey 0 with the older value,
  // over a fast link so that its answer is among those taken.
  std::size_t asked = 0;
  const SharedSignedValueData stale = std::make_shared<const SignedValueData>(older);
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto* q = std::get_if<RPCOperationTransactCommandQ>(&msg.operation.kind().as_question()->detail().value);
    if (q == nullptr || q->fields().key != record.key || q->fields().command != TransactCommand::Get ||
        q->fields().subkey != 0u)
      return std::nullopt;
    ++asked;
    return RPCAnswer(RPCAnswerDetail{*RPCOperationTransactCommandA::create(true, 30'000'000, std::nullopt, 0u, stale)});
  });
  LinkParams fast;
  fast.latency = std::chrono::milliseconds(1);
  s().cores().net().set_link(a().host(), hostile.host(), fast);
  s().cores().net().set_link(hostile.host(), a().host(), fast);

  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  ASSERT_TRUE(begun) << begun.error().to_string();
  const OutboundTransactionHandle h = *begun;
  const std::vector<NodeTransaction> nodes = d.node_transactions(h, record.key);
  ASSERT_TRUE(std::any_of(nodes.begin(), nodes.end(),
                          [&](const NodeTransaction& n) { return n.rnxid.node_id == hostile.node_id(); }));

  const auto get = [&](uint32_t subkey) {
    return bounded(transaction_get(owner_sm(), h, TransactionDriver::record_key(record), subkey));
  };
  const std::optional<APIResult<std::optional<ValueData>>> got = get(0);
  ASSERT_TRUE(got && *got && **got) << (got && !*got ? got->error().to_string() : "no value");
  EXPECT_EQ((**got)->seq, 2u);
  EXPECT_EQ((**got)->data, bytes("newer"));
  EXPECT_GE(asked, 1u);
  // The hostile core's answer was taken, and lost the tally.
  const std::vector<NodeTransaction> after = d.node_transactions(h, record.key);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const NodeTransaction& n) {
    const auto held = n.current_values.find(0);
    return n.rnxid.node_id == hostile.node_id() && held != n.current_values.end() && held->second &&
           *held->second == older;
  }));

  const std::optional<APIResult<std::optional<ValueData>>> empty = get(1);
  ASSERT_TRUE(empty && *empty) << (empty ? empty->error().to_string() : "get did not end");
  EXPECT_FALSE(**empty);
  const std::optional<APIResult<std::optional<ValueData>>> unreadable = get(2);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->error().to_string(),
            LumerkAPIError::generic("cannot decrypt value data: missing encryption key").to_string());

  s().hostile_front().set_script({});
  s().cores().net().set_link(a().host(), hostile.host(), varied_link(0, s().cores().size() - 1));
  s().cores().net().set_link(hostile.host(), a().host(), varied_link(s().cores().size() - 1, 0));
  EXPECT_EQ(rolled_back_and_dropped(d, h), "ok");
}

// The get takes its subkey lock first, however long that takes (logged),
// then refuses while offline and lets the lock go.
TEST_F(TransactionCommitOnSim, AGetWaitsForItsSubkeyLockThenRefusesOfflineAndLetsItGo) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  ASSERT_TRUE(begun) << begun.error().to_string();
  struct Seen {
    bool waited = false;
    std::optional<APIResult<std::optional<ValueData>>> outcome;
  } seen;
  auto run = [](std::shared_ptr<StorageManager> m, OutboundTransactionHandle h, RecordKey key, const SimCore* core,
                Seen* seen) -> Awaitable<void> {
    const OpaqueRecordKey opaque(key.kind(), key.value().key);
    auto locking = m->record_lock_table().lock_subkey(opaque, 0, StorageManagerSubkeyLockPurpose::Get);
    std::optional<StorageManagerRecordLockTable::SubkeyGuard> held(co_await std::move(locking));
    set_online(*core, false);
    auto getting = spawn("get", transaction_get(m, h, key, 0));
    co_await lumerk::sleep(7'000);
    seen->waited = !getting.is_finished();
    held.reset();
    seen->outcome = co_await getting.join();
  };
  logs->clear();
  ASSERT_TRUE(
      s().cores().run(timeout(kBoundMs, run(owner_sm(), *begun, TransactionDriver::record_key(record), &a(), &seen))));
  set_online(a(), true);
  EXPECT_TRUE(seen.waited);
  ASSERT_TRUE(seen.outcome && !*seen.outcome);
  EXPECT_EQ(seen.outcome->error().to_string(), kOffline);
  EXPECT_TRUE(
      owner_sm()->record_lock_table().try_lock_subkey(record.key, 0, StorageManagerSubkeyLockPurpose::TransactGet));
  const std::vector<std::string> slow = lines("StorageManager::transaction_get lock_subkey: ");
  ASSERT_EQ(slow.size(), 2u);
  EXPECT_EQ(slow[0], "StorageManager::transaction_get lock_subkey: Duration limit exceeded: 5.000s");
  EXPECT_TRUE(slow[1].starts_with("StorageManager::transaction_get lock_subkey: Excessive duration: 7.")) << slow[1];
  EXPECT_EQ(rolled_back_and_dropped(d, *begun), "ok");
}

// While a shut-down waits for an operation inside, every nested entry of
// these operations is refused at once; after it, too. The storage manager
// is started again for the suite's own end.
TEST_F(TransactionCommitOnSim, EntriesWhileTheStorageManagerShutsDownAreRefusedAtOnce) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  ASSERT_TRUE(begun) << begun.error().to_string();
  const std::string refused = LumerkAPIError::not_initialized().to_string();
  struct Seen {
    std::vector<std::string> during;
    bool shutdown_waited = false;
    std::vector<std::string> after;
  } seen;
  auto nested = [](std::shared_ptr<StorageManager> m, OutboundTransactionHandle h,
                   RecordKey key) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto committing = timeout(1'000, commit_transaction(m, h));
    auto committed = co_await std::move(committing);
    out.push_back(!committed ? "waited" : *committed ? "ok" : committed->error().to_string());
    auto getting = timeout(1'000, transaction_get(m, h, key, 0));
    auto got = co_await std::move(getting);
    out.push_back(!got ? "waited" : *got ? "ok" : got->error().to_string());
    APIResult<RecordReport> inspected = inspect_transaction_record(*m, h, OpaqueRecordKey(key.kind(), key.value().key),
                                                                   std::nullopt, InspectScope::SeededGet);
    out.push_back(inspected ? "ok" : inspected.error().to_string());
    co_return out;
  };
  auto run = [nested](std::shared_ptr<StorageManager> m, OutboundTransactionHandle h, RecordKey key,
                      Seen* seen) -> Awaitable<void> {
    std::optional<StartupLockEnterGuard> outer(*m->startup_lock().enter());
    auto stopping = spawn("shutdown", m->shutdown());
    for (int i = 0; i < 1'000 && m->startup_lock().stop_token(); ++i) co_await lumerk::sleep(1);
    seen->during = co_await nested(m, h, key);
    seen->shutdown_waited = !stopping.is_finished();
    outer.reset();
    co_await stopping.join();
    seen->after = co_await nested(m, h, key);
  };
  ASSERT_TRUE(
      s().cores().run(timeout(kBoundMs, run(owner_sm(), *begun, TransactionDriver::record_key(record), &seen))));
  const std::vector<std::string> all_refused{refused, refused, refused};
  EXPECT_EQ(seen.during, all_refused);
  EXPECT_TRUE(seen.shutdown_waited);
  EXPECT_EQ(seen.after, all_refused);
  auto restarted = s().cores().run(owner_sm()->init());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  set_online(a(), true);
}

}  // namespace
}  // namespace lumerk::sim::transaction_commit_sim_test
