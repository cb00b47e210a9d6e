// The outbound transaction manager over real routing-table entries: handles
// and local ids with their wrap-around, creating and dropping transactions
// with their maps and keepalives, the stage a transaction's records agree
// on, keepalive and command results on node transactions, and the
// re-attachment at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/tests/outbound_transaction_fixtures.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::outbound_transaction_test {
namespace {

using Stage = OutboundTransactionStage;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

LocalNodeTransactionIdSet ids(std::initializer_list<uint64_t> list) {
  LocalNodeTransactionIdSet out;
  for (uint64_t n : list) out.insert(lx(n));
  return out;
}
OutboundTransactionRecordParams params(uint8_t fill, std::size_t required = 1) {
  KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x01)),
                               BareSecretKey(std::vector<uint8_t>(32, 0x02)));
  return OutboundTransactionRecordParams{record_key(fill), pair, required, 1, SafetySelection::unsafe(), nullptr};
}
std::shared_ptr<const SignedValueDescriptor> descriptor() {
  return std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x01))),
                            {0x44, 0x46, 0x4c, 0x54, 0x03, 0x00},
                            Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x05)))});
}
// A node transaction at `stage` without node reference, as a record state
// holds it.
NodeTransaction node_at(Stage stage, uint8_t node = 0x10, std::optional<Timestamp> expiration = std::nullopt) {
  NodeTransaction n{.opt_registry = std::nullopt, .rnxid = RemoteNodeTransactionId{node_id(node), 1}};
  n.stage = stage;
  n.opt_expiration = expiration;
  return n;
}

LumerkComponentRegistry make_registry() {
  LumerkConfig config;
  config.program_name = "txtest";
  return LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(std::move(config))});
}

class OutboundTransactionManagerTest : public ::testing::Test {
 protected:
  log::ScopedCapture capture;
  LumerkComponentRegistry registry = make_registry();
  std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  OutboundTransactionManager manager = OutboundTransactionManager::create(registry);

  std::vector<std::string> debug_lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> error_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(log::Level::Error, "stor")) out.push_back(r.message);
    return out;
  }
  // A routing-table entry for the node `n`.
  NodeRef node(uint8_t n) const { return NodeRef(table, testing::TableFixture::add_to(*table, node_id(n))); }

  OutboundTransactionHandle begin(std::initializer_list<uint8_t> fills,
                                  OutboundTransactionKind kind = OutboundTransactionKind::Foreground) {
    std::vector<OutboundTransactionRecordParams> records;
    for (uint8_t f : fills) records.push_back(params(f));
    return manager.new_transaction(std::move(records), kind).value();
  }
  NodeTransactionParams accepted(OutboundTransactionHandle handle, uint8_t record, const NodeRef& ref, uint64_t xid,
                                 Timestamp expiration = raw_timestamp() + 60'000'000) const {
    return NodeTransactionParams{
        std::nullopt, {},        Destination::direct(FilteredNodeRef(ref)), descriptor(), opaque(record), ref, handle,
        xid,          expiration};
  }
  // Registers the node's acceptance and returns the id it got.
  LocalNodeTransactionId register_node(OutboundTransactionHandle handle, uint8_t record, const NodeRef& ref,
                                       uint64_t xid) {
    const uint64_t id = manager.next_lnxid();
    EXPECT_TRUE(manager.new_local_node_transaction_id(accepted(handle, record, ref, xid)));
    return lx(id);
  }
  NodeTransaction& node_transaction(OutboundTransactionHandle handle, uint8_t record, LocalNodeTransactionId id) {
    return manager.transaction_state_lookup_mut(handle)
        .value()
        ->record_state(opaque(record))
        ->node_transactions_by_id.at(id);
  }
};

// --- handles and local ids ---

