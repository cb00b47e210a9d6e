// One record of an outbound transaction on its own: the stage its node
// transactions agree on, the descriptor and begin sequence numbers it
// takes, the expiration it can count on, the begin sequence counts, the
// command targets, and the values it leaves for the local store or shows
// as the transaction sees them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_record_state.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/tests/outbound_transaction_fixtures.h"
#include "lumerk_core/storage_manager/record_store/record.h"

namespace lumerk::outbound_transaction_record_state_test {
namespace {

using Stage = OutboundTransactionStage;
using outbound_transaction_test::Bytes;
using outbound_transaction_test::dflt_descriptor;
using outbound_transaction_test::kWriter;
using outbound_transaction_test::lx;
using outbound_transaction_test::node_id;
using outbound_transaction_test::value_of;
using Seqs = std::vector<std::optional<ValueSeqNum>>;

LocalNodeTransactionIdSet ids(std::initializer_list<uint64_t> list) {
  LocalNodeTransactionIdSet out;
  for (uint64_t n : list) out.insert(lx(n));
  return out;
}

// The local snapshot of these values (null: no value stored).
SharedRecordSnapshot snapshot_of(const std::vector<SharedSignedValue>& values) {
  RecordSnapshot snapshot;
  for (const SharedSignedValue& v : values)
    snapshot.all_value_data.push_back(v ? std::optional<SharedRecordData>(std::make_shared<const RecordData>(v))
                                        : std::nullopt);
  return std::make_shared<const RecordSnapshot>(std::move(snapshot));
}
SubkeyConsensus agreed(SharedSignedValue v) { return SubkeyConsensus{std::move(v), 1, 1}; }

class RecordStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();

  OutboundTransactionRecordState record(std::size_t required = 1, SharedRecordSnapshot snapshot = nullptr) const {
    KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x01)), BareSecretKey(Bytes(32, 0x02)));
    OutboundTransactionRecordParams params{
        RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(Bytes(32, 0x07)), std::nullopt}),
        pair,
        required,
        1,
        SafetySelection::unsafe(),
        std::move(snapshot)};
    return OutboundTransactionRecordState(TransactionRegistry{}, std::move(params), 0);
  }
  // A node transaction at `stage` with a routing-table entry of its own.
  NodeTransaction node_at(Stage stage, uint8_t node, std::optional<Timestamp> expiration = std::nullopt) const {
    NodeTransaction n{.opt_registry = std::nullopt, .rnxid = RemoteNodeTransactionId{node_id(node), 1}};
    n.node_ref = NodeRef(table, testing::TableFixture::add_to(*table, node_id(node)));
    n.stage = stage;
    n.opt_expiration = expiration;
    return n;
  }
  void add_nodes(OutboundTransactionRecordState& r, const std::vector<Stage>& stages) const {
    uint64_t id = 1;
    for (Stage s : stages) {
      r.node_transactions_by_id.emplace(lx(id), node_at(s, static_cast<uint8_t>(0x10 + id)));
      ++id;
    }
  }
};

// --- the record's stage ---

