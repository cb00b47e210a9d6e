// Recording the answers of a TransactCommand exchange: the stage each
// recording requires, the stages End, Commit and Rollback leave in the
// node transactions, and the values and per-subkey consensus of Get and
// Set.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/tests/outbound_transaction_fixtures.h"

namespace lumerk::outbound_transaction_results_test {
namespace {

using Stage = OutboundTransactionStage;
using Variant = LumerkAPIError::Variant;
using D = TransactCommandDisposition;
using outbound_transaction_test::Bytes;
using outbound_transaction_test::dflt_descriptor;
using outbound_transaction_test::lx;
using outbound_transaction_test::node_id;
using outbound_transaction_test::value_of;

using outbound_transaction_test::opaque;
using outbound_transaction_test::record_key;

LumerkComponentRegistry make_registry() { return outbound_transaction_test::make_registry("txresults"); }

void expect_error(const APIResult<void>& r, Variant variant, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), variant);
  EXPECT_EQ(r.error().message(), message);
}

// Command parameters for `key`, filled in by the test.
std::shared_ptr<OutboundTransactCommandParams> command_params(OpaqueRecordKey key, TransactCommandKind command) {
  return std::make_shared<OutboundTransactCommandParams>(
      OutboundTransactCommandParams{.node_transactions = {},
                                    .safety_selection = SafetySelection::unsafe(),
                                    .record_key = std::move(key),
                                    .command = command});
}

// One node's answer.
OutboundTransactCommandPerNodeResult answer(LocalNodeTransactionId id, D disposition, SharedSignedValue value = nullptr,
                                            std::optional<uint32_t> subkey = std::nullopt,
                                            std::optional<Timestamp> expiration = std::nullopt,
                                            std::optional<TimestampDuration> rtt = std::nullopt) {
  OutboundTransactCommandPerNodeResult r{.lnxid = id, .rnxid = RemoteNodeTransactionId{node_id(0), 0}};
  r.disposition = disposition;
  r.opt_value = std::move(value);
  r.opt_subkey = subkey;
  r.opt_expiration = expiration;
  r.opt_rtt = rtt;
  return r;
}

class ResultsTest : public ::testing::Test {
 protected:
  LumerkComponentRegistry registry = make_registry();
  std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  OutboundTransactionManager manager = OutboundTransactionManager::create(registry);
  uint8_t next_node_ = 0x10;

  ~ResultsTest() override {
    std::vector<OutboundTransactionHandle> handles;
    for (const auto& [handle, state] : manager.transactions()) handles.push_back(handle);
    for (const OutboundTransactionHandle& h : handles) (void)manager.drop_transaction(h);
  }

  // A transaction over one record of its own with `stages.size()` node
  // transactions at those stages, R = `required`, its descriptor known.
  OutboundTransactionHandle open(const std::vector<Stage>& stages, std::size_t required = 1) {
    KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x01)), BareSecretKey(Bytes(32, 0x02)));
    std::vector<OutboundTransactionRecordParams> records{
        OutboundTransactionRecordParams{record_key(next_fill_), pair, required, 1, SafetySelection::unsafe(), nullptr}};
    const uint8_t fill = next_fill_++;
    const OutboundTransactionHandle h =
        manager.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
    for (Stage s : stages) {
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
      ids.push_back(id);
      nodes(h).at(id).stage = s;
    }
    EXPECT_TRUE(record(h).set_descriptor(dflt_descriptor(3)));
    return h;
  }
  OutboundTransactionRecordState& record(OutboundTransactionHandle h) {
    return manager.transaction_state_lookup_mut(h).value()->record_states.front();
  }
  NodeTransactionMap& nodes(OutboundTransactionHandle h) { return record(h).node_transactions_by_id; }
  NodeTransaction& node(OutboundTransactionHandle h, std::size_t i) { return nodes(h).at(ids[i]); }

  // The result of a command sent to every node transaction of the record.
  OutboundTransactCommandResult result(OutboundTransactionHandle h, TransactCommandKind command,
                                       std::vector<OutboundTransactCommandPerNodeResult> answers,
                                       std::optional<uint32_t> subkey = std::nullopt, SharedSignedValue value = nullptr,
                                       std::optional<uint8_t> key_fill = std::nullopt) {
    auto params = command_params(key_fill ? opaque(*key_fill) : record(h).opaque_record_key(), command);
    params->node_transactions = record(h).transaction_command_node(std::nullopt).value();
    params->opt_subkey = subkey;
    params->opt_value = std::move(value);
    return OutboundTransactCommandResult{std::move(params), std::move(answers)};
  }
  std::vector<OutboundTransactCommandResult> one(OutboundTransactCommandResult r) {
    std::vector<OutboundTransactCommandResult> out;
    out.push_back(std::move(r));
    return out;
  }

  std::vector<LocalNodeTransactionId> ids;
  uint8_t next_fill_ = 1;
};

