// The manager's side of undoing node transactions over real routing-table
// entries: the Rollback parameters and which ids they address, the
// recording of the answers at any stage, the background drop of node
// transactions with their keepalives and mappings, and the check of a
// Rollback's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/tests/outbound_transaction_fixtures.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::outbound_transaction_rollback_test {
namespace {

using Stage = OutboundTransactionStage;
using Variant = LumerkAPIError::Variant;
using D = TransactCommandDisposition;
using outbound_transaction_test::Bytes;
using outbound_transaction_test::dflt_descriptor;
using outbound_transaction_test::lx;
using outbound_transaction_test::node_id;

LocalNodeTransactionIdSet ids(std::initializer_list<LocalNodeTransactionId> list) { return {list}; }
using outbound_transaction_test::opaque;
using outbound_transaction_test::record_key;

LumerkComponentRegistry make_registry() { return outbound_transaction_test::make_registry("txrollback"); }

OutboundTransactCommandPerNodeResult answer(LocalNodeTransactionId id, D disposition) {
  OutboundTransactCommandPerNodeResult r{.lnxid = id, .rnxid = RemoteNodeTransactionId{node_id(0x10), 1}};
  r.disposition = disposition;
  return r;
}

class RollbackManagerTest : public ::testing::Test {
 protected:
  log::ScopedCapture capture;
  LumerkComponentRegistry registry = make_registry();
  std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  OutboundTransactionManager manager = OutboundTransactionManager::create(registry);
  uint8_t next_node_ = 0x10;

  ~RollbackManagerTest() override {
    std::vector<OutboundTransactionHandle> handles;
    for (const auto& [handle, state] : manager.transactions()) handles.push_back(handle);
    for (const OutboundTransactionHandle& h : handles) (void)manager.drop_transaction(h);
  }

  std::vector<std::string> debug_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(log::Level::Debug, "stor")) out.push_back(r.message);
    return out;
  }
  OutboundTransactionHandle begin(std::initializer_list<uint8_t> fills) {
    KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x01)), BareSecretKey(Bytes(32, 0x02)));
    std::vector<OutboundTransactionRecordParams> records;
    for (uint8_t f : fills)
      records.push_back(OutboundTransactionRecordParams{record_key(f), pair, 1, 1, SafetySelection::unsafe(), nullptr});
    return manager.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
  }
  // A node that accepted the begin of the record `fill`, under the id it got.
  LocalNodeTransactionId accept(OutboundTransactionHandle h, uint8_t fill) {
    const uint8_t n = next_node_++;
    const NodeRef ref(table, testing::TableFixture::add_to(*table, node_id(n)));
    const LocalNodeTransactionId id = lx(manager.next_lnxid());
    EXPECT_TRUE(manager.new_local_node_transaction_id(NodeTransactionParams{std::nullopt,
                                                                            {},
                                                                            Destination::direct(FilteredNodeRef(ref)),
                                                                            dflt_descriptor(3),
                                                                            opaque(fill),
                                                                            ref,
                                                                            h,
                                                                            n,
                                                                            raw_timestamp() + 60'000'000}));
    return id;
  }
  OutboundTransactionRecordState& record(OutboundTransactionHandle h, uint8_t fill) {
    return *manager.transaction_state_lookup_mut(h).value()->record_state(opaque(fill));
  }
  std::vector<LocalNodeTransactionId> addressed(const OutboundTransactCommandParams& p) {
    std::vector<LocalNodeTransactionId> out;
    for (const CommandNodeTransaction& t : p.node_transactions) out.push_back(t.lnxid);
    return out;
  }
};