TEST_F(RecordStateTest, StageConsensusTable) {
  using S = Stage;
  struct Row {
    const char* name;
    std::size_t required;
    std::vector<Stage> stages;  // ids 1, 2, ... in this order
    bool with_descriptor;
    std::optional<StageConsensus> expected;
  };
  const std::vector<Row> rows = {
      {"no node transactions", 1, {}, true, std::nullopt},
      {"R=2 all Begin", 2, {S::Begin, S::Begin, S::Begin}, true, StageConsensus{S::Begin, {}, {}}},
      {"R=2 one Failed", 2, {S::Begin, S::Begin, S::Failed}, true, StageConsensus{S::Begin, ids({3}), ids({3})}},
      {"R=2 one Failed, no descriptor",
       2,
       {S::Begin, S::Begin, S::Failed},
       false,
       StageConsensus{S::Failed, ids({1, 2, 3}), {}}},
      {"R=2 one rolled back", 2, {S::Begin, S::Rollback, S::Begin}, true, StageConsensus{S::Begin, {}, ids({2})}},
      {"R=2 one behind at End", 2, {S::End, S::Begin, S::End}, true, StageConsensus{S::End, ids({2}), ids({2})}},
      {"R=2 at End, behind, failed and rolled back",
       2,
       {S::End, S::Begin, S::End, S::Rollback, S::Failed},
       true,
       StageConsensus{S::End, ids({2, 5}), ids({2, 4, 5})}},
      {"R=2 End without descriptor", 2, {S::End, S::End}, false, StageConsensus{S::Failed, ids({1, 2}), {}}},
      {"R=2 one ahead of Begin", 2, {S::Begin, S::Begin, S::End}, true, StageConsensus{S::Failed, ids({1, 2, 3}), {}}},
      {"R=2 one committed ahead of End",
       2,
       {S::End, S::End, S::Commit},
       true,
       StageConsensus{S::Failed, ids({1, 2}), {}}},
      {"R=2 two stages reach it",
       2,
       {S::Begin, S::Begin, S::End, S::End},
       true,
       StageConsensus{S::Failed, ids({1, 2, 3, 4}), {}}},
      {"R=3 none reaches it", 3, {S::Begin, S::Begin, S::End}, true, StageConsensus{S::Failed, ids({1, 2, 3}), {}}},
      {"R=2 Commit with a rollback", 2, {S::Commit, S::Rollback, S::Commit}, true, StageConsensus{S::Commit, {}, {}}},
      {"R=2 Rollback with one still begun",
       2,
       {S::Rollback, S::Begin, S::Rollback},
       true,
       StageConsensus{S::Rollback, ids({2}), {}}},
      {"R=1 Begin and Commit", 1, {S::Begin, S::Commit}, true, StageConsensus{S::Failed, ids({1}), {}}},
      {"R=1 Commit and Rollback", 1, {S::Commit, S::Rollback}, true, StageConsensus{S::Failed, {}, {}}},
      {"R=1 all Failed", 1, {S::Failed, S::Failed}, true, StageConsensus{S::Failed, ids({1, 2}), {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionRecordState r = record(row.required);
    if (row.with_descriptor) r.descriptor = dflt_descriptor(3);
    add_nodes(r, row.stages);
    EXPECT_EQ(r.stage_consensus(), row.expected);
  }
}

// --- what the begin answers leave ---

TEST_F(RecordStateTest, DescriptorIsTakenOnceAndOnlyAgainWhenEqual) {
  OutboundTransactionRecordState r = record();
  ASSERT_TRUE(r.set_descriptor(dflt_descriptor(3)));
  ASSERT_TRUE(r.schema);
  EXPECT_EQ(r.schema->subkey_count(), 3u);
  // Another object of equal value, and the same object, pass.
  ASSERT_TRUE(r.set_descriptor(dflt_descriptor(3)));
  ASSERT_TRUE(r.set_descriptor(r.descriptor));

  const auto stored = r.descriptor;
  auto other = r.set_descriptor(dflt_descriptor(2));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_EQ(other.error().message(), "mismatched descriptor " + record_detail::descriptor_debug_text(*stored) +
                                         " != " + record_detail::descriptor_debug_text(*dflt_descriptor(2)));
  EXPECT_EQ(r.descriptor, stored);
  EXPECT_EQ(r.schema->subkey_count(), 3u);

  // A schema that does not decode: its own error, nothing stored.
  OutboundTransactionRecordState fresh = record();
  auto bad = std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{kWriter, {0x58, 0x58}, Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 0x05)))});
  auto refused = fresh.set_descriptor(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid size");
  EXPECT_FALSE(fresh.descriptor);
  EXPECT_FALSE(fresh.schema);
}

