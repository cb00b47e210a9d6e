// Beginning transactions through the driver on twelve cores of the DHT
// scenario over slow, lossy links, against the cores' own transaction
// servers: what a begin registers and the servers hold, the checks that
// refuse a begin before anything is registered, the signers, contention
// and pre-emption, the failure rollback, and the two waits that must not
// hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/transaction/begin/tests/transaction_driver.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::begin_transaction_sim_test {
namespace {

using namespace testing;

using Stage = OutboundTransactionStage;

constexpr std::size_t kCores = 12;
const std::string kContended = LumerkAPIError::try_again("transaction begin contended").to_string();

class BeginTransactionOnSim : public StorageManagerScenarioSuite<BeginTransactionOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    return options;
  }

 protected:
  TransactionDriver driver() { return TransactionDriver(s(), a()); }
  std::shared_ptr<StorageManager> owner_sm() { return sm(a()); }

  // Whether every record lock of `keys` is free again.
  bool unlocked(const std::vector<OpaqueRecordKey>& keys) {
    return owner_sm()->record_lock_table().try_lock_records(keys, StorageManagerLockPurpose::Close).has_value();
  }
  std::vector<std::string> lines(std::string_view facility, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : logs->matching(log::Level::Debug, facility))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  std::optional<Stage> stage(const TransactionDriver& d, OutboundTransactionHandle h) {
    return d.manager([&](OutboundTransactionManager& m) -> std::optional<OutboundTransactionStage> {
      auto state = m.transaction_state_lookup(h);
      return state ? (*state)->stage_consensus().opt_stage : std::nullopt;
    });
  }
  SharedRecordsLock lock_all(const std::vector<OpaqueRecordKey>& keys, StorageManagerLockPurpose purpose) {
    return std::make_shared<const std::vector<StorageManagerRecordLock>>(
        s().cores().run(owner_sm()->record_lock_table().lock_records(keys, purpose)));
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kCores; ++i) s().front(i).set_script({});
  }
  // Core `i` answers every question of kind Q with a refused TransactBegin
  // (to any other question a wrong answer).
  template <class Q>
  void answer_with_refusal(std::size_t i) {
    const RPCAnswer refusal = RPCAnswer(
        RPCAnswerDetail{*RPCOperationTransactBeginA::create(false, false, std::nullopt, std::nullopt, 0, {}, {})});
    s().front(i).set_script([refusal](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      const RPCQuestion* q = msg.operation.kind().as_question();
      if (!q || !std::get_if<Q>(&q->detail().value)) return std::nullopt;
      return refusal;
    });
  }

  log::ScopedCapture logs;
};