TEST_F(RollbackManagerTest, ParametersAddressTheResolvedIdsPerRecordInKeyOrder) {
  // The records given out of key order.
  const OutboundTransactionHandle h = begin({9, 2, 5});
  const LocalNodeTransactionId a = accept(h, 9), b = accept(h, 2), c = accept(h, 9), d = accept(h, 5);
  const OutboundTransactionHandle other = begin({7});
  const LocalNodeTransactionId foreign = accept(other, 7);
  const OutboundTransactionHandle empty = begin({8});

  struct Case {
    const char* name;
    OutboundTransactionHandle handle;
    std::optional<LocalNodeTransactionIdSet> lnxids;
    std::vector<std::pair<uint8_t, std::vector<LocalNodeTransactionId>>> expected;
    std::vector<std::string> lines;
  };
  const std::string in_h = " for transaction " + h.to_string() + " in background drop";
  const std::vector<Case> cases = {
      {"every node transaction", h, std::nullopt, {{2, {b}}, {5, {d}}, {9, {a, c}}}, {}},
      {"an explicit set over two records", h, ids({c, b}), {{2, {b}}, {9, {c}}}, {}},
      {"a transaction without node transactions", empty, std::nullopt, {}, {}},
      {"an empty set", h, LocalNodeTransactionIdSet{}, {}, {}},
      {"ids of another transaction or never given out are left out",
       h,
       ids({a, foreign, lx(5)}),
       {{9, {a}}},
       {"Missing local node transaction mapping lnxid-5" + in_h,
        "Mismatched transaction handle " + other.to_string() + " for node transaction " + foreign.to_string() + in_h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    auto prepared = manager.prepare_rollback_transact_value_params(c.handle, c.lnxids);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    ASSERT_EQ(prepared->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const OutboundTransactCommandParams& p = *(*prepared)[i];
      EXPECT_EQ(p.record_key, opaque(c.expected[i].first));
      EXPECT_EQ(addressed(p), c.expected[i].second);
      EXPECT_EQ(p.command, TransactCommandKind::Rollback);
      // Every addressed node's answer is needed.
      EXPECT_EQ(p.required_consensus_count, c.expected[i].second.size());
      EXPECT_EQ(p.initial_consensus_count, 0u);
      EXPECT_FALSE(p.opt_seqs || p.opt_subkey || p.opt_value);
    }
    std::vector<std::string> lines = debug_lines();
    std::vector<std::string> expected_lines = c.lines;
    std::sort(lines.begin(), lines.end());
    std::sort(expected_lines.begin(), expected_lines.end());
    EXPECT_EQ(lines, expected_lines);
  }
  // Nothing changed: every node transaction and mapping is still there.
  EXPECT_EQ(manager.local_node_transaction_mappings().size(), 5u);
  EXPECT_EQ(record(h, 9).node_transactions_by_id.size(), 2u);

  auto missing = manager.prepare_rollback_transact_value_params(OutboundTransactionHandle{99}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), Variant::TransactionNotFound);
  EXPECT_EQ(missing.error().message(), "missing transaction");
}

TEST_F(RollbackManagerTest, RecordingTheAnswersNeedsNoStage) {
  const OutboundTransactionHandle h = begin({1});
  const LocalNodeTransactionId a = accept(h, 1), b = accept(h, 1), c = accept(h, 1), d = accept(h, 1);
  for (auto& [id, node] : record(h, 1).node_transactions_by_id) node.stage = Stage::Failed;

  // An empty list at Failed changes nothing.
  EXPECT_TRUE(manager.record_transact_rollback_results(h, {}));
  EXPECT_EQ(record(h, 1).node_transactions_by_id.at(a).stage, Stage::Failed);

  for (auto& [id, node] : record(h, 1).node_transactions_by_id) node.stage = Stage::End;
  auto params = manager.prepare_rollback_transact_value_params(h, std::nullopt).value();
  std::vector<OutboundTransactCommandResult> results;
  results.push_back({params[0], {answer(a, D::Valid), answer(b, D::Invalid), answer(c, D::Skipped)}});
  ASSERT_TRUE(manager.record_transact_rollback_results(h, std::move(results)));
  const NodeTransactionMap& nodes = record(h, 1).node_transactions_by_id;
  EXPECT_EQ(nodes.at(a).stage, Stage::Rollback);
  EXPECT_FALSE(nodes.at(a).opt_expiration);
  EXPECT_EQ(nodes.at(b).stage, Stage::Rollback);
  EXPECT_EQ(nodes.at(c).stage, Stage::End);
  EXPECT_EQ(nodes.at(d).stage, Stage::Failed);  // commanded, no answer

  std::vector<OutboundTransactCommandResult> twice;
  twice.push_back({params[0], {answer(a, D::Valid), answer(a, D::Valid)}});
  auto refused = manager.record_transact_rollback_results(h, std::move(twice));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), Variant::Internal);
  EXPECT_TRUE(refused.error().message().starts_with("node transaction has multiple results: "));

  (void)manager.drop_transaction(h);
  auto gone = manager.record_transact_rollback_results(h, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "missing transaction");
}

