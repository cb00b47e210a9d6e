// The record operations run under the accessor, on stores over a real table
// store: the per-node details fed with real routing-table entries, the
// transaction membership, the subkey layout, the schema with the owner and
// the two inspections, with a damaged schema row among them.
#include <gtest/gtest.h>

#include <map>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk::record_operations_test {
namespace {

using namespace record_test;

constexpr CryptoKind kOtherKind = CryptoKind::from_chars("TST0");

OpaqueRecordKey okey(uint8_t fill, CryptoKind kind = kCryptoKindLMK0) {
  return OpaqueRecordKey(kind, BareOpaqueRecordKey(std::vector<uint8_t>(32, fill)));
}
NodeId nid(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

ValueSubkeyRangeSet set_of(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  ValueSubkeyRangeSet s;
  for (const auto& [a, b] : ranges) s.insert(a, b);
  return s;
}

std::vector<uint8_t> dflt(uint16_t o_cnt) { return DHTSchemaDFLT{o_cnt}.compile(); }
std::vector<uint8_t> smpl_1024() {
  return DHTSchemaSMPL{24, {{BareMemberId(std::vector<uint8_t>(32, 0x71)), 1000}}}.compile();
}

// A record with `schema` and one entry per subkey (a sequence number, or
// none for a subkey without a value).
template <class Detail>
Record<Detail> record_with(Detail detail, std::vector<uint8_t> schema,
                           const std::vector<std::optional<ValueSeqNum>>& seqs) {
  Record<Detail> r = record(std::move(detail));
  SignedValueDescriptor d = descriptor();
  d.schema_data = std::move(schema);
  r.descriptor = std::make_shared<const SignedValueDescriptor>(std::move(d));
  r.subkey_count = seqs.size();
  std::vector<SubkeyInfo> info;
  for (const auto& seq : seqs) info.push_back({seq, static_cast<uint16_t>(seq ? 4 : 0)});
  r.rebuild_subkey_info(info);
  return r;
}
LocalRecordDetail bare_local_detail() { return LocalRecordDetail(SafetySelection::unsafe(Sequencing::PreferOrdered)); }

class RecordOperationsTest : public ::testing::Test {
 protected:
  RecordOperationsTest() {
    EXPECT_TRUE(core_.start());
    serve_table_store(registry_, core_.tstore());
    local_ = open<LocalRecordDetail>("local", local_limits_from_config({}));
    remote_ = open<RemoteRecordDetail>("remote", remote_limits_from_config({}, 1));
  }

  template <class Detail>
  std::optional<RecordStore<Detail>> open(std::string name, RecordStoreLimits limits) {
    auto store = rt_.block_on(RecordStore<Detail>::create(registry_, std::move(name), std::move(limits)));
    EXPECT_TRUE(store) << store.error().to_string();
    return std::move(*store);
  }

  // Stores `r` under `key` (created empty, then filled through the
  // accessor) and empties the change log.
  template <class Detail>
  static void put(const RecordStore<Detail>& s, const OpaqueRecordKey& key, Record<Detail> r) {
    Record<Detail> empty = r;
    empty.rebuild_subkey_info(std::vector<SubkeyInfo>(r.subkey_count));
    if constexpr (std::is_same_v<Detail, LocalRecordDetail>) empty.detail.nodes.clear();
    s.with_inner([&](RecordStoreInner<Detail>& in) {
      ASSERT_TRUE(in.record_index.new_record(RecordTableKey{key}, std::move(empty)));
    });
    ASSERT_TRUE(s.with_record_mut(key, [&](Record<Detail>& cached) { cached = r; }).value());
    clear_log(s);
  }
  template <class Detail>
  static Record<Detail> cached(const RecordStore<Detail>& s, const OpaqueRecordKey& key) {
    return s.with_inner([&](RecordStoreInner<Detail>& in) { return *in.record_index.record_cache.peek({key}); });
  }
  // Whether the change log holds an update of the key.
  template <class Detail>
  static bool logged_update(const RecordStore<Detail>& s, const OpaqueRecordKey& key) {
    return s.with_inner([&](RecordStoreInner<Detail>& in) {
      auto it = in.record_index.uncommitted_record_changes.find(RecordTableKey{key});
      return it != in.record_index.uncommitted_record_changes.end() &&
             std::holds_alternative<typename UncommittedRecordChange<Detail>::Update>(it->second.change);
    });
  }
  template <class Detail>
  static void clear_log(const RecordStore<Detail>& s) {
    s.with_inner([](RecordStoreInner<Detail>& in) { in.record_index.uncommitted_record_changes.clear(); });
  }
  template <class Detail>
  static std::size_t logged_changes(const RecordStore<Detail>& s) {
    return s.with_inner([](RecordStoreInner<Detail>& in) { return in.record_index.uncommitted_record_changes.size(); });
  }
  std::vector<std::string> errors() { return tstest::messages(capture_.sink(), log::Level::Error, "stor"); }

  log::ScopedCapture capture_;
  Runtime rt_{2, 2};
  testing::TempDir dir_;
  tstest::Core core_{rt_, tstest::test_config(dir_.path())};
  LumerkComponentRegistry registry_ = LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))});
  std::optional<LocalRecordStore> local_;
  std::optional<RemoteRecordStore> remote_;
};