TEST_F(BeginTransactionOnSim, ATwoRecordBeginRegistersEnoughNodeTransactionsAndAFailedStageLeavesNoServerHolding) {
  TransactionDriver d = driver();
  const DhtTestRecord first = d.open_new(2);
  const DhtTestRecord second = d.open_new(3);
  const std::vector<OpaqueRecordKey> keys{first.key, second.key};
  const KeyPair signer = s().make_record(a(), 1).owner;

  const APIResult<OutboundTransactionHandle> begun = d.begin_member_set({first, second}, signer);
  ASSERT_TRUE(begun) << begun.error().to_string();
  const OutboundTransactionHandle h = *begun;
  EXPECT_EQ(stage(d, h), Stage::Begin);
  EXPECT_TRUE(unlocked(keys));
  EXPECT_FALSE(owner_sm()->foreground_is_idle());
  const std::size_t required = internal_config().network.dht.set_value_count;
  std::map<OpaqueRecordKey, std::vector<NodeTransaction>> nodes;
  for (const OpaqueRecordKey& key : keys) {
    SCOPED_TRACE(key.to_string());
    nodes[key] = d.node_transactions(h, key);
    EXPECT_GE(nodes[key].size(), required);
    EXPECT_EQ(d.held_on_servers(key, nodes[key]), nodes[key].size());
    // Signed by the opened record's writer, with the local picture taken.
    d.manager([&](OutboundTransactionManager& m) {
      const OutboundTransactionRecordState* record = m.transaction_state_lookup(h).value()->record_state(key);
      EXPECT_EQ(record->record_params.signing_keypair, key == first.key ? first.owner : second.owner);
      EXPECT_NE(record->record_params.local_snapshot, nullptr);
    });
  }
  // The members know their set and signer.
  EXPECT_EQ(d.stored_signers(keys).size(), 2u);
  EXPECT_EQ(d.stored_signers(keys).at(first.key), signer);
  for (const auto& r : logs->records()) {
    EXPECT_EQ(r.message.find(first.owner.value().secret.secret_text()), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(signer.value().secret.secret_text()), std::string::npos) << r.message;
  }

  // A later stage fails: the transaction goes at once, and once its
  // background rollback has ended no server holds anything of it.
  SharedRecordsLock records = lock_all(keys, StorageManagerLockPurpose::TransactEndAndCommit);
  std::weak_ptr<const std::vector<StorageManagerRecordLock>> watched = records;
  APIResult<std::monostate> failed = guard_stage_result<std::monostate>(
      *owner_sm(), std::move(records), h, err(LumerkAPIError::generic("stage went wrong")));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(d.held(h));
  ASSERT_TRUE(s().cores().run_until([&] { return watched.expired(); }, 30'000));
  for (const OpaqueRecordKey& key : keys) EXPECT_EQ(d.held_on_servers(key, nodes[key]), 0u) << key.to_string();
  EXPECT_TRUE(lines("stor", "Error in rollback_guard_locked_failure").empty());
  // A server whose answer the fanout never took (lost, or still on its
  // way when the fanout had enough) keeps its transaction until it
  // expires unused.
  const uint32_t expiry_ms = internal_config().network.rpc.timeout_ms * 2;
  EXPECT_TRUE(s().cores().run_until(
      [&] { return d.inbound_on_servers(first.key) == 0 && d.inbound_on_servers(second.key) == 0; },
      expiry_ms + 5'000));
}

// Every refusal before the registration: nothing registered, the records
// unlocked again.
TEST_F(BeginTransactionOnSim, ChecksRefuseTheBeginBeforeAnythingIsRegistered) {
  TransactionDriver d = driver();
  const DhtTestRecord open = d.open_new(1);
  const DhtTestRecord other = d.open_new(1);
  const DhtTestRecord closed = d.stored_record(1);
  const DhtTestRecord encrypted = d.stored_record(1);
  const BareSharedSecret secret(std::vector<uint8_t>(32, 0x5e));
  const BareSharedSecret wrong(std::vector<uint8_t>(32, 0x5f));
  d.open(encrypted, encrypted.owner, secret);
  const DhtTestRecord unsigned_member = d.open_new(1);
  const OpaqueRecordKey unheld = key_of_kind(kCryptoKindLMK0, 0x7a);
  const auto key = [](const DhtTestRecord& r) { return TransactionDriver::record_key(r); };
  auto made_up = [](std::size_t n) {
    std::vector<RecordKey> keys;
    for (std::size_t i = 0; i < n; ++i)
      keys.emplace_back(kCryptoKindLMK0,
                        BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, uint8_t(i + 1))), std::nullopt});
    return keys;
  };
  const std::string duplicate =
      LumerkAPIError::missing_argument("transaction can not have duplicate record keys", "record_keys").to_string();

  struct Row {
    const char* name;
    std::vector<RecordKey> keys;
    bool background = false;
    std::string error;
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
  };
  const std::vector<Row> rows{
      {"no keys",
       {},
       false,
       LumerkAPIError::missing_argument("begin_transaction requires one or more records", "record_keys").to_string()},
      {"no keys, background",
       {},
       true,
       LumerkAPIError::missing_argument("begin_transaction requires one or more records", "record_keys").to_string()},
      {"33 keys", made_up(33), false,
       LumerkAPIError::invalid_argument("begin_transaction has more than 32 records", "record_keys", "33").to_string()},
      {"the same key first and last", {key(open), key(other), key(open)}, false, duplicate},
      {"the same key side by side", {key(other), key(open), key(open)}, false, duplicate},
      {"one record under two encryption keys",
       {key(encrypted), TransactionDriver::record_key(encrypted, secret)},
       false,
       duplicate},
      {"one record under two encryption keys, background",
       {TransactionDriver::record_key(encrypted, wrong), TransactionDriver::record_key(encrypted, secret)},
       true,
       duplicate},
      {"32 keys pass the size check", made_up(32), false,
       LumerkAPIError::invalid_argument("record not open", "record_key",
                                        TransactionDriver::opaque_keys(made_up(1))[0].to_string())
           .to_string()},
      {"not open",
       {key(open), key(closed)},
       false,
       LumerkAPIError::invalid_argument("record not open", "record_key", closed.key.to_string()).to_string()},
      {"an encryption key the opened record lacks",
       {TransactionDriver::record_key(open, secret)},
       false,
       LumerkAPIError::generic("record encryption key does not match opened record encryption key: " +
                               open.key.to_string())
           .to_string()},
      {"no encryption key for a record opened with one",
       {key(encrypted)},
       false,
       LumerkAPIError::generic("record encryption key does not match opened record encryption key: " +
                               encrypted.key.to_string())
           .to_string()},
      {"another encryption key",
       {TransactionDriver::record_key(encrypted, wrong)},
       false,
       LumerkAPIError::generic("record encryption key does not match opened record encryption key: " +
                               encrypted.key.to_string())
           .to_string()},
      {"background without a stored signer",
       {key(unsigned_member)},
       true,
       LumerkAPIError::internal("missing stored operation signer for background transaction: " +
                                unsigned_member.key.to_string())
           .to_string()},
      {"pending offline writes",
       {key(open)},
       false,
       LumerkAPIError::try_again("record has pending offline writes, try again later").to_string(),
       [&] {
         owner_sm()->with_inner([&](StorageManagerInner& in) {
           in.offline_subkey_writes.insert_or_assign(
               open.key, OfflineSubkeyWrite{SafetySelection::unsafe(), ValueSubkeyRangeSet::single(0), {}});
         });
       },
       [&] { owner_sm()->with_inner([&](StorageManagerInner& in) { in.offline_subkey_writes.erase(open.key); }); }},
      {"open but not in the local store",
       {RecordKey(unheld.kind(), BareRecordKey{unheld.value(), std::nullopt})},
       false,
       LumerkAPIError::internal("missing local snapshot").to_string(),
       [&] {
         owner_sm()->with_inner([&](StorageManagerInner& in) {
           in.opened_records.emplace(unheld, OpenedRecord{open.owner, SafetySelection::unsafe(), std::nullopt});
         });
       },
       [&] { owner_sm()->with_inner([&](StorageManagerInner& in) { in.opened_records.erase(unheld); }); }},
      {"offline",
       {key(open)},
       false,
       LumerkAPIError::try_again("dht is not online").to_string(),
       [&] { set_online(a(), false); },
       [&] { set_online(a(), true); }},
  };
  // The first rows fail the key list's checks, which leave the foreground
  // activity as it was; every foreground begin past them stamps it.
  constexpr std::size_t kKeyListRows = 7;
  ASSERT_TRUE(s().cores().run_until([&] { return owner_sm()->foreground_is_idle(); }, 10'000));
  bool idle = true;
  const std::size_t registered_before =
      d.manager([](OutboundTransactionManager& m) { return m.transactions().size(); });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    row.before();
    const APIResult<OutboundTransactionHandle> begun = row.background ? d.begin_background(row.keys)
                                                                      : d.begin(row.keys);
    row.after();
    ASSERT_FALSE(begun) << begun->to_string();
    EXPECT_EQ(begun.error().to_string(), row.error);
    if (i >= kKeyListRows && !row.background) idle = false;
    EXPECT_EQ(owner_sm()->foreground_is_idle(), idle);
    EXPECT_EQ(d.manager([](OutboundTransactionManager& m) { return m.transactions().size(); }), registered_before);
    EXPECT_TRUE(unlocked(TransactionDriver::opaque_keys(row.keys)));
  }
  EXPECT_TRUE(lines("network_result", "Rolling back due to error: ").empty());
}

// The signer of each record: the opened record's writer, else the begin's
// writer, else the anonymous key pair; a background begin signs with the
// stored membership's signer.
TEST_F(BeginTransactionOnSim, SignersFollowTheOpenedWriterTheArgumentTheAnonymousPairAndTheStoredMap) {
  TransactionDriver d = driver();
  const DhtTestRecord with_writer = d.open_new(1);
  const DhtTestRecord without = d.stored_record(1);
  d.open(without, std::nullopt);
  const KeyPair argument = s().make_record(a(), 1).owner;
  const KeyPair stored = s().make_record(a(), 1).owner;
  const KeyPair anonymous = *owner_sm()->anonymous_signing_keys().typed_group_get(kCryptoKindLMK0);
  auto signer_of = [&](OutboundTransactionHandle h, const OpaqueRecordKey& key) {
    return d.manager([&](OutboundTransactionManager& m) {
      return m.transaction_state_lookup(h).value()->record_state(key)->record_params.signing_keypair;
    });
  };
  {
    const APIResult<OutboundTransactionHandle> begun =
        d.begin({TransactionDriver::record_key(with_writer), TransactionDriver::record_key(without)}, argument);
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_EQ(signer_of(*begun, with_writer.key), with_writer.owner);
    EXPECT_EQ(signer_of(*begun, without.key), argument);
    d.retire(*begun);
  }
  {
    const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(without)});
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_EQ(signer_of(*begun, without.key), anonymous);
    d.retire(*begun);
  }
  {
    d.set_membership({with_writer.key, without.key}, stored);
    const APIResult<OutboundTransactionHandle> begun =
        d.begin_background({TransactionDriver::record_key(with_writer), TransactionDriver::record_key(without)});
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_EQ(signer_of(*begun, with_writer.key), stored);
    EXPECT_EQ(signer_of(*begun, without.key), stored);
    EXPECT_EQ(d.manager([&](OutboundTransactionManager& m) { return m.transaction_kind(*begun); }),
              OutboundTransactionKind::Background);
    d.retire(*begun);
  }
}