TEST_F(OutboundTransactionManagerTest, TxidsCountUpAreNotReusedAndWrapAround) {
  EXPECT_EQ(begin({1}).txid, 0u);
  EXPECT_EQ(begin({2}).txid, 1u);
  ASSERT_TRUE(manager.drop_transaction({0}));
  EXPECT_EQ(begin({1}).txid, 2u);

  manager.set_next_txid_for_testing(kMax);
  EXPECT_EQ(begin({3}).txid, kMax);
  // 0 is free again, 1 is held.
  ASSERT_TRUE(manager.drop_transaction({2}));
  EXPECT_EQ(begin({4}).txid, 0u);
  EXPECT_EQ(begin({5}).txid, 2u);
}

TEST_F(OutboundTransactionManagerTest, EveryTxidHeldIsTryAgain) {
  manager.set_last_id_for_testing(2);
  for (uint8_t f : {1, 2, 3}) begin({f});
  capture->clear();
  auto refused = manager.new_transaction({params(4)}, OutboundTransactionKind::Foreground);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::TryAgain);
  EXPECT_EQ(refused.error().message(), "no free transaction handles available");
  EXPECT_EQ(
      debug_lines("DEBUGWARN"),
      std::vector<std::string>{"DEBUGWARN: no free transaction handles available, wrapped around to start_txid=0"});
  EXPECT_FALSE(manager.transaction_handle_for_record(opaque(4)));
  // One freed: the search finds it.
  ASSERT_TRUE(manager.drop_transaction({1}));
  EXPECT_EQ(begin({4}).txid, 1u);
}