// --- per-node details ---

class PerNodeDetailsTest : public RecordOperationsTest {
 protected:
  // A real entry of the routing table for each id.
  NodeRef node(const NodeId& id) const { return NodeRef(table_, testing::TableFixture::add_to(*table_, id)); }
  static SubkeysFanoutResult item(ValueSubkeyRangeSet subkeys, std::vector<NodeRef> value_nodes) {
    FanoutResult result;
    result.value_nodes = std::move(value_nodes);
    return {std::move(subkeys), std::move(result)};
  }
  std::map<NodeId, PerNodeRecordDetail> nodes_of(const OpaqueRecordKey& key) const {
    const auto& nodes = cached(*local_, key).detail.nodes;
    return {nodes.begin(), nodes.end()};
  }

  std::shared_ptr<RoutingTable> table_ = testing::TableFixture::make_table();
};

TEST_F(PerNodeDetailsTest, StampsUnitesAndPrunesStepByStep) {
  // Node b lies closer to the key than node a (0x10 ^ 0x30 > 0x20 ^ 0x30),
  // though a's id is the smaller.
  const OpaqueRecordKey key = okey(0x30);
  put(*local_, key, record_with(bare_local_detail(), dflt(4), {1, 2, 3, 4}));
  const NodeRef a = node(nid(0x10)), b = node(nid(0x20)), c = node(nid(0x40));
  const NodeId ia = nid(0x10), ib = nid(0x20), ic = nid(0x40);
  using Nodes = std::map<NodeId, PerNodeRecordDetail>;
  struct Step {
    std::vector<SubkeysFanoutResult> items;
    bool is_set;
    Timestamp ts;
    std::size_t keep;
    Nodes want;
  };
  const std::vector<Step> steps{
      // First seen by a read: last_set is stamped too; two items unite
      // their subkeys; a keep count above the map's size removes nothing.
      {{item(set_of({{1, 1}}), {a, b}), item(set_of({{3, 3}}), {a})},
       false,
       100,
       10,
       Nodes{{ia, {100, 100, set_of({{1, 1}, {3, 3}})}}, {ib, {100, 100, set_of({{1, 1}})}}}},
      // Seen again by a read: last_set stays, last_seen moves.
      {{item(set_of({{2, 2}}), {a})},
       false,
       200,
       10,
       Nodes{{ia, {100, 200, set_of({{1, 3}})}}, {ib, {100, 100, set_of({{1, 1}})}}}},
      // A write always stamps last_set.
      {{item(set_of({{0, 0}}), {b})},
       true,
       300,
       10,
       Nodes{{ia, {100, 200, set_of({{1, 3}})}}, {ib, {300, 300, set_of({{0, 1}})}}}},
      // Keep two of three seen at one time: the two closest to the key.
      {{item({}, {a, c, b})},
       false,
       400,
       2,
       Nodes{{ia, {100, 400, set_of({{1, 3}})}}, {ib, {300, 400, set_of({{0, 1}})}}}},
      // Equal times, keep one: b, the closer, stays whatever the order.
      {{item({}, {a, b})}, false, 500, 1, Nodes{{ib, {300, 500, set_of({{0, 1}})}}}},
      // The most recently seen beats the closer.
      {{item({}, {c})}, false, 600, 1, Nodes{{ic, {600, 600, {}}}}},
      // Keep none: empty.
      {{item(set_of({{0, 3}}), {a})}, false, 700, 0, Nodes{}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    auto found = local_->update_per_node_details(key, steps[i].items, steps[i].is_set, steps[i].ts, steps[i].keep);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(*found);
    EXPECT_EQ(nodes_of(key), steps[i].want);
  }
  EXPECT_TRUE(logged_update(*local_, key));
}

TEST_F(PerNodeDetailsTest, NodeWithoutAnIdOfTheKeysKindAddsNothingButThePruneRuns) {
  // The key is of another crypto kind than every routing-table entry.
  const OpaqueRecordKey key = okey(0x30, kOtherKind);
  LocalRecordDetail detail = bare_local_detail();
  const auto other = [](uint8_t fill) { return NodeId(kOtherKind, BareNodeId(std::vector<uint8_t>(32, fill))); };
  detail.nodes.emplace(other(1), PerNodeRecordDetail{5, 10, {}});
  detail.nodes.emplace(other(2), PerNodeRecordDetail{5, 30, {}});
  detail.nodes.emplace(other(3), PerNodeRecordDetail{5, 20, {}});
  put(*local_, key, record_with(std::move(detail), dflt(2), {1, 2}));

  const std::vector<SubkeysFanoutResult> items{item(set_of({{0, 1}}), {node(nid(0x10))})};
  ASSERT_TRUE(local_->update_per_node_details(key, items, true, 1000, 2).value());
  EXPECT_EQ(nodes_of(key), (std::map<NodeId, PerNodeRecordDetail>{{other(2), {5, 30, {}}}, {other(3), {5, 20, {}}}}));
}

TEST_F(PerNodeDetailsTest, RecordNotHeldIsNotFoundAndNothingIsLogged) {
  const std::vector<SubkeysFanoutResult> items{item(set_of({{0, 0}}), {node(nid(0x10))})};
  auto found = local_->update_per_node_details(okey(0x99), items, false, 100, 10);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(logged_changes(*local_), 0u);
}

// --- transaction membership ---

TEST_F(RecordOperationsTest, MembershipSetOnEachRecordOfASetThenCleared) {
  const std::vector<OpaqueRecordKey> set{okey(0x63), okey(0x61), okey(0x62)};
  const auto signer_of = [](uint8_t fill) {
    return make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill)),
                         BareSecretKey(std::vector<uint8_t>(32, fill + 1)));
  };
  for (const auto& key : set) put(*local_, key, record_with(bare_local_detail(), dflt(1), {std::nullopt}));
  for (std::size_t i = 0; i < set.size(); ++i)
    ASSERT_TRUE(
        local_->set_transaction_membership(set[i], set, signer_of(static_cast<uint8_t>(0x10 * (i + 1)))).value());
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto membership = cached(*local_, set[i]).detail.transaction_membership;
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->record_set, set);  // in entry order
    EXPECT_EQ(membership->operation_signer, signer_of(static_cast<uint8_t>(0x10 * (i + 1))));
  }

  ASSERT_TRUE(local_->clear_transaction_membership(set[0]).value());
  EXPECT_EQ(cached(*local_, set[0]).detail.transaction_membership, std::nullopt);

  // Clearing a record without a membership changes no field but touches it.
  const LocalRecord before = cached(*local_, set[0]);
  clear_log(*local_);
  ASSERT_TRUE(local_->clear_transaction_membership(set[0]).value());
  LocalRecord after = cached(*local_, set[0]);
  EXPECT_GE(after.last_touched_ts, before.last_touched_ts);
  EXPECT_TRUE(logged_update(*local_, set[0]));
  after.last_touched_ts = before.last_touched_ts;
  EXPECT_EQ(after, before);

  EXPECT_FALSE(local_->set_transaction_membership(okey(0x99), set, signer_of(1)).value());
  EXPECT_FALSE(local_->clear_transaction_membership(okey(0x99)).value());
}