TEST_F(RecordStateTest, BeginSequenceNumbersAreTakenThenMergedNewestWins) {
  OutboundTransactionRecordState r = record();
  auto early = r.set_begin_network_seqs({5, std::nullopt, 3});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_EQ(early.error().message(), "should have schema before seqs");

  ASSERT_TRUE(r.set_descriptor(dflt_descriptor(3)));
  ASSERT_TRUE(r.set_begin_network_seqs({5, std::nullopt, 3}));
  EXPECT_EQ(r.begin_network_seqs, (Seqs{5, std::nullopt, 3}));
  ASSERT_TRUE(r.set_begin_network_seqs({4, 7, std::nullopt}));
  EXPECT_EQ(r.begin_network_seqs, (Seqs{5, 7, 3}));

  struct Case {
    const char* name;
    Seqs stored;
    Seqs given;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"shorter than the schema", {5, 7, 3}, {1, 2}, "mismatched subkey count 2 != 3"},
      {"longer than the schema", {}, {1, 2, 3, 4}, "mismatched subkey count 4 != 3"},
      {"stored list of another length",
       {1, 2},
       {9, 9, 9},
       "mismatched subkey count that should have been verified already 3 != 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.begin_network_seqs = c.stored;
    auto refused = r.set_begin_network_seqs(c.given);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::Internal);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(r.begin_network_seqs, c.stored);
  }
}

// --- expiration and begin counts ---

TEST_F(RecordStateTest, ConsensusExpirationIsTheRthLatest) {
  struct Row {
    const char* name;
    std::size_t required;
    std::vector<std::pair<Stage, std::optional<Timestamp>>> nodes;
    ConsensusExpiration expected;
  };
  const std::vector<std::pair<Stage, std::optional<Timestamp>>> three = {
      {Stage::Begin, 10}, {Stage::End, 30}, {Stage::Begin, 20}};
  const std::vector<Row> rows = {
      {"R=2 of 10, 30, 20", 2, three, ConsensusExpiration::at_time(20)},
      {"R=1 of 10, 30, 20", 1, three, ConsensusExpiration::at_time(30)},
      {"R=3 of 10, 30, 20", 3, three, ConsensusExpiration::at_time(10)},
      {"R=4 of 10, 30, 20", 4, three, ConsensusExpiration::insufficient()},
      {"finished nodes only",
       1,
       {{Stage::Commit, std::nullopt}, {Stage::Rollback, std::nullopt}},
       ConsensusExpiration::no_expiration()},
      {"no node transactions", 1, {}, ConsensusExpiration::no_expiration()},
      {"only open nodes count",
       2,
       {{Stage::Begin, 10}, {Stage::Failed, 50}, {Stage::Commit, 60}, {Stage::Begin, std::nullopt}},
       ConsensusExpiration::insufficient()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionRecordState r = record(row.required);
    uint64_t id = 1;
    for (const auto& [stage, expiration] : row.nodes) {
      r.node_transactions_by_id.emplace(lx(id), node_at(stage, static_cast<uint8_t>(0x10 + id), expiration));
      ++id;
    }
    EXPECT_EQ(r.consensus_expiration(), row.expected);
  }
}

TEST_F(RecordStateTest, BeginSequenceCounts) {
  OutboundTransactionRecordState r = record();
  const std::vector<Seqs> begun = {{5, 1}, {3}, {}, {std::nullopt, 2}, {7, std::nullopt}};
  uint64_t id = 1;
  for (const Seqs& seqs : begun) {
    NodeTransaction n = node_at(Stage::Begin, static_cast<uint8_t>(0x10 + id));
    n.begin_seqs = seqs;
    r.node_transactions_by_id.emplace(lx(id++), std::move(n));
  }
  struct Row {
    uint32_t subkey;
    std::optional<ValueSeqNum> seq;
    std::size_t count;
  };
  const std::vector<Row> rows = {
      {0, std::nullopt, 5},
      {9, std::nullopt, 5},
      {0, 4, 2},
      {0, 5, 2},
      {0, 6, 1},
      {0, 0, 3},
      {1, 0, 2},
      {1, 2, 1},
      {2, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.subkey) + "/" + (row.seq ? std::to_string(*row.seq) : "none"));
    EXPECT_EQ(r.count_begin_seqs_at_least(row.subkey, row.seq), row.count);
  }
}