TEST_F(OutboundTransactionManagerTest, LocalIdsStartAtOneThousandMillionAreUniqueAndWrap) {
  const auto a = begin({1});
  const auto b = begin({2});
  const NodeRef n1 = node(0x10), n2 = node(0x20);
  EXPECT_EQ(register_node(a, 1, n1, 7), lx(1'000'000'000));
  EXPECT_EQ(register_node(b, 2, n1, 7), lx(1'000'000'001));
  EXPECT_EQ(register_node(a, 1, n2, 8), lx(1'000'000'002));
  EXPECT_EQ(manager.local_node_transaction_mappings().at(lx(1'000'000'001)),
            (LocalNodeTransactionMapping{b, opaque(2)}));

  // Wrapping at 1,000,000,003: the held ids are skipped, then 0.
  manager.set_last_id_for_testing(1'000'000'003);
  EXPECT_EQ(register_node(b, 2, n2, 9), lx(1'000'000'003));
  manager.set_next_lnxid_for_testing(1'000'000'000);
  ASSERT_TRUE(manager.new_local_node_transaction_id(accepted(a, 1, node(0x30), 10)));
  EXPECT_TRUE(manager.local_node_transaction_mappings().contains(lx(0)));
  EXPECT_EQ(manager.next_lnxid(), 1u);
}

TEST_F(OutboundTransactionManagerTest, EveryLocalIdHeldIsTryAgain) {
  const auto a = begin({1});
  manager.set_last_id_for_testing(2);
  manager.set_next_lnxid_for_testing(0);
  for (uint8_t n : {0x10, 0x20, 0x30}) register_node(a, 1, node(n), 1);
  capture->clear();
  auto refused = manager.new_local_node_transaction_id(accepted(a, 1, node(0x40), 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::TryAgain);
  EXPECT_EQ(refused.error().message(), "no free local node transaction ids available");
  EXPECT_EQ(debug_lines("DEBUGWARN"),
            std::vector<std::string>{
                "DEBUGWARN: no free local node transaction ids available, wrapped around to start_lnxid=0"});
}

TEST_F(OutboundTransactionManagerTest, RegisteringANodeTransactionRefusals) {
  const auto a = begin({1});
  const NodeRef n1 = node(0x10);
  const LocalNodeTransactionId first = register_node(a, 1, n1, 7);

  struct Case {
    const char* name;
    NodeTransactionParams params;
    LumerkAPIError::Variant variant;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"gone transaction", accepted({99}, 1, n1, 8), LumerkAPIError::Variant::TransactionNotFound,
                   "missing transaction"});
  cases.push_back(
      {"record not in it", accepted(a, 2, n1, 8), LumerkAPIError::Variant::Internal, "missing record state"});
  cases.push_back(
      {"same node transaction again", accepted(a, 1, n1, 7), LumerkAPIError::Variant::Internal,
       "node transaction already exists: lnxid=" + first.to_string() + ", rnxid=" + node_id(0x10).to_string() + ":7"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = manager.next_lnxid();
    auto refused = manager.new_local_node_transaction_id(std::move(c.params));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), c.variant);
    EXPECT_EQ(refused.error().message(), c.message);
    // The id is consumed, nothing is mapped.
    EXPECT_EQ(manager.next_lnxid(), before + 1);
    EXPECT_EQ(manager.local_node_transaction_mappings().size(), 1u);
  }
}

// --- creating, looking up and dropping ---

TEST_F(OutboundTransactionManagerTest, ARecordHeldOrGivenTwiceIsRefused) {
  const auto a = begin({1, 2}, OutboundTransactionKind::Background);
  const uint64_t next = manager.next_txid();

  auto held = manager.new_transaction({params(3), params(2)}, OutboundTransactionKind::Foreground);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().variant(), LumerkAPIError::Variant::Generic);
  EXPECT_EQ(held.error().message(), "Record " + opaque(2).to_string() + " already has a transaction open");
  EXPECT_EQ(manager.next_txid(), next);
  EXPECT_FALSE(manager.transaction_handle_for_record(opaque(3)));

  auto twice = manager.new_transaction({params(4), params(5), params(4)}, OutboundTransactionKind::Foreground);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_EQ(twice.error().message(), "record info already exists");
  EXPECT_EQ(manager.next_txid(), next + 1);
  EXPECT_EQ(manager.transactions().size(), 1u);
  EXPECT_EQ(manager.handles_by_key().size(), 2u);

  EXPECT_EQ(manager.transaction_handle_for_record(opaque(2)), a);
  EXPECT_EQ(manager.transaction_kind(a), OutboundTransactionKind::Background);
  // Dropped, the record may join again.
  ASSERT_TRUE(manager.drop_transaction(a));
  EXPECT_FALSE(manager.transaction_handle_for_record(opaque(1)));
  EXPECT_FALSE(manager.transaction_kind(a));
  auto lookup = manager.transaction_state_lookup(a);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().variant(), LumerkAPIError::Variant::TransactionNotFound);
  EXPECT_EQ(lookup.error().message(), "missing transaction");
  EXPECT_TRUE(manager.new_transaction({params(2)}, OutboundTransactionKind::Foreground));
}

TEST_F(OutboundTransactionManagerTest, RecordKeysAreSortedWhateverTheOrderGiven) {
  const auto a = begin({9, 3, 7, 1});
  EXPECT_EQ(manager.transaction_record_keys(a),
            (std::vector<OpaqueRecordKey>{opaque(1), opaque(3), opaque(7), opaque(9)}));
  // The record states keep the given order.
  EXPECT_EQ(manager.transaction_state_lookup(a).value()->record_states.front().opaque_record_key(), opaque(9));
  EXPECT_FALSE(manager.transaction_record_keys({42}));
}

TEST_F(OutboundTransactionManagerTest, DropRemovesMappingsKeysAndKeepalives) {
  Runtime rt{1};
  start_up_unanswered(manager, rt);
  ASSERT_TRUE(manager.keepalive_processor());
  const auto a = begin({1, 2});
  const auto b = begin({3});
  const NodeRef n1 = node(0x10), n2 = node(0x20);
  const LocalNodeTransactionId a1 = register_node(a, 1, n1, 1);
  const LocalNodeTransactionId a2 = register_node(a, 2, n2, 2);
  const LocalNodeTransactionId b1 = register_node(b, 3, n1, 3);
  // A node transaction without mapping.
  OutboundTransactionRecordState* record = manager.transaction_state_lookup_mut(a).value()->record_state(opaque(2));
  ASSERT_TRUE(record->add_node_transaction(lx(5), accepted(a, 2, node(0x30), 4)));

  // Keepalives of a's nodes and of b's, some due together.
  auto keepalive = [&](LocalNodeTransactionId id) {
    auto p = std::make_shared<const OutboundTransactionKeepaliveParams>(OutboundTransactionKeepaliveParams{
        id, opaque(1), RemoteNodeTransactionId{node_id(0x10), 1}, Destination::direct(FilteredNodeRef(n1)), nullptr});
    return OutboundTransactionKeepalive{p, std::make_shared<OutboundTransactionKeepaliveState>()};
  };
  std::vector<OutboundTransactionKeepalive> made = {keepalive(a1), keepalive(b1), keepalive(a2), keepalive(a1)};
  // The processor, on the runtime's thread, schedules the keepalive each
  // registered node transaction starts with; once it has, the test's own
  // replace them.
  auto scheduled = [&] {
    std::size_t n = 0;
    manager.keepalive_processor()->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) {
      for (const auto& [at, list] : d.deadlines) n += list.size();
    });
    return n;
  };
  for (int i = 0; i < 10'000 && scheduled() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(scheduled(), 3u);
  // Due long after the test: the processor's task leaves them where they are.
  const Timestamp later = raw_timestamp() + 3'600'000'000;
  manager.keepalive_processor()->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) {
    d.deadlines.clear();
    d.deadlines[later + 100] = {made[0], made[1]};
    d.deadlines[later + 200] = {made[2]};
    d.deadlines[later + 300] = {made[3]};
  });
  capture->clear();

  std::optional<OutboundTransactionState> dropped = manager.drop_transaction(a);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->record_states.size(), 2u);
  EXPECT_EQ(dropped->record_states[1].node_transactions_by_id.size(), 2u);  // left inside
  EXPECT_EQ(debug_lines("Dropping"), std::vector<std::string>{"Dropping transaction: " + a.debug_text()});
  EXPECT_EQ(debug_lines("Missing"), std::vector<std::string>{"Missing mapping for node transaction lnxid-5 for "
                                                             "transaction " +
                                                             a.to_string() + " in drop"});
  EXPECT_EQ(manager.local_node_transaction_mappings().size(), 1u);
  EXPECT_TRUE(manager.local_node_transaction_mappings().contains(b1));
  EXPECT_EQ(manager.handles_by_key().size(), 1u);
  manager.keepalive_processor()->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) {
    ASSERT_EQ(d.deadlines.size(), 1u);
    ASSERT_EQ(d.deadlines.at(later + 100).size(), 1u);
    EXPECT_EQ(d.deadlines.at(later + 100)[0].params->lnxid, b1);
  });
  EXPECT_TRUE(made[0].state->dead && made[2].state->dead && made[3].state->dead);
  EXPECT_FALSE(made[1].state->dead);

  // Unknown now: its line, nothing returned.
  capture->clear();
  EXPECT_FALSE(manager.drop_transaction(a));
  EXPECT_EQ(debug_lines(""), std::vector<std::string>{"DEBUGWARN: Dropping non-existent transaction: "
                                                      "OutboundTransactionHandle { txid: 0 }"});
  rt.block_on(manager.shutdown());
  EXPECT_FALSE(manager.keepalive_processor());
}

TEST_F(OutboundTransactionManagerTest, DropBeforeStartUpStillRemovesMappingsAndKeys) {
  const auto a = begin({1});
  register_node(a, 1, node(0x10), 1);
  ASSERT_FALSE(manager.keepalive_processor());
  ASSERT_TRUE(manager.drop_transaction(a));
  EXPECT_TRUE(manager.local_node_transaction_mappings().empty());
  EXPECT_TRUE(manager.handles_by_key().empty());
  EXPECT_TRUE(manager.transactions().empty());
}

// --- the stage of a transaction ---

TEST_F(OutboundTransactionManagerTest, TransactionStageConsensusOverItsRecords) {
  // One record: its node transactions (id, stage); R = 1 and a descriptor
  // unless said otherwise.
  struct RecordSpec {
    std::vector<std::pair<uint64_t, Stage>> nodes;
    std::size_t required = 1;
  };
  struct Case {
    const char* name;
    std::vector<RecordSpec> records;
    StageConsensus expected;
  };
  const RecordSpec none{};
  const RecordSpec begun{{{1, Stage::Begin}, {2, Stage::Begin}, {3, Stage::Failed}}, 2};
  const std::vector<Case> cases = {
      {"no records", {}, {}},
      {"no node transactions", {none, none}, {}},
      {"all agree on Begin",
       {begun, {{{4, Stage::Begin}, {5, Stage::Begin}, {6, Stage::Rollback}}, 2}},
       {Stage::Begin, ids({3}), ids({3, 6})}},
      {"all at Commit",
       {{{{1, Stage::Commit}}}, {{{2, Stage::Commit}, {3, Stage::Commit}, {4, Stage::Rollback}}, 2}},
       {Stage::Commit, {}, {}}},
      {"one record behind", {{{{4, Stage::End}}}, begun}, {Stage::Failed, ids({1, 2, 3, 4}), {}}},
      {"one record ahead", {begun, {{{4, Stage::End}}}}, {Stage::Failed, ids({1, 2, 3, 4}), ids({3})}},
      {"Failed anywhere",
       {{{{1, Stage::Begin}}}, {{{2, Stage::Failed}}}, {{{3, Stage::Begin}}}},
       {Stage::Failed, ids({1, 2, 3}), {}}},
      {"no stage after Begin", {begun, none}, {Stage::Failed, ids({1, 2, 3}), ids({3})}},
      {"Begin after no stage", {none, begun}, {Stage::Failed, ids({1, 2, 3}), {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundTransactionState state(TransactionRegistry::of(registry), 0, OutboundTransactionKind::Foreground);
    uint8_t fill = 1;
    for (const RecordSpec& r : c.records) {
      ASSERT_TRUE(state.add_record(params(fill++, r.required)));
      OutboundTransactionRecordState& record = state.record_states.back();
      record.descriptor = descriptor();
      for (const auto& [id, stage] : r.nodes) record.node_transactions_by_id.emplace(lx(id), node_at(stage));
    }
    EXPECT_EQ(state.stage_consensus(), c.expected);
  }
}

// --- keepalive and command results ---

TEST_F(OutboundTransactionManagerTest, KeepaliveResultsRefreshOnlyOpenNodeTransactions) {
  const auto a = begin({1});
  struct Case {
    Stage stage;
    bool expiration_refreshed;
    bool result;
  };
  const std::vector<Case> cases = {
      {Stage::Begin, true, true}, {Stage::End, true, false}, {Stage::Commit, false, false}};
  uint8_t n = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.stage));
    const LocalNodeTransactionId id = register_node(a, 1, node(n), n);
    ++n;
    NodeTransaction& nt = node_transaction(a, 1, id);
    nt.stage = c.stage;
    nt.opt_expiration = 1000;
    auto updated = manager.update_node_keepalive(id, 5000, 250);
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, c.result);
    EXPECT_EQ(nt.opt_expiration, c.expiration_refreshed ? std::optional<Timestamp>(5000) : 1000);
    EXPECT_EQ(nt.opt_last_rtt, 250u);
  }
  const LocalNodeTransactionId id = lx(1'000'000'000);
  ASSERT_TRUE(manager.drop_transaction(a));
  EXPECT_EQ(manager.update_node_keepalive(id, 5000, 250), false);
}

TEST_F(OutboundTransactionManagerTest, RecordStateOfANodeTransactionMissesAreLogged) {
  const auto a = begin({1});
  const auto b = begin({2});
  const LocalNodeTransactionId id = register_node(a, 1, node(0x10), 1);
  EXPECT_EQ(manager.record_state_for_node_transaction(a, id),
            manager.transaction_state_lookup_mut(a).value()->record_state(opaque(1)));
  capture->clear();
  EXPECT_EQ(manager.record_state_for_node_transaction(b, id), nullptr);
  EXPECT_EQ(manager.record_state_for_node_transaction(a, lx(3)), nullptr);
  EXPECT_EQ(debug_lines(""),
            (std::vector<std::string>{"Mismatched transaction handle txid-0 for node transaction lnxid-1000000000 for "
                                      "transaction txid-1 in background drop",
                                      "Missing local node transaction mapping lnxid-3 for transaction txid-0 in "
                                      "background drop"}));
}

struct TestCommandParams {
  RecordKey record_key;
  std::vector<CommandNodeTransaction> node_transactions;
};
struct TestCommandResult {
  std::shared_ptr<const TestCommandParams> params;
  std::vector<OutboundTransactCommandPerNodeResult> per_node_results;
};

TEST_F(OutboundTransactionManagerTest, CommandResultsMoveTheNodeTransactions) {
  using D = TransactCommandDisposition;
  const NodeRef ref = node(0x10);
  NodeTransactionMap nodes;
  for (uint64_t id : {1, 2, 3, 4}) nodes.emplace(lx(id), node_at(Stage::Begin, 0x10, 9000));
  auto sent_to = [&](std::initializer_list<uint64_t> list) {
    auto p = std::make_shared<TestCommandParams>(TestCommandParams{record_key(1), {}});
    for (uint64_t id : list) p->node_transactions.push_back({nodes.at(lx(id)).rnxid, ref, lx(id)});
    return std::shared_ptr<const TestCommandParams>(std::move(p));
  };
  auto answer = [](uint64_t id, D d) {
    OutboundTransactCommandPerNodeResult r{.lnxid = lx(id), .rnxid = RemoteNodeTransactionId{node_id(0x10), 1}};
    r.disposition = d;
    r.opt_rtt = 77;
    return r;
  };
  // The action moves a Valid node to End and counts.
  auto to_end = [](int& count, NodeTransaction& n, const OutboundTransactCommandPerNodeResult&) -> APIResult<void> {
    n.stage = Stage::End;
    ++count;
    return {};
  };

  TestCommandResult result{sent_to({1, 2, 3, 4}), {answer(1, D::Valid), answer(2, D::Invalid), answer(3, D::Skipped)}};
  auto applied = OutboundTransactionManager::node_result(nodes, result, 0, to_end);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 1);
  EXPECT_EQ(nodes.at(lx(1)).stage, Stage::End);
  EXPECT_EQ(nodes.at(lx(1)).opt_last_rtt, 77u);
  EXPECT_EQ(nodes.at(lx(2)).stage, Stage::Rollback);
  EXPECT_FALSE(nodes.at(lx(2)).opt_expiration);
  EXPECT_FALSE(nodes.at(lx(2)).opt_last_rtt);
  EXPECT_EQ(nodes.at(lx(3)).stage, Stage::Begin);
  EXPECT_EQ(nodes.at(lx(3)).opt_expiration, 9000u);
  EXPECT_EQ(nodes.at(lx(4)).stage, Stage::Failed);
  EXPECT_FALSE(nodes.at(lx(4)).opt_expiration);

  struct Case {
    const char* name;
    TestCommandResult result;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"an answer twice",
       {sent_to({1, 2}), {answer(1, D::Skipped), answer(1, D::Skipped)}},
       "node transaction has multiple results: " + opaque(1).to_string() +
           " pnr=" + answer(1, D::Skipped).debug_text()},
      {"an answer of a node not asked",
       {sent_to({1}), {answer(3, D::Skipped)}},
       "node transaction has multiple results: " + opaque(1).to_string() +
           " pnr=" + answer(3, D::Skipped).debug_text()},
      {"an answer the record does not hold",
       {std::make_shared<const TestCommandParams>(TestCommandParams{record_key(1), {{{node_id(0x10), 1}, ref, lx(8)}}}),
        {answer(8, D::Skipped)}},
       "missing node transaction"},
      {"a silent node the record does not hold",
       {std::make_shared<const TestCommandParams>(TestCommandParams{record_key(1), {{{node_id(0x10), 1}, ref, lx(8)}}}),
        {}},
       "missing node transaction in record state: lnxid-8"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = OutboundTransactionManager::node_result(nodes, c.result, 0, to_end);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::Internal);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // An action's error comes back at once.
  auto failing = [](int&, NodeTransaction&, const OutboundTransactCommandPerNodeResult&) -> APIResult<void> {
    return err(LumerkAPIError::internal("action failed"));
  };
  TestCommandResult one{sent_to({3}), {answer(3, D::Valid)}};
  auto refused = OutboundTransactionManager::node_result(nodes, one, 0, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "action failed");
}

TEST_F(OutboundTransactionManagerTest, CommandTargetsInIdOrder) {
  const NodeRef ref = node(0x10);
  NodeTransactionMap nodes;
  for (uint64_t id : {4, 1, 3, 2}) {
    NodeTransaction n = node_at(id % 2 ? Stage::Begin : Stage::End, static_cast<uint8_t>(0x10 + id));
    n.node_ref = ref;
    nodes.emplace(lx(id), std::move(n));
  }
  EXPECT_TRUE(collect_command_node_transactions(nodes, {}).empty());
  auto lnxids = [](const std::vector<CommandNodeTransaction>& list) {
    std::vector<LocalNodeTransactionId> out;
    for (const auto& c : list) out.push_back(c.lnxid);
    return out;
  };
  EXPECT_EQ(lnxids(collect_command_node_transactions(nodes, ids({4, 2, 3, 9}))),
            (std::vector<LocalNodeTransactionId>{lx(2), lx(3), lx(4)}));
  auto at_end = collect_command_node_transactions(nodes, ids({1, 2, 3, 4}),
                                                  [](const NodeTransaction& n) { return n.stage == Stage::End; });
  EXPECT_EQ(lnxids(at_end), (std::vector<LocalNodeTransactionId>{lx(2), lx(4)}));
  EXPECT_EQ(at_end[0].rnxid, nodes.at(lx(2)).rnxid);
}

TEST_F(OutboundTransactionManagerTest, RemovingKeepalivesOfOneId) {
  const NodeRef ref = node(0x10);
  auto keepalive = [&](uint64_t id) {
    auto p = std::make_shared<const OutboundTransactionKeepaliveParams>(
        OutboundTransactionKeepaliveParams{lx(id), opaque(1), RemoteNodeTransactionId{node_id(0x10), 1},
                                           Destination::direct(FilteredNodeRef(ref)), nullptr});
    return OutboundTransactionKeepalive{p, std::make_shared<OutboundTransactionKeepaliveState>()};
  };
  OutboundTransactionKeepaliveDeadlines d;
  d.deadlines[10] = {keepalive(1), keepalive(2), keepalive(3), keepalive(2)};
  d.deadlines[20] = {keepalive(2)};
  d.deadlines[30] = {keepalive(3)};
  auto order = [&] {
    std::vector<std::pair<Timestamp, uint64_t>> out;
    for (const auto& [at, list] : d.deadlines)
      for (const auto& k : list) out.emplace_back(at, k.params->lnxid.lnxid);
    return out;
  };
  const auto before = order();
  remove_node_transaction_keepalives(d, lx(7));
  EXPECT_EQ(order(), before);
  const auto removed = d.deadlines.at(20)[0].state;
  remove_node_transaction_keepalives(d, lx(2));
  EXPECT_EQ(order(), (std::vector<std::pair<Timestamp, uint64_t>>{{10, 1}, {10, 3}, {30, 3}}));
  EXPECT_TRUE(removed->dead);
  EXPECT_FALSE(d.deadlines.at(10)[0].state->dead);
}

// --- a state let go ---

TEST_F(OutboundTransactionManagerTest, AStateLetGoLogsWhatItStillHolds) {
  auto state = [&] {
    return OutboundTransactionState(TransactionRegistry::of(registry), 0, OutboundTransactionKind::Foreground);
  };
  {
    OutboundTransactionState s = state();
    s.background_tokens.push_back({OutboundTransactionBackgroundToken::Done{}});
    s.background_tokens.push_back({OutboundTransactionBackgroundToken::Gone{}});
    OutboundTransactionState moved = std::move(s);
  }
  EXPECT_TRUE(error_lines().empty());
  {
    OutboundTransactionState s = state();
    s.background_tokens.push_back({OutboundTransactionBackgroundToken::Done{}});
    s.background_tokens.push_back({OutboundTransactionBackgroundToken::Future{}});
    s.background_tokens.push_back({OutboundTransactionBackgroundToken::Gone{}});
    s.route_refs.push_back(AllocatedRouteRef{RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 1))),
                                             PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 2))),
                                             nullptr});
  }
  EXPECT_EQ(error_lines(),
            (std::vector<std::string>{"OutboundTransactionState dropped with 1 locked safety routes still held",
                                      "OutboundTransactionState dropped with 1 active background tokens"}));
  ::testing::internal::CaptureStderr();
  { OutboundTransactionState s(std::nullopt, 0, OutboundTransactionKind::Foreground); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BUG: OutboundTransactionState dropped without registry\n");
}