// --- subkey layout, schema and owner, inspections ---

std::vector<std::optional<ValueSeqNum>> seq_list(std::size_t count) {
  std::vector<std::optional<ValueSeqNum>> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<ValueSeqNum>(i));
  return out;
}

TEST_F(RecordOperationsTest, SubkeyLayoutSchemaAndOwner) {
  const OpaqueRecordKey key = okey(0x41);
  put(*remote_, key, record_with(RemoteRecordDetail{}, dflt(4), {std::nullopt, 0, 7, std::nullopt}));
  put(*local_, key, record_with(bare_local_detail(), dflt(1), {3}));
  EXPECT_EQ(remote_->lock_inner()->subkey_layout(key).value(), (SubkeyLayout{3, set_of({{1, 2}})}));
  EXPECT_EQ(local_->lock_inner()->subkey_layout(key).value(), (SubkeyLayout{0, set_of({{0, 0}})}));
  EXPECT_EQ(remote_->lock_inner()->subkey_layout(okey(0x99)).value(), std::nullopt);

  auto got = remote_->schema_and_owner(key);
  ASSERT_TRUE(got && *got) << (got ? std::string("not found") : got.error().to_string());
  EXPECT_EQ((*got)->schema, DHTSchema(DHTSchemaDFLT{4}));
  EXPECT_EQ((*got)->owner, descriptor().owner);
  EXPECT_EQ(remote_->schema_and_owner(okey(0x99)).value().has_value(), false);
}