TEST_F(RecordStateTest, CommandTargetsAllOrNamedWithThePredicate) {
  OutboundTransactionRecordState r = record();
  add_nodes(r, {Stage::Begin, Stage::Failed, Stage::Begin});
  auto lnxids = [](const std::vector<CommandNodeTransaction>& list) {
    LocalNodeTransactionIdSet out;
    for (const CommandNodeTransaction& c : list) out.insert(c.lnxid);
    return out;
  };
  auto all = r.transaction_command_node(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(lnxids(*all), ids({1, 2, 3}));
  EXPECT_EQ((*all)[1].rnxid, r.node_transactions_by_id.at(lx(2)).rnxid);
  auto begun =
      r.transaction_command_node(ids({2, 3}), [](const NodeTransaction& n) { return n.stage == Stage::Begin; });
  ASSERT_TRUE(begun);
  EXPECT_EQ(lnxids(*begun), ids({3}));

  auto unknown = r.transaction_command_node(ids({1, 9}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_EQ(unknown.error().message(),
            "tried to get command node for transaction id lnxid-9 not in record " + r.opaque_record_key().to_string());
}

TEST_F(RecordStateTest, WhatNeedsACommit) {
  struct Row {
    const char* name;
    Stage stage;
    std::optional<Timestamp> expiration;
    std::vector<std::pair<uint32_t, SharedSignedValue>> current;
    std::vector<std::pair<uint32_t, SharedSignedValue>> updated;
    bool newer;
    bool commit;
  };
  const std::vector<Row> rows = {
      {"nothing set", Stage::End, std::nullopt, {}, {}, false, false},
      {"set, nothing known held", Stage::End, std::nullopt, {}, {{0, value_of(3)}}, true, true},
      {"set over an older value", Stage::End, std::nullopt, {{0, value_of(2)}}, {{0, value_of(3)}}, true, true},
      {"set over no value", Stage::End, std::nullopt, {{0, nullptr}}, {{0, value_of(3)}}, true, true},
      {"set over the same number", Stage::End, std::nullopt, {{0, value_of(3)}}, {{0, value_of(3)}}, false, false},
      {"set over a newer value", Stage::End, std::nullopt, {{0, value_of(4)}}, {{0, value_of(3)}}, false, false},
      {"one of two subkeys newer",
       Stage::End,
       std::nullopt,
       {{0, value_of(4)}},
       {{0, value_of(3)}, {1, value_of(0)}},
       true,
       true},
      // The node's End answer kept its transaction: it holds staged values,
      // even when the answer to the set was lost.
      {"ended and kept", Stage::End, 5000, {}, {}, false, true},
      {"ended and over (expiration 0)", Stage::End, 0, {}, {}, false, false},
      {"kept but never ended", Stage::Begin, 5000, {}, {}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeTransaction n = node_at(row.stage, 0x10, row.expiration);
    for (const auto& [k, v] : row.current) n.current_values[k] = v;
    for (const auto& [k, v] : row.updated) n.updated_values[k] = v;
    EXPECT_EQ(has_newer_updated_value(n), row.newer);
    EXPECT_EQ(needs_commit(n), row.commit);
  }
}

// --- values the transaction leaves and shows ---

TEST_F(RecordStateTest, ChangedSubkeyValues) {
  const SharedSignedValue local9 = value_of(9), local4 = value_of(4), local5 = value_of(5);
  const SharedSignedValue upd3 = value_of(3, "u"), cur5 = value_of(5, "c"), cur5b = value_of(5, "d"),
                          cur7 = value_of(7, "c");
  // Without schema: nothing, whatever the consensus holds.
  OutboundTransactionRecordState bare = record(1, snapshot_of({}));
  bare.updated_consensus.subkey_consensus[0] = agreed(upd3);
  auto none = bare.changed_subkey_values();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  OutboundTransactionRecordState r = record(1, snapshot_of({local9, local4, local5, nullptr, local5}));
  ASSERT_TRUE(r.set_descriptor(dflt_descriptor(6)));
  r.updated_consensus.subkey_consensus[0] = agreed(upd3);  // written: wins over a newer local value
  r.current_consensus.subkey_consensus[0] = agreed(cur7);
  r.current_consensus.subkey_consensus[1] = agreed(cur5);     // newer than the local 4
  r.current_consensus.subkey_consensus[2] = agreed(cur5b);    // same number as the local one
  r.current_consensus.subkey_consensus[3] = agreed(cur7);     // no local value
  r.current_consensus.subkey_consensus[4] = agreed(nullptr);  // the nodes agree on none
  r.updated_consensus.subkey_consensus[5] = agreed(nullptr);
  auto changed = r.changed_subkey_values();
  ASSERT_TRUE(changed);
  const std::vector<std::pair<uint32_t, SharedSignedValue>> expected = {{0, upd3}, {1, cur5}, {3, cur7}};
  EXPECT_EQ(*changed, expected);

  // A consensus beyond the local snapshot.
  r.current_consensus.subkey_consensus[5] = agreed(cur7);
  auto beyond = r.changed_subkey_values();
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().variant(), LumerkAPIError::Variant::InvalidArgument);
  EXPECT_EQ(beyond.error().context(), "subkey out of range");
  EXPECT_EQ(beyond.error().argument(), "subkey");
  EXPECT_EQ(beyond.error().value(), "5");
}

TEST_F(RecordStateTest, TransactionSubkeyValueChoice) {
  struct Row {
    const char* name;
    SharedSignedValue local;
    SharedSignedValue consensus;
    bool has_consensus;
    // 'l' the local one, 'c' the consensus one, '-' none.
    char chosen;
  };
  const std::vector<Row> rows = {
      {"neither", nullptr, nullptr, false, '-'},
      {"consensus on none", nullptr, nullptr, true, '-'},
      {"local only", value_of(5), nullptr, false, 'l'},
      {"local, consensus on none", value_of(5), nullptr, true, 'l'},
      {"consensus only", nullptr, value_of(3), true, 'c'},
      {"same number", value_of(5, "l"), value_of(5, "c"), true, 'c'},
      {"consensus newer", value_of(5), value_of(7), true, 'c'},
      {"local newer", value_of(7), value_of(5), true, 'l'},
      {"highest numbers", value_of(kMaxValueSeqNum, "l"), value_of(kMaxValueSeqNum - 1, "c"), true, 'l'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionRecordState r = record(1, snapshot_of({nullptr, row.local}));
    r.descriptor = dflt_descriptor(2);
    if (row.has_consensus) r.current_consensus.subkey_consensus[1] = agreed(row.consensus);
    auto seen = r.transaction_subkey_value(1);
    ASSERT_TRUE(seen);
    const SharedSignedValue want = row.chosen == 'l' ? row.local : row.chosen == 'c' ? row.consensus : nullptr;
    EXPECT_EQ(seen->first, want);
    EXPECT_EQ(seen->second, r.descriptor);
  }
  // Beyond the snapshot, even with a consensus; and without any snapshot.
  OutboundTransactionRecordState r = record(1, snapshot_of({nullptr, nullptr}));
  r.current_consensus.subkey_consensus[2] = agreed(value_of(1));
  auto beyond = r.transaction_subkey_value(2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().variant(), LumerkAPIError::Variant::InvalidArgument);
  EXPECT_EQ(beyond.error().context(), "subkey out of range");
  EXPECT_EQ(beyond.error().value(), "2");
  auto no_snapshot = record().transaction_subkey_value(0);
  ASSERT_FALSE(no_snapshot);
  EXPECT_EQ(no_snapshot.error().context(), "subkey out of range");
}

}  // namespace
}  // namespace lumerk::outbound_transaction_record_state_test