TEST_F(ResultsTest, EachRecordingRequiresItsStage) {
  const OutboundTransactionHandle at_end = open({Stage::End});
  const OutboundTransactionHandle at_begin = open({Stage::Begin});
  expect_error(manager.record_transact_end_results(at_end, {}), Variant::TransactionNotFound,
               "stage was End, wanted Begin");
  expect_error(manager.record_transact_get_results(at_end, result(at_end, TransactCommandKind::Get, {}, 0)),
               Variant::TransactionNotFound, "stage was End, wanted Begin");
  expect_error(
      manager.record_transact_set_results(at_end, result(at_end, TransactCommandKind::Set, {}, 0, value_of(1))),
      Variant::TransactionNotFound, "stage was End, wanted Begin");
  expect_error(manager.record_transact_commit_results(at_begin, {}), Variant::TransactionNotFound,
               "stage was Begin, wanted End");
  expect_error(manager.record_transact_end_results(OutboundTransactionHandle{99}, {}), Variant::TransactionNotFound,
               "missing transaction");
  const OutboundTransactionHandle unstarted = open({});
  expect_error(manager.record_transact_end_results(unstarted, {}), Variant::Generic, "transaction not started");
  // A result for a record the transaction does not hold.
  expect_error(
      manager.record_transact_end_results(at_begin, one(result(at_begin, TransactCommandKind::End, {}, {}, {}, 0x70))),
      Variant::Internal, "missing record: " + opaque(0x70).to_string());
  expect_error(
      manager.record_transact_get_results(at_begin, result(at_begin, TransactCommandKind::Get, {}, 0, {}, 0x70)),
      Variant::Internal, "missing record in get: " + opaque(0x70).to_string());
  expect_error(manager.record_transact_set_results(
                   at_begin, result(at_begin, TransactCommandKind::Set, {}, 0, value_of(1), 0x70)),
               Variant::Internal, "missing record in set: " + opaque(0x70).to_string());
}