TEST_F(RecordOperationsTest, InspectionTruncatesToTheSchemaAndTo1024Subkeys) {
  const OpaqueRecordKey four = okey(0x41), big = okey(0x42);
  put(*remote_, four, record_with(RemoteRecordDetail{}, dflt(4), {std::nullopt, 0, 7, std::nullopt}));
  put(*remote_, big, record_with(RemoteRecordDetail{}, smpl_1024(), seq_list(1024)));
  const auto four_descriptor = cached(*remote_, four).descriptor;
  const auto big_seqs = seq_list(1024);
  struct Case {
    const char* name;
    OpaqueRecordKey key;
    ValueSubkeyRangeSet request;
    bool want_descriptor;
    std::optional<InspectResult> want;
  };
  const std::vector<Case> cases{
      {"within the schema", four, set_of({{2, 10}}), false,
       InspectResult{set_of({{2, 3}}), {7, std::nullopt}, nullptr}},
      {"everything", four, ValueSubkeyRangeSet::full(), true,
       InspectResult{set_of({{0, 3}}), {std::nullopt, 0, 7, std::nullopt}, four_descriptor}},
      {"one absent", four, set_of({{0, 0}, {3, 3}}), true,
       InspectResult{set_of({{0, 0}, {3, 3}}), {std::nullopt, std::nullopt}, four_descriptor}},
      {"beyond the record", four, set_of({{5, 9}}), true, std::nullopt},
      {"nothing asked", four, {}, true, std::nullopt},
      {"1024 of everything", big, ValueSubkeyRangeSet::full(), false,
       InspectResult{set_of({{0, 1023}}), big_seqs, nullptr}},
      {"the top of the record", big, set_of({{1000, 5000}}), false,
       InspectResult{set_of({{1000, 1023}}), {big_seqs.begin() + 1000, big_seqs.end()}, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = remote_->inspect_for_question(registry_, c.key, c.request, c.want_descriptor);
    ASSERT_TRUE(got && *got) << (got ? std::string("not found") : got.error().to_string());
    EXPECT_EQ(**got, c.want);
    if (**got) EXPECT_LE((**got)->seqs.size(), 1024u);
  }
  // The local store runs the same steps.
  put(*local_, four, record_with(bare_local_detail(), dflt(4), {std::nullopt, 0, 7, std::nullopt}));
  EXPECT_EQ(local_->inspect_local(registry_, four, set_of({{2, 10}}), false).value(),
            std::optional(std::optional(InspectResult{set_of({{2, 3}}), {7, std::nullopt}, nullptr})));
  EXPECT_EQ(remote_->inspect_for_question(registry_, okey(0x99), ValueSubkeyRangeSet::full(), true).value(),
            std::nullopt);
  EXPECT_TRUE(errors().empty());
}

TEST_F(RecordOperationsTest, DamagedSchemaRowIsInternalNotAStop) {
  const OpaqueRecordKey key = okey(0x51), good = okey(0x52);
  const std::vector<uint8_t> damaged{'X', 'X', 'X', 'X', 4, 0};
  put(*remote_, key, record_with(RemoteRecordDetail{}, damaged, {1, 2, 3, 4}));
  put(*remote_, good, record_with(RemoteRecordDetail{}, dflt(4), {1, 2, 3, 4}));
  put(*local_, key, record_with(bare_local_detail(), damaged, {1, 2, 3, 4}));

  const auto is_damage = [](const LumerkAPIError& e) {
    return e.to_string() == LumerkAPIError::internal("stored schema does not decode").to_string();
  };
  auto owner = remote_->schema_and_owner(key);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(is_damage(owner.error())) << owner.error().to_string();
  auto question = remote_->inspect_for_question(registry_, key, ValueSubkeyRangeSet::full(), true);
  ASSERT_FALSE(question);
  EXPECT_TRUE(is_damage(question.error())) << question.error().to_string();
  auto inspected = local_->inspect_local(registry_, key, ValueSubkeyRangeSet::full(), true);
  ASSERT_FALSE(inspected);
  EXPECT_TRUE(is_damage(inspected.error())) << inspected.error().to_string();
  EXPECT_EQ(errors().size(), 3u);
  // The store goes on answering for its other records.
  EXPECT_TRUE(remote_->inspect_for_question(registry_, good, set_of({{0, 0}}), false).value().value());
}

// --- result checks ---

class SubkeyResultsTest : public ::testing::Test {
 protected:
  std::vector<std::string> errors() { return tstest::messages(capture_.sink(), log::Level::Error, "stor"); }

  log::ScopedCapture capture_;
  LumerkComponentRegistry registry_ = LumerkComponentRegistry::create(LumerkStartupOptions{
      std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}), std::make_shared<const LumerkConfig>()});
};