TEST_F(RollbackManagerTest, BackgroundDropTakesNodeTransactionsKeepalivesAndMappings) {
  Runtime rt{1};
  outbound_transaction_test::start_up_unanswered(manager, rt);
  struct Stop {
    Runtime& rt;
    OutboundTransactionManager& manager;
    ~Stop() { rt.block_on(manager.shutdown()); }
  } stop{rt, manager};
  const OutboundTransactionHandle h = begin({1, 2});
  const LocalNodeTransactionId a = accept(h, 1), b = accept(h, 1), c = accept(h, 2);
  // A node transaction whose mapping went already.
  const NodeRef ref(table, testing::TableFixture::add_to(*table, node_id(0x70)));
  ASSERT_TRUE(record(h, 2).add_node_transaction(lx(7), NodeTransactionParams{std::nullopt,
                                                                             {},
                                                                             Destination::direct(FilteredNodeRef(ref)),
                                                                             dflt_descriptor(3),
                                                                             opaque(2),
                                                                             ref,
                                                                             h,
                                                                             77,
                                                                             raw_timestamp() + 60'000'000}));
  auto keepalive_ids = [&] {
    LocalNodeTransactionIdSet out;
    manager.keepalive_processor()->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) {
      for (const auto& [due, list] : d.deadlines)
        for (const OutboundTransactionKeepalive& k : list)
          if (!k.state->dead) out.insert(k.params->lnxid);
    });
    return out;
  };
  // The processor's task takes new keepalives in on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keepalive_ids() != ids({a, b, c}) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(keepalive_ids(), ids({a, b, c}));
  capture->clear();

  // Never given out: the miss is logged and nothing changes.
  manager.background_drop_node_transactions(h, ids({lx(3)}));
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"Missing local node transaction mapping lnxid-3 for transaction " +
                                                    h.to_string() + " in background drop"});
  EXPECT_EQ(manager.local_node_transaction_mappings().size(), 3u);

  capture->clear();
  manager.background_drop_node_transactions(h, ids({a, c}));
  EXPECT_TRUE(debug_lines().empty());
  EXPECT_EQ(keepalive_ids(), ids({b}));
  EXPECT_EQ(manager.local_node_transaction_mappings().size(), 1u);
  EXPECT_TRUE(manager.local_node_transaction_mappings().contains(b));
  EXPECT_EQ(record(h, 1).node_transactions_by_id.size(), 1u);
  EXPECT_EQ(record(h, 2).node_transactions_by_id.size(), 1u);  // lnxid-7 stays: it has no mapping
  EXPECT_EQ(manager.transaction_record_keys(h)->size(), 2u);
}

TEST(RollbackAnswerCheckTest, UnansweredAndUnexpectedAnswers) {
  std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  const NodeRef ref(table, testing::TableFixture::add_to(*table, node_id(0x10)));
  auto params = std::make_shared<OutboundTransactCommandParams>(
      OutboundTransactCommandParams{.safety_selection = SafetySelection::unsafe(),
                                    .record_key = opaque(1),
                                    .command = TransactCommandKind::Rollback});
  for (uint64_t n : {1, 2, 3, 4})
    params->node_transactions.push_back(CommandNodeTransaction{RemoteNodeTransactionId{node_id(0x10), n}, ref, lx(n)});
  struct Case {
    const char* name;
    std::vector<OutboundTransactCommandPerNodeResult> answers;
    LocalNodeTransactionIdSet unanswered;
    std::vector<LocalNodeTransactionId> unexpected;
  };
  const std::vector<Case> cases = {
      {"all answered",
       {answer(lx(1), D::Valid), answer(lx(2), D::Invalid), answer(lx(3), D::Valid), answer(lx(4), D::Valid)},
       {},
       {}},
      {"skipped and missing", {answer(lx(1), D::Valid), answer(lx(2), D::Skipped)}, ids({lx(2), lx(3), lx(4)}), {}},
      {"twice and not addressed",
       {answer(lx(1), D::Valid), answer(lx(2), D::Valid), answer(lx(3), D::Valid), answer(lx(4), D::Valid),
        answer(lx(2), D::Valid), answer(lx(9), D::Valid)},
       {},
       {lx(2), lx(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RollbackAnswerCheck check = check_rollback_answers(OutboundTransactCommandResult{params, c.answers});
    EXPECT_EQ(check.unanswered, c.unanswered);
    std::vector<LocalNodeTransactionId> unexpected;
    for (const auto& pnr : check.unexpected) unexpected.push_back(pnr.lnxid);
    EXPECT_EQ(unexpected, c.unexpected);
  }
}

}  // namespace
}  // namespace lumerk::outbound_transaction_rollback_test