TEST_F(ResultsTest, EndMovesEachNodeByItsAnswer) {
  const OutboundTransactionHandle h = open({Stage::Begin, Stage::Begin, Stage::Begin, Stage::Begin}, 2);
  const Timestamp before = node(h, 2).stage_ts;
  const std::optional<Timestamp> kept = node(h, 2).opt_expiration;
  ASSERT_TRUE(
      manager.record_transact_end_results(h, one(result(h, TransactCommandKind::End,
                                                        {answer(ids[0], D::Valid, nullptr, std::nullopt, 777, 40'000),
                                                         answer(ids[1], D::Invalid), answer(ids[2], D::Skipped)}))));
  EXPECT_EQ(node(h, 0).stage, Stage::End);
  EXPECT_EQ(node(h, 0).opt_expiration, 777u);
  EXPECT_EQ(node(h, 0).opt_last_rtt, 40'000u);
  EXPECT_EQ(node(h, 1).stage, Stage::Rollback);
  EXPECT_FALSE(node(h, 1).opt_expiration);
  EXPECT_EQ(node(h, 2).stage, Stage::Begin);  // Skipped: untouched
  EXPECT_EQ(node(h, 2).stage_ts, before);
  EXPECT_EQ(node(h, 2).opt_expiration, kept);
  EXPECT_EQ(node(h, 3).stage, Stage::Failed);  // not in the answers at all
  EXPECT_FALSE(node(h, 3).opt_expiration);

  // One node answering twice is refused.
  const OutboundTransactionHandle twice = open({Stage::Begin, Stage::Begin});
  const APIResult<void> refused = manager.record_transact_end_results(
      twice, one(result(twice, TransactCommandKind::End, {answer(ids[4], D::Valid), answer(ids[4], D::Valid)})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), Variant::Internal);
  EXPECT_TRUE(refused.error().message().starts_with("node transaction has multiple results: "));
}

TEST_F(ResultsTest, EndAtTheRequiredCountAgreesOnEnd) {
  const OutboundTransactionHandle h = open({Stage::Begin, Stage::Begin, Stage::Begin, Stage::Begin, Stage::Begin}, 4);
  std::vector<OutboundTransactCommandPerNodeResult> answers;
  for (std::size_t i = 0; i < 4; ++i) answers.push_back(answer(ids[i], D::Valid, nullptr, std::nullopt, 900));
  answers.push_back(answer(ids[4], D::Skipped));
  ASSERT_TRUE(manager.record_transact_end_results(h, one(result(h, TransactCommandKind::End, std::move(answers)))));
  EXPECT_EQ(manager.transaction_state_lookup(h).value()->stage_consensus().opt_stage, Stage::End);
}

TEST_F(ResultsTest, UpdatersWriteStageStageTimeAndExpirationOnly) {
  const OutboundTransactionHandle h = open({Stage::Begin});
  NodeTransaction& n = node(h, 0);
  n.opt_last_rtt = 5;
  n.current_values[0] = value_of(1);
  n.updated_values[1] = value_of(2);
  n.opt_expiration = 1234;
  n.stage_ts = 1;
  struct Row {
    const char* name;
    NodeStageUpdater updater;
    Stage stage;
    std::optional<Timestamp> answered_expiration;
    std::optional<Timestamp> expected_expiration;
  };
  const Row rows[] = {
      {"end", &record_node_end_stage, Stage::End, 5555, 5555},
      {"end without expiration", &record_node_end_stage, Stage::End, std::nullopt, std::nullopt},
      {"commit", &record_node_commit_stage, Stage::Commit, 5555, std::nullopt},
      {"rollback", &record_node_rollback_stage, Stage::Rollback, 5555, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeTransaction copy = n;
    const Timestamp before = raw_timestamp();
    ASSERT_TRUE(row.updater(copy, answer(ids[0], D::Valid, value_of(9), 0, row.answered_expiration, 77)));
    EXPECT_EQ(copy.stage, row.stage);
    EXPECT_GE(copy.stage_ts, before);
    EXPECT_EQ(copy.opt_expiration, row.expected_expiration);
    // Nothing else moved.
    copy.stage = n.stage;
    copy.stage_ts = n.stage_ts;
    copy.opt_expiration = n.opt_expiration;
    EXPECT_EQ(copy.opt_last_rtt, n.opt_last_rtt);
    EXPECT_EQ(copy.current_values, n.current_values);
    EXPECT_EQ(copy.updated_values, n.updated_values);
    EXPECT_EQ(copy.rnxid, n.rnxid);
    EXPECT_EQ(copy.created_ts, n.created_ts);
    EXPECT_EQ(copy.begin_seqs, n.begin_seqs);
  }
}

TEST_F(ResultsTest, CommitMovesNodesWithNothingToCommitWithoutAnAnswer) {
  const OutboundTransactionHandle h = open({Stage::End, Stage::End, Stage::End});
  // Node 0 took a value newer than what it holds; the others have nothing
  // staged (no expiration reported at End).
  node(h, 0).updated_values[0] = value_of(3);
  node(h, 1).opt_expiration.reset();
  node(h, 2).opt_expiration.reset();
  auto params = command_params(record(h).opaque_record_key(), TransactCommandKind::Commit);
  params->node_transactions = record(h).transaction_command_node(LocalNodeTransactionIdSet{ids[0]}).value();
  ASSERT_TRUE(manager.record_transact_commit_results(
      h, one(OutboundTransactCommandResult{params, {answer(ids[0], D::Valid, nullptr, std::nullopt, 42)}})));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(node(h, i).stage, Stage::Commit);
    EXPECT_FALSE(node(h, i).opt_expiration);
  }
}

TEST_F(ResultsTest, CommandTargetsGoTheWayTheirBeginWent) {
  const OutboundTransactionHandle h = open({});
  SafetySpec spec;
  spec.preferred_route = RouteId(kCryptoKindLMK0, BareRouteId(Bytes(32, 0x77)));
  spec.hop_count = 1;
  const SafetySelection routed = SafetySelection::safe(spec);
  const NodeRef ref(table, testing::TableFixture::add_to(*table, node_id(0x70)));
  ASSERT_TRUE(
      manager.new_local_node_transaction_id(NodeTransactionParams{std::nullopt,
                                                                  {},
                                                                  Destination::direct(FilteredNodeRef(ref), routed),
                                                                  dflt_descriptor(3),
                                                                  record(h).opaque_record_key(),
                                                                  ref,
                                                                  h,
                                                                  9,
                                                                  raw_timestamp() + 60'000'000}));
  const std::vector<CommandNodeTransaction> targets = record(h).transaction_command_node(std::nullopt).value();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].opt_safety_selection, routed);
}