TEST_F(SubkeyResultsTest, CheckAssemblesOrRefusesWithOneErrorLine) {
  const auto shared_descriptor = std::make_shared<const SignedValueDescriptor>(descriptor());
  struct Case {
    const char* name;
    ValueSubkeyRangeSet requested;
    ValueSubkeyRangeSet subkeys;
    std::size_t seq_count;
    std::optional<std::string> refusal;  // the error's text; none: passes
    std::string line;                    // the error line, when refused
  };
  const std::vector<Case> cases{
      {"empty against empty", {}, {}, 0, std::nullopt, ""},
      {"empty against some", set_of({{0, 3}}), {}, 0, std::nullopt, ""},
      {"length first", set_of({{0, 3}}), set_of({{0, 9}}), 9, "list length mismatch",
       "op: mismatch between subkeys returned and sequence number list returned: 10!=9"},
      {"outside the request", set_of({{0, 3}}), set_of({{2, 2}, {5, 5}}), 2, "invalid subkeys returned",
       "op: more subkeys returned than requested: [2..=2, 5..=5] not a subset of [0..=3]"},
      {"more than requested", set_of({{0, 3}}), set_of({{0, 4}}), 5, "invalid subkeys returned",
       "op: more subkeys returned than requested: [0..=4] not a subset of [0..=3]"},
      {"within two ranges", set_of({{0, 3}, {10, 12}}), set_of({{1, 1}, {11, 11}}), 2, std::nullopt, ""},
      {"within everything", ValueSubkeyRangeSet::full(), set_of({{0, 3}}), 4, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().clear();
    const auto seqs = seq_list(c.seq_count);
    auto got = check_subkey_results(registry_, c.requested, "op", c.subkeys, seqs, shared_descriptor);
    if (!c.refusal) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, (InspectResult{c.subkeys, seqs, shared_descriptor}));
      EXPECT_EQ(got->opt_descriptor, shared_descriptor);
      EXPECT_TRUE(errors().empty());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), LumerkAPIError::internal(*c.refusal).to_string());
    EXPECT_EQ(errors(), std::vector<std::string>{c.line});
  }
}

TEST(InspectResult, WithValuesOnlyKeepsThePresentEntries) {
  const auto shared_descriptor = std::make_shared<const SignedValueDescriptor>(descriptor());
  const InspectResult full{set_of({{3, 4}, {7, 7}}), {5, std::nullopt, 0}, shared_descriptor};
  const InspectResult narrowed = full.with_values_only();
  EXPECT_EQ(narrowed, (InspectResult{set_of({{3, 3}, {7, 7}}), {5, 0}, shared_descriptor}));
  EXPECT_EQ(narrowed.opt_descriptor, shared_descriptor);  // the same descriptor, shared
  EXPECT_EQ(InspectResult{}.with_values_only(), InspectResult{});
}

}  // namespace
}  // namespace lumerk::record_operations_test