// --- start-up ---

TEST_F(OutboundTransactionManagerTest, StartUpReattachesAndDropsExpiredOrUnknownNodeTransactions) {
  registry.register_component([t = table](const LumerkComponentRegistry& r) {
    return std::make_shared<testing::ComponentSlot<RoutingTable>>(r, t, "RoutingTable");
  });
  const auto a = begin({1});
  const Timestamp now = raw_timestamp();
  OutboundTransactionRecordState* record = manager.transaction_state_lookup_mut(a).value()->record_state(opaque(1));
  {
    const NodeRef known = node(0x10);
    (void)node(0x20);
    record->node_transactions_by_id.emplace(lx(1), node_at(Stage::Begin, 0x10, now + 60'000'000));  // kept
    record->node_transactions_by_id.emplace(lx(2), node_at(Stage::Begin, 0x20, now - 1));           // expired
    record->node_transactions_by_id.emplace(lx(3), node_at(Stage::Begin, 0x30, now + 60'000'000));  // unknown node
    record->node_transactions_by_id.emplace(lx(4), node_at(Stage::Commit, 0x10));                   // finished
  }
  Runtime rt{1};
  start_up_unanswered(manager, rt);
  ASSERT_TRUE(manager.keepalive_processor());
  ASSERT_EQ(record->node_transactions_by_id.size(), 1u);
  const NodeTransaction& kept = record->node_transactions_by_id.at(lx(1));
  ASSERT_TRUE(kept.node_ref);
  EXPECT_EQ(kept.node_ref->best_node_id(), node_id(0x10));
  EXPECT_TRUE(kept.opt_registry);
  EXPECT_TRUE(record->opt_registry);
  rt.block_on(manager.shutdown());
  EXPECT_FALSE(manager.keepalive_processor());
  // A shut-down without processor completes at once.
  rt.block_on(manager.shutdown());
}

}  // namespace
}  // namespace lumerk::outbound_transaction_test