// --- the subkey consensus of a get ---

TEST_F(ResultsTest, GetConsensusFollowsTheTallyRule) {
  struct Row {
    const char* name;
    std::size_t required;
    // Per node: the value it reports (null: none).
    std::vector<SharedSignedValue> values;
    // Expected: the agreed value's sequence number (none: no value), strict, loose.
    std::optional<ValueSeqNum> seq;
    uint64_t strict;
    uint64_t loose;
  };
  const SharedSignedValue five = value_of(5, "a");
  const std::vector<Row> rows = {
      {"all agree", 3, {value_of(5), value_of(5), value_of(5)}, 5, 3, 3},
      {"older after the first, below the threshold", 3, {value_of(5), value_of(3)}, 5, 0, 1},
      {"older once the threshold is reached", 2, {value_of(5), value_of(5), value_of(3)}, 5, 2, 2},
      {"newer replaces, then agreement", 3, {value_of(3), value_of(5), value_of(5)}, 5, 0, 2},
      {"a value after none", 3, {nullptr, value_of(2)}, 2, 0, 1},
      {"none after none", 3, {nullptr, nullptr}, std::nullopt, 2, 2},
      {"none after a value", 3, {value_of(2), nullptr}, 2, 0, 1},
      {"same number, other data", 3, {value_of(5, "a"), value_of(5, "b")}, 5, 0, 1},
      {"once zero, strict stays zero", 3, {value_of(3), value_of(5), value_of(5), value_of(5)}, 5, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ids.clear();
    // At least R node transactions, or the record is not at Begin; the
    // extra ones give no answer.
    const std::size_t count = std::max(row.values.size(), row.required);
    const OutboundTransactionHandle h = open(std::vector<Stage>(count, Stage::Begin), row.required);
    std::vector<OutboundTransactCommandPerNodeResult> answers;
    for (std::size_t i = 0; i < count; ++i)
      answers.push_back(i < row.values.size() ? answer(ids[i], D::Valid, row.values[i], 1, 888)
                                              : answer(ids[i], D::Skipped));
    ASSERT_TRUE(manager.record_transact_get_results(h, result(h, TransactCommandKind::Get, std::move(answers), 1)));
    const auto& map = record(h).current_consensus.subkey_consensus;
    ASSERT_TRUE(map.contains(1));
    const SubkeyConsensus& c = map.at(1);
    EXPECT_EQ(c.opt_value ? c.opt_value->value_data.seq() : std::nullopt, row.seq);
    EXPECT_EQ(c.strict_consensus_count, row.strict);
    EXPECT_EQ(c.loose_consensus_count, row.loose);
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(node(h, i).current_values.at(1), row.values[i]);
      EXPECT_EQ(node(h, i).opt_expiration, 888u);
      EXPECT_EQ(node(h, i).stage, Stage::Begin);
    }
    (void)manager.drop_transaction(h);
  }
}

TEST_F(ResultsTest, GetWithoutValidAnswersRemovesTheSubkeyAndSucceeds) {
  const OutboundTransactionHandle h = open({Stage::Begin, Stage::Begin});
  record(h).current_consensus.subkey_consensus[0] = SubkeyConsensus{value_of(1), 1, 1};
  ASSERT_TRUE(manager.record_transact_get_results(
      h, result(h, TransactCommandKind::Get, {answer(ids[0], D::Skipped), answer(ids[1], D::Invalid)}, 0)));
  EXPECT_FALSE(record(h).current_consensus.subkey_consensus.contains(0));
  EXPECT_EQ(node(h, 1).stage, Stage::Rollback);
}

// --- set ---