TEST_F(BeginTransactionOnSim, ContentionRefusesOrPreemptsBackgroundHolders) {
  // A pre-empted transaction's Rollback is sent once: A's links keep their
  // delay but lose nothing here, so that every server it reached lets the
  // transaction go, as the checks below expect.
  for (std::size_t i = 1; i < kCores; ++i)
    for (const auto& [from, to] :
         {std::pair{a().host(), s().core(i).host()}, std::pair{s().core(i).host(), a().host()}}) {
      LinkParams link = s().cores().net().link(from, to);
      link.loss = 0;
      s().cores().net().set_link(from, to, link);
    }
  TransactionDriver d = driver();
  const KeyPair signer = s().make_record(a(), 1).owner;
  const DhtTestRecord r1 = d.open_new(1);
  const DhtTestRecord r2 = d.open_new(1);
  const DhtTestRecord r3 = d.open_new(1);
  const DhtTestRecord r4 = d.open_new(1);
  d.set_membership({r1.key}, signer);
  d.set_membership({r2.key}, signer);
  d.set_membership({r3.key, r4.key}, signer);
  const DhtTestRecord r5 = d.open_new(1);
  d.set_membership({r5.key}, signer);
  const auto key = [](const DhtTestRecord& r) { return TransactionDriver::record_key(r); };

  {
    SCOPED_TRACE("a background begin never waits for a held lock");
    const StorageManagerRecordLock held =
        s().cores().run(owner_sm()->record_lock_table().lock_record(r2.key, StorageManagerLockPurpose::TransactBegin));
    logs->clear();
    const APIResult<OutboundTransactionHandle> begun = d.begin_background({key(r1), key(r2)});
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().to_string(), kContended);
    EXPECT_EQ(lines("network_result", "transaction begin contended"),
              std::vector<std::string>{"transaction begin contended on records: [" + r1.key.to_string() + ", " +
                                       r2.key.to_string() + "] (source=background)"});
  }
  // A background transaction on r1, a foreground one on r2.
  const APIResult<OutboundTransactionHandle> background = d.begin_background({key(r1)});
  ASSERT_TRUE(background) << background.error().to_string();
  const APIResult<OutboundTransactionHandle> foreground = d.begin({key(r2)});
  ASSERT_TRUE(foreground) << foreground.error().to_string();
  const std::vector<NodeTransaction> background_nodes = d.node_transactions(*background, r1.key);
  ASSERT_FALSE(background_nodes.empty());
  {
    SCOPED_TRACE("a background begin over a record of an open transaction is refused by the registration");
    const APIResult<OutboundTransactionHandle> begun = d.begin_background({key(r1)});
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().to_string(),
              LumerkAPIError::generic("Record " + r1.key.to_string() + " already has a transaction open").to_string());
    EXPECT_TRUE(d.held(*background));
    EXPECT_TRUE(unlocked({r1.key}));
  }
  {
    SCOPED_TRACE("a foreground holder refuses the begin before anything is pre-empted");
    logs->clear();
    const APIResult<OutboundTransactionHandle> begun = d.begin({key(r1), key(r2)});
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().to_string(), kContended);
    EXPECT_EQ(lines("network_result", "transaction begin contended"),
              std::vector<std::string>{"transaction begin contended on record " + r2.key.to_string() +
                                       " (foreground holder)"});
    EXPECT_TRUE(d.held(*background));
    EXPECT_EQ(d.held_on_servers(r1.key, background_nodes), background_nodes.size());
  }
  {
    SCOPED_TRACE("a background holder is rolled back and dropped");
    logs->clear();
    const APIResult<OutboundTransactionHandle> begun = d.begin({key(r1)});
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_FALSE(d.held(*background));
    EXPECT_EQ(lines("stor", "pre-empting"),
              std::vector<std::string>{"pre-empting background transaction for foreground begin: " +
                                       background->to_string()});
    EXPECT_TRUE(lines("stor", "pre-empted transaction rollback failed").empty());
    EXPECT_EQ(d.held_on_servers(r1.key, background_nodes), 0u);
    d.retire(*begun);
  }
  d.retire(*foreground);
  {
    SCOPED_TRACE("a busy other record of the background transaction refuses the begin");
    const APIResult<OutboundTransactionHandle> pair = d.begin_background({key(r3), key(r4)});
    ASSERT_TRUE(pair) << pair.error().to_string();
    const std::vector<NodeTransaction> other_nodes = d.node_transactions(*pair, r4.key);
    std::optional<StorageManagerRecordLock> busy = s().cores().run(
        owner_sm()->record_lock_table().lock_record(r4.key, StorageManagerLockPurpose::TransactEndAndCommit));
    logs->clear();
    const APIResult<OutboundTransactionHandle> refused = d.begin({key(r3)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kContended);
    EXPECT_TRUE(d.held(*pair));
    EXPECT_TRUE(lines("stor", "pre-empting").empty());
    EXPECT_EQ(lines("network_result", "transaction begin contended").size(), 1u);
    // Free again: each background holder pre-empted once, in the order
    // first met, with all its records locked.
    busy.reset();
    const APIResult<OutboundTransactionHandle> single = d.begin_background({key(r5)});
    ASSERT_TRUE(single) << single.error().to_string();
    logs->clear();
    const APIResult<OutboundTransactionHandle> begun = d.begin({key(r5), key(r3), key(r4)});
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_EQ(
        lines("stor", "pre-empting"),
        (std::vector<std::string>{"pre-empting background transaction for foreground begin: " + single->to_string(),
                                  "pre-empting background transaction for foreground begin: " + pair->to_string()}));
    EXPECT_FALSE(d.held(*pair));
    EXPECT_FALSE(d.held(*single));
    EXPECT_EQ(d.held_on_servers(r4.key, other_nodes), 0u);
    d.retire(*begun);
  }
  set_varied_links(s());
}