TEST_F(ResultsTest, SetEveryNodeAccepts) {
  const OutboundTransactionHandle h = open({Stage::Begin, Stage::Begin}, 2);
  const SharedSignedValue ours = value_of(4);
  record(h).current_consensus.subkey_consensus[2] = SubkeyConsensus{value_of(1), 1, 1};
  ASSERT_TRUE(manager.record_transact_set_results(
      h, result(h, TransactCommandKind::Set,
                {answer(ids[0], D::Valid, nullptr, 2, 50), answer(ids[1], D::Valid, nullptr, 2, 60)}, 2, ours)));
  EXPECT_EQ(record(h).desired_subkeys.at(2), ours);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(node(h, i).updated_values.at(2), ours);
  EXPECT_EQ(node(h, 0).opt_expiration, 50u);
  const SubkeyConsensus& updated = record(h).updated_consensus.subkey_consensus.at(2);
  EXPECT_EQ(updated.opt_value, ours);
  EXPECT_EQ(updated.strict_consensus_count, 2u);
  EXPECT_EQ(updated.loose_consensus_count, 2u);
  // The current consensus is left as it was.
  EXPECT_EQ(record(h).current_consensus.subkey_consensus.at(2).opt_value->value_data.seq(), 1u);
}

TEST_F(ResultsTest, SetWhereANodeHoldsANewerValueOfItsOwn) {
  const OutboundTransactionHandle h = open({Stage::Begin, Stage::Begin}, 2);
  const SharedSignedValue ours = value_of(4);
  const SharedSignedValue theirs = value_of(6, "theirs");
  node(h, 1).updated_values[0] = value_of(3);
  record(h).updated_consensus.subkey_consensus[0] = SubkeyConsensus{value_of(3), 2, 2};
  ASSERT_TRUE(manager.record_transact_set_results(
      h, result(h, TransactCommandKind::Set,
                {answer(ids[0], D::Valid, nullptr, 0), answer(ids[1], D::Valid, theirs, 0)}, 0, ours)));
  EXPECT_EQ(node(h, 0).updated_values.at(0), ours);
  EXPECT_EQ(node(h, 1).current_values.at(0), theirs);
  EXPECT_FALSE(node(h, 1).updated_values.contains(0));
  const SubkeyConsensus& current = record(h).current_consensus.subkey_consensus.at(0);
  EXPECT_EQ(current.opt_value, theirs);
  EXPECT_EQ(current.strict_consensus_count, 0u);
  EXPECT_EQ(current.loose_consensus_count, 1u);
  EXPECT_FALSE(record(h).updated_consensus.subkey_consensus.contains(0));
}

TEST_F(ResultsTest, SetRefusals) {
  const SharedSignedValue ours = value_of(4);
  {
    SCOPED_TRACE("no valid answer");
    const OutboundTransactionHandle h = open({Stage::Begin, Stage::Begin});
    record(h).current_consensus.subkey_consensus[1] = SubkeyConsensus{value_of(1), 1, 1};
    record(h).updated_consensus.subkey_consensus[1] = SubkeyConsensus{value_of(2), 1, 1};
    expect_error(
        manager.record_transact_set_results(
            h, result(h, TransactCommandKind::Set, {answer(ids[0], D::Skipped), answer(ids[1], D::Invalid)}, 1, ours)),
        Variant::TryAgain,
        "set did not reach consensus for subkey: " + record(h).opaque_record_key().to_string() + ":1");
    EXPECT_FALSE(record(h).current_consensus.subkey_consensus.contains(1));
    EXPECT_FALSE(record(h).updated_consensus.subkey_consensus.contains(1));
    EXPECT_EQ(record(h).desired_subkeys.at(1), ours);  // kept on every path
    (void)manager.drop_transaction(h);
  }
  struct Row {
    const char* name;
    SharedSignedValue returned;
    std::optional<uint32_t> subkey;
    std::string message;
  };
  const Row rows[] = {
      {"older value", value_of(3), 1, "returned newer value is older than current value"},
      {"value without subkey", value_of(5), std::nullopt, "missing subkey for value"},
      {"another subkey", value_of(5), 2, "returned subkey does not match parameter"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ids.clear();
    const OutboundTransactionHandle h = open({Stage::Begin, Stage::Begin});
    expect_error(manager.record_transact_set_results(h, result(h, TransactCommandKind::Set,
                                                               {answer(ids[0], D::Valid, nullptr, 1),
                                                                answer(ids[1], D::Valid, row.returned, row.subkey)},
                                                               1, ours)),
                 Variant::Internal, row.message);
    // The node before the refused answer keeps its update.
    EXPECT_EQ(node(h, 0).updated_values.at(1), ours);
    EXPECT_FALSE(record(h).updated_consensus.subkey_consensus.contains(1));
    (void)manager.drop_transaction(h);
  }
}

}  // namespace
}  // namespace lumerk::outbound_transaction_results_test