TEST_F(BeginTransactionOnSim, APreemptedTransactionWhoseRollbackFailsIsStillDropped) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  d.set_membership({record.key}, record.owner);
  const APIResult<OutboundTransactionHandle> background = d.begin_background({TransactionDriver::record_key(record)});
  ASSERT_TRUE(background) << background.error().to_string();
  // No server answers a Rollback as it should.
  for (std::size_t i = 1; i < kCores; ++i) answer_with_refusal<RPCOperationTransactCommandQ>(i);
  logs->clear();
  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  TearDown();
  // Gone for good, whatever becomes of the begin: here the servers, still
  // holding the old transaction, refuse the new one.
  EXPECT_FALSE(d.held(*background));
  ASSERT_FALSE(begun) << begun->to_string();
  EXPECT_TRUE(begun.error().message().starts_with("did not get consensus of transaction ids in begin"))
      << begun.error().to_string();
  const std::vector<std::string> failed = lines("stor", "pre-empted transaction rollback failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with(
      "pre-empted transaction rollback failed: " +
      LumerkAPIError::try_again("rollback of " + background->to_string() + " got no answer from: {").to_string()))
      << failed[0];
}

// A begin that fails after the registration (too few nodes accept) is
// dropped at once and rolled back in the background, its records locked
// until that has ended.
TEST_F(BeginTransactionOnSim, ABeginTooFewNodesAcceptIsRolledBackInTheBackground) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  for (std::size_t i = 4; i < kCores; ++i) answer_with_refusal<RPCOperationTransactBeginQ>(i);
  const std::size_t registered_before =
      d.manager([](OutboundTransactionManager& m) { return m.transactions().size(); });
  logs->clear();
  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  TearDown();
  ASSERT_FALSE(begun) << begun->to_string();
  EXPECT_EQ(d.manager([](OutboundTransactionManager& m) { return m.transactions().size(); }), registered_before);
  const std::vector<std::string> rolling = lines("network_result", "Rolling back due to error: ");
  ASSERT_EQ(rolling.size(), 1u);
  EXPECT_TRUE(rolling[0].starts_with("Rolling back due to error: OutboundTransactionHandle { txid: ")) << rolling[0];
  EXPECT_TRUE(rolling[0].ends_with("}: " + begun.error().to_string())) << rolling[0];
  EXPECT_EQ(begun.error().variant(), LumerkAPIError::Variant::TryAgain);  // the recording's
  EXPECT_TRUE(begun.error().message().starts_with("did not get consensus of transaction ids in begin"))
      << begun.error().to_string();
  // The records stay locked until the background rollback has ended.
  ASSERT_TRUE(s().cores().run_until([&] { return unlocked({record.key}); }, 10'000));
  EXPECT_TRUE(lines("stor", "Error in rollback_guard_locked_failure").empty());
  // What the fanout cut short or never heard back from expires unused.
  EXPECT_TRUE(s().cores().run_until([&] { return d.inbound_on_servers(record.key) == 0; },
                                    internal_config().network.rpc.timeout_ms * 2 + 5'000));
}

// The peeks a background run holds on its records share them with a
// foreground begin, which must neither wait for them nor be refused.
TEST_F(BeginTransactionOnSim, AForegroundBeginOverRecordsABackgroundRunPeeksEnds) {
  TransactionDriver d = driver();
  const DhtTestRecord r1 = d.open_new(1);
  const DhtTestRecord r2 = d.open_new(1);
  std::optional<std::vector<StorageManagerRecordLockTable::PeekGuard>> peeks =
      owner_sm()->record_lock_table().peek_lock_set({r1.key, r2.key});
  ASSERT_TRUE(peeks);
  auto begun = s().cores().run(timeout(
      60'000, begin_transaction(owner_sm(), {TransactionDriver::record_key(r1), TransactionDriver::record_key(r2)},
                                std::nullopt, std::nullopt)));
  ASSERT_TRUE(begun) << "the begin did not end";
  ASSERT_TRUE(*begun) << begun->error().to_string();
  peeks.reset();
  d.retire(**begun);
  // A background begin lets its own peeks go once it holds its locks.
  d.set_membership({r1.key, r2.key}, r1.owner);
  const APIResult<OutboundTransactionHandle> background =
      d.begin_background({TransactionDriver::record_key(r1), TransactionDriver::record_key(r2)});
  ASSERT_TRUE(background) << background.error().to_string();
  EXPECT_TRUE(unlocked({r1.key, r2.key}));
  d.retire(*background);
}

// A failed stage's background rollback waits for work registered on the
// transaction whose work the processor only got after the rollback.
TEST_F(BeginTransactionOnSim, AFailedStageRollbackEndsWhenItsTokenIsQueuedBehindIt) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  ASSERT_TRUE(begun) << begun.error().to_string();
  const std::vector<NodeTransaction> nodes = d.node_transactions(*begun, record.key);
  auto ran = std::make_shared<bool>(false);
  OutboundTransactionBackgroundWork behind =
      outbound_transaction_background_work([](std::shared_ptr<bool> ran) -> Awaitable<void> {
        *ran = true;
        co_return;
      }(ran));
  d.manager([&](OutboundTransactionManager& m) {
    m.transaction_state_lookup_mut(*begun).value()->background_tokens.push_back(std::move(behind.token));
  });
  SharedRecordsLock records = lock_all({record.key}, StorageManagerLockPurpose::TransactEndAndCommit);
  std::weak_ptr<const std::vector<StorageManagerRecordLock>> watched = records;
  rollback_guard_locked_failure(*owner_sm(), std::move(records), *begun);
  ASSERT_TRUE(owner_sm()->background_operation_processor().add_future(std::move(behind.work)));
  ASSERT_TRUE(s().cores().run_until([&] { return watched.expired(); }, 30'000)) << "the rollback did not end";
  EXPECT_TRUE(*ran);
  EXPECT_FALSE(d.held(*begun));
  EXPECT_EQ(d.held_on_servers(record.key, nodes), 0u);
}

// Last: the owner's links are slowed and then set anew. A record begin
// that runs up to the RPC time-out (its fanout's own) writes one line
// when the limit passes, and at most one more when it ends (none when it
// ended right at the limit).
TEST_F(BeginTransactionOnSim, ARecordBeginReachingTheTimeoutWritesTheSlowLine) {
  TransactionDriver d = driver();
  const DhtTestRecord record = d.open_new(1);
  LinkParams slow;
  slow.latency = std::chrono::milliseconds(internal_config().network.rpc.timeout_ms + 1'000);
  for (std::size_t i = 1; i < kCores; ++i) {
    s().cores().net().set_link(a().host(), s().core(i).host(), slow);
    s().cores().net().set_link(s().core(i).host(), a().host(), slow);
  }
  logs->clear();
  const APIResult<OutboundTransactionHandle> begun = d.begin({TransactionDriver::record_key(record)});
  set_varied_links(s());
  EXPECT_FALSE(begun);  // no node answered in time
  const TimestampDuration limit = TimestampDuration{internal_config().network.rpc.timeout_ms} * 1000;
  const std::string prefix = "StorageManager::begin_transaction outbound_transact_begin: ";
  EXPECT_EQ(lines("stor", prefix + "Duration limit exceeded: "),
            std::vector<std::string>{prefix + "Duration limit exceeded: " + format_duration_us(limit)});
  EXPECT_LE(lines("stor", prefix + "Excessive duration: ").size(), 1u);
}

}  // namespace
}  // namespace lumerk::sim::begin_transaction_sim_test
