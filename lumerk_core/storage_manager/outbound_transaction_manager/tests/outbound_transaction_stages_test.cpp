// The outbound transaction manager between the exchanges of a transaction:
// the stage each preparation requires, the parameters it builds for every
// command, the recording of the begin results, and the inspection of a
// record from what the transaction saw at begin.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/tests/outbound_transaction_fixtures.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::outbound_transaction_stages_test {
namespace {

using Stage = OutboundTransactionStage;
using Variant = LumerkAPIError::Variant;
using outbound_transaction_test::Bytes;
using outbound_transaction_test::dflt_descriptor;
using outbound_transaction_test::kWriter;
using outbound_transaction_test::lx;
using outbound_transaction_test::node_id;
using outbound_transaction_test::value_of;
using Seqs = std::vector<std::optional<ValueSeqNum>>;

RecordKey record_key(uint8_t fill) {
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(Bytes(32, fill)), std::nullopt});
}
OpaqueRecordKey opaque(uint8_t fill) { return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(Bytes(32, fill))); }
SharedRecordSnapshot snapshot_of(const Seqs& seqs) {
  RecordSnapshot snapshot;
  for (const std::optional<ValueSeqNum>& s : seqs)
    snapshot.all_value_data.push_back(
        s ? std::optional<SharedRecordData>(std::make_shared<const RecordData>(value_of(*s))) : std::nullopt);
  return std::make_shared<const RecordSnapshot>(std::move(snapshot));
}
std::vector<LocalNodeTransactionId> lnxids(const std::vector<CommandNodeTransaction>& targets) {
  std::vector<LocalNodeTransactionId> out;
  for (const CommandNodeTransaction& t : targets) out.push_back(t.lnxid);
  return out;
}
ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}
AllocatedRouteRef route_ref(uint8_t n) {
  return AllocatedRouteRef{RouteId(kCryptoKindLMK0, BareRouteId(Bytes(32, n))),
                           PublicKey(kCryptoKindLMK0, BarePublicKey(Bytes(32, n))), nullptr};
}

LumerkComponentRegistry make_registry() {
  LumerkConfig config;
  config.program_name = "txstages";
  return LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(std::move(config))});
}

void expect_error(const LumerkAPIError& e, Variant variant, const std::string& message) {
  EXPECT_EQ(e.variant(), variant);
  EXPECT_EQ(e.message(), message);
}

class StagesTest : public ::testing::Test {
 protected:
  LumerkComponentRegistry registry = make_registry();
  std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  OutboundTransactionManager manager = OutboundTransactionManager::create(registry);
  uint8_t next_node_ = 0x10;

  ~StagesTest() override {
    // The routes a test left in a transaction are the test's, not a leak.
    std::vector<OutboundTransactionHandle> handles;
    for (const auto& [handle, state] : manager.transactions()) handles.push_back(handle);
    for (const OutboundTransactionHandle& h : handles) drop(h);
  }
  void drop(OutboundTransactionHandle h) {
    std::optional<OutboundTransactionState> dropped = manager.drop_transaction(h);
    ASSERT_TRUE(dropped);
    dropped->route_refs.clear();
  }

  OutboundTransactionRecordParams params(uint8_t fill, std::size_t required = 1,
                                         SharedRecordSnapshot snapshot = nullptr) {
    KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x01)), BareSecretKey(Bytes(32, 0x02)));
    return OutboundTransactionRecordParams{record_key(fill),   pair, required, 1, SafetySelection::unsafe(),
                                           std::move(snapshot)};
  }
  OutboundTransactionHandle open(std::vector<OutboundTransactionRecordParams> records) {
    return manager.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
  }
  OutboundTransactionRecordState& record(OutboundTransactionHandle handle, uint8_t fill) {
    return *manager.transaction_state_lookup_mut(handle).value()->record_state(opaque(fill));
  }
  // A node that accepted the begin of the record, on a node of its own;
  // with its keepalive when the processor runs.
  LocalNodeTransactionId accept(OutboundTransactionHandle handle, uint8_t fill,
                                Timestamp expiration = raw_timestamp() + 60'000'000) {
    const uint8_t n = next_node_++;
    const NodeRef ref(table, testing::TableFixture::add_to(*table, node_id(n)));
    const uint64_t id = manager.next_lnxid();
    EXPECT_TRUE(manager.new_local_node_transaction_id(NodeTransactionParams{std::nullopt,
                                                                            {},
                                                                            Destination::direct(FilteredNodeRef(ref)),
                                                                            dflt_descriptor(3),
                                                                            opaque(fill),
                                                                            ref,
                                                                            handle,
                                                                            n,
                                                                            expiration}));
    return lx(id);
  }
  // Node transactions at these stages in a record that knows its
  // descriptor; their ids in order.
  std::vector<LocalNodeTransactionId> with_nodes(OutboundTransactionHandle handle, uint8_t fill,
                                                 const std::vector<Stage>& stages) {
    std::vector<LocalNodeTransactionId> out;
    for (Stage s : stages) {
      out.push_back(accept(handle, fill));
      record(handle, fill).node_transactions_by_id.at(out.back()).stage = s;
    }
    EXPECT_TRUE(record(handle, fill).set_descriptor(dflt_descriptor(3)));
    return out;
  }
};

// --- stage checks ---

TEST_F(StagesTest, EachPreparationRequiresItsStage) {
  struct Setup {
    const char* name;
    // Stages of the first record's node transactions; the second record
    // (when `two`) has none.
    std::vector<Stage> stages;
    bool two;
  };
  const std::vector<Setup> setups = {
      {"Init", {}, false},
      {"Begin", {Stage::Begin}, false},
      {"End", {Stage::End}, false},
      {"Failed (one record begun, one not)", {Stage::Begin}, true},
  };
  // Per setup: the outcome of begin, end, commit, get, set; "" is success.
  struct Outcome {
    Variant variant;
    std::string message;
  };
  const Outcome ok{Variant::Generic, ""};
  const Outcome not_started{Variant::Generic, "transaction not started"};
  auto was = [](const char* stage, const char* wanted) {
    return Outcome{Variant::TransactionNotFound, std::string("stage was ") + stage + ", wanted " + wanted};
  };
  const std::vector<std::vector<Outcome>> expected = {
      {ok, not_started, not_started, not_started, not_started},
      {was("Begin", "Init"), ok, was("Begin", "End"), ok, ok},
      {was("End", "Init"), was("End", "Begin"), ok, was("End", "Begin"), was("End", "Begin")},
      {was("Failed", "Init"), was("Failed", "Begin"), was("Failed", "End"), was("Failed", "Begin"),
       was("Failed", "Begin")},
  };
  uint8_t fill = 1;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    const Setup& setup = setups[i];
    SCOPED_TRACE(setup.name);
    const uint8_t first = fill++;
    std::vector<OutboundTransactionRecordParams> records{params(first)};
    if (setup.two) records.push_back(params(fill++));
    const OutboundTransactionHandle h = open(std::move(records));
    if (!setup.stages.empty()) with_nodes(h, first, setup.stages);

    std::vector<std::optional<LumerkAPIError>> got;
    auto keep = [&](const auto& result) {
      got.push_back(result ? std::optional<LumerkAPIError>() : std::optional<LumerkAPIError>(result.error()));
    };
    keep(manager.prepare_transact_begin_params(h));
    keep(manager.prepare_transact_end_params(h));
    keep(manager.prepare_transact_commit_params(h));
    keep(manager.prepare_transact_get_params(h, opaque(first), 0));
    keep(manager.prepare_transact_set_params(h, opaque(first), 0, value_of(1)));
    const char* names[] = {"begin", "end", "commit", "get", "set"};
    for (std::size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(names[k]);
      const Outcome& want = expected[i][k];
      if (want.message.empty()) {
        EXPECT_FALSE(got[k]) << got[k]->to_string();
      } else {
        ASSERT_TRUE(got[k]);
        expect_error(*got[k], want.variant, want.message);
      }
    }
  }

  // No transaction under the handle, for every preparation.
  const OutboundTransactionHandle gone{77};
  expect_error(manager.prepare_transact_begin_params(gone).error(), Variant::TransactionNotFound,
               "missing transaction");
  expect_error(manager.prepare_transact_end_params(gone).error(), Variant::TransactionNotFound, "missing transaction");
  expect_error(manager.prepare_transact_commit_params(gone).error(), Variant::TransactionNotFound,
               "missing transaction");
  expect_error(manager.prepare_transact_get_params(gone, opaque(1), 0).error(), Variant::TransactionNotFound,
               "missing transaction");
  expect_error(manager.prepare_transact_set_params(gone, opaque(1), 0, value_of(1)).error(),
               Variant::TransactionNotFound, "missing transaction");
}

// --- parameters ---

TEST_F(StagesTest, CommandParameterTable) {
  // At Begin with R = 2: two begun, one failed. A second record follows.
  const OutboundTransactionHandle h = open({params(1, 2), params(2)});
  const auto begun = with_nodes(h, 1, {Stage::Begin, Stage::Failed, Stage::Begin});
  const auto other = with_nodes(h, 2, {Stage::Begin});
  const SharedSignedValue value = value_of(4);
  const uint64_t get_count = internal_config().network.dht.get_value_count;

  auto end = manager.prepare_transact_end_params(h);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->size(), 2u);
  EXPECT_EQ((*end)[1]->record_key, opaque(2));
  EXPECT_EQ(lnxids((*end)[1]->node_transactions), other);
  auto get = manager.prepare_transact_get_params(h, opaque(1), 2);
  ASSERT_TRUE(get);
  auto set = manager.prepare_transact_set_params(h, opaque(1), 1, value);
  ASSERT_TRUE(set);

  struct Row {
    const char* name;
    SharedOutboundTransactCommandParams params;
    std::vector<LocalNodeTransactionId> targets;
    uint64_t required;
    uint64_t initial;
    std::optional<uint32_t> subkey;
    SharedSignedValue value;
    TransactCommandKind command;
  };
  const std::vector<Row> rows = {
      {"end", (*end)[0], begun, 2, 0, std::nullopt, nullptr, TransactCommandKind::End},
      {"get: every node transaction", *get, begun, get_count, 0, 2, nullptr, TransactCommandKind::Get},
      {"set: those at Begin", *set, {begun[0], begun[2]}, 2, 0, 1, value, TransactCommandKind::Set},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OutboundTransactCommandParams& p = *row.params;
    EXPECT_EQ(lnxids(p.node_transactions), row.targets);
    EXPECT_EQ(p.required_consensus_count, row.required);
    EXPECT_EQ(p.initial_consensus_count, row.initial);
    EXPECT_EQ(p.opt_subkey, row.subkey);
    EXPECT_EQ(p.opt_value, row.value);
    EXPECT_EQ(p.command, row.command);
    EXPECT_FALSE(p.opt_seqs);
    EXPECT_EQ(p.record_key, opaque(1));
    EXPECT_EQ(p.safety_selection, SafetySelection::unsafe());
    ASSERT_FALSE(p.node_transactions.empty());
    EXPECT_EQ(p.node_transactions[0].rnxid,
              record(h, 1).node_transactions_by_id.at(p.node_transactions[0].lnxid).rnxid);
  }

  // Begin: one per record, the record's parameters copied.
  const OutboundTransactionHandle fresh = open({params(3, 4), params(4)});
  auto begin = manager.prepare_transact_begin_params(fresh);
  ASSERT_TRUE(begin);
  ASSERT_EQ(begin->size(), 2u);
  EXPECT_EQ((*begin)[0]->transaction_handle, fresh);
  EXPECT_EQ((*begin)[0]->record_params.record_key, record_key(3));
  EXPECT_EQ((*begin)[0]->record_params.required_strict_consensus_count, 4u);
  EXPECT_EQ((*begin)[1]->record_params.record_key, record_key(4));
}

TEST_F(StagesTest, CommitGoesToNodesWithSomethingToCommit) {
  const OutboundTransactionHandle h = open({params(1, 2)});
  const auto ids = with_nodes(h, 1, {Stage::End, Stage::End, Stage::End, Stage::Rollback, Stage::End});
  OutboundTransactionRecordState& r = record(h, 1);
  // 0: accepted a newer value. 1: its End kept the transaction, but the
  // answer to its set was lost, so nothing shows it accepted anything.
  // 2: its End finished the transaction (nothing staged). 3: rolled back.
  // 4: already holds what it accepted.
  r.node_transactions_by_id.at(ids[0]).updated_values[0] = value_of(3);
  r.node_transactions_by_id.at(ids[1]).opt_expiration = raw_timestamp() + 10'000'000;
  r.node_transactions_by_id.at(ids[2]).opt_expiration.reset();
  r.node_transactions_by_id.at(ids[3]).opt_expiration.reset();
  r.node_transactions_by_id.at(ids[4]).opt_expiration.reset();
  r.node_transactions_by_id.at(ids[4]).updated_values[0] = value_of(3);
  r.node_transactions_by_id.at(ids[4]).current_values[0] = value_of(3);
  r.node_transactions_by_id.at(ids[0]).opt_expiration.reset();

  auto commit = manager.prepare_transact_commit_params(h);
  ASSERT_TRUE(commit);
  ASSERT_EQ(commit->size(), 1u);
  const OutboundTransactCommandParams& p = *(*commit)[0];
  EXPECT_EQ(lnxids(p.node_transactions), (std::vector<LocalNodeTransactionId>{ids[0], ids[1]}));
  EXPECT_EQ(p.required_consensus_count, 2u);
  EXPECT_EQ(p.initial_consensus_count, 3u);
  EXPECT_EQ(p.command, TransactCommandKind::Commit);
  EXPECT_FALSE(p.opt_subkey);
  EXPECT_FALSE(p.opt_value);

  // Nothing to commit anywhere: no targets, every node counted.
  const OutboundTransactionHandle idle = open({params(2, 2)});
  const auto idle_ids = with_nodes(idle, 2, {Stage::End, Stage::End});
  for (const LocalNodeTransactionId& id : idle_ids)
    record(idle, 2).node_transactions_by_id.at(id).opt_expiration.reset();
  auto none = manager.prepare_transact_commit_params(idle);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)[0]->node_transactions.empty());
  EXPECT_EQ((*none)[0]->initial_consensus_count, 2u);
}

TEST_F(StagesTest, GetAndSetOfARecordAndSubkey) {
  const OutboundTransactionHandle h = open({params(1)});
  with_nodes(h, 1, {Stage::Begin});
  struct Case {
    const char* name;
    OpaqueRecordKey key;
    uint32_t subkey;
    Variant variant;
    std::string context;  // or the message
    std::string value;
  };
  const std::vector<Case> cases = {
      {"record not in transaction", opaque(9), 0, Variant::InvalidArgument, "record not in transaction",
       opaque(9).to_string()},
      {"subkey equal to the count", opaque(1), 3, Variant::InvalidArgument, "subkey out of range", "3"},
      {"far subkey", opaque(1), 4294967295u, Variant::InvalidArgument, "subkey out of range", "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto get = manager.prepare_transact_get_params(h, c.key, c.subkey);
    auto set = manager.prepare_transact_set_params(h, c.key, c.subkey, value_of(1));
    ASSERT_FALSE(get);
    ASSERT_FALSE(set);
    for (const auto* e : {&get.error(), &set.error()}) {
      EXPECT_EQ(e->variant(), c.variant);
      EXPECT_EQ(e->context(), c.context);
      EXPECT_EQ(e->value(), c.value);
    }
  }
  EXPECT_TRUE(manager.prepare_transact_get_params(h, opaque(1), 2));
  EXPECT_TRUE(manager.prepare_transact_set_params(h, opaque(1), 2, value_of(1)));

  // A descriptor held without its schema.
  record(h, 1).schema.reset();
  expect_error(manager.prepare_transact_get_params(h, opaque(1), 0).error(), Variant::Internal, "missing descriptor");
  expect_error(manager.prepare_transact_set_params(h, opaque(1), 0, value_of(1)).error(), Variant::Internal,
               "missing descriptor");
}

TEST_F(StagesTest, EndRemovesTheKeepalivesOfItsNodeTransactionsOnly) {
  Runtime rt{1};
  outbound_transaction_test::start_up_unanswered(manager, rt);
  ASSERT_TRUE(manager.keepalive_processor());
  // Shut down on every way out, before the runtime goes.
  struct ShutDown {
    Runtime& rt;
    OutboundTransactionManager& manager;
    ~ShutDown() { rt.block_on(manager.shutdown()); }
  } shut_down{rt, manager};
  auto keepalive_ids = [&] {
    std::vector<LocalNodeTransactionId> out;
    manager.keepalive_processor()->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) {
      for (const auto& [at, list] : d.deadlines)
        for (const auto& k : list) out.push_back(k.params->lnxid);
    });
    std::sort(out.begin(), out.end());
    return out;
  };
  const OutboundTransactionHandle h = open({params(1), params(2)});
  const OutboundTransactionHandle other = open({params(3)});
  std::vector<LocalNodeTransactionId> all = with_nodes(h, 1, {Stage::Begin});
  for (LocalNodeTransactionId id : with_nodes(h, 2, {Stage::Begin, Stage::Begin})) all.push_back(id);
  const auto kept = with_nodes(other, 3, {Stage::Begin});
  all.push_back(kept[0]);
  // The processor, on the runtime's thread, schedules the keepalive each
  // node transaction starts with; once it has, the test's own replace them.
  for (int i = 0; i < 10'000 && keepalive_ids().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(keepalive_ids().size(), 4u);
  manager.keepalive_processor()->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) { d.deadlines.clear(); });
  // One keepalive per node transaction, the first two due together.
  manager.keepalive_processor()->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) {
    Timestamp due = raw_timestamp() + 3'600'000'000;
    for (LocalNodeTransactionId id : all) {
      const NodeRef ref = *record(id == kept[0] ? other : h, id == kept[0] ? 3 : (id == all[0] ? 1 : 2))
                               .node_transactions_by_id.at(id)
                               .node_ref;
      auto p = std::make_shared<const OutboundTransactionKeepaliveParams>(
          OutboundTransactionKeepaliveParams{id, opaque(1), RemoteNodeTransactionId{node_id(0x10), 1},
                                             Destination::direct(FilteredNodeRef(ref)), nullptr});
      d.deadlines[due].push_back(
          OutboundTransactionKeepalive{p, std::make_shared<OutboundTransactionKeepaliveState>()});
      if (id != all[0]) due += 100;
    }
  });
  ASSERT_EQ(keepalive_ids().size(), 4u);

  // A refused preparation touches nothing.
  const OutboundTransactionHandle unstarted = open({params(4)});
  ASSERT_FALSE(manager.prepare_transact_end_params(unstarted));
  ASSERT_EQ(keepalive_ids().size(), 4u);

  auto end = manager.prepare_transact_end_params(h);
  ASSERT_TRUE(end);
  EXPECT_EQ(keepalive_ids(), kept);
  rt.block_on(manager.shutdown());

  // Without a processor (a second shut-down finds none): the same parameters.
  auto again = manager.prepare_transact_end_params(h);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ(lnxids((*again)[1]->node_transactions), lnxids((*end)[1]->node_transactions));
}

// --- begin results ---

class BeginResultsTest : public StagesTest {
 protected:
  const std::size_t required = internal_config().network.dht.set_value_count;

  // The begin parameters of the transaction's records, while it is not
  // begun yet.
  std::vector<SharedOutboundTransactBeginParams> begin_params(OutboundTransactionHandle h) {
    auto begin = manager.prepare_transact_begin_params(h);
    EXPECT_TRUE(begin);
    return begin ? *begin : std::vector<SharedOutboundTransactBeginParams>{};
  }
  static OutboundTransactBeginResult result(SharedOutboundTransactBeginParams params, Seqs seqs,
                                            std::vector<AllocatedRouteRef> refs = {}) {
    return OutboundTransactBeginResult{std::move(params), FanoutResult{}, std::move(seqs), dflt_descriptor(3),
                                       std::move(refs)};
  }
  std::vector<RouteId> route_ids(OutboundTransactionHandle h) {
    std::vector<RouteId> out;
    for (const AllocatedRouteRef& r : manager.transaction_state_lookup(h).value()->route_refs) out.push_back(r.set_id);
    return out;
  }
  void accept_n(OutboundTransactionHandle h, uint8_t fill, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) accept(h, fill);
  }
};

TEST_F(BeginResultsTest, EnoughNodesWithDescriptorAndSeqsBeginTheTransaction) {
  EXPECT_TRUE(manager.record_transact_begin_results({}));

  const OutboundTransactionHandle h = open({params(1, 2), params(2, 2)});
  const auto begin = begin_params(h);
  std::vector<OutboundTransactBeginResult> results;
  results.push_back(result(begin[0], {5, std::nullopt, 3}, {route_ref(1), route_ref(2)}));
  results.push_back(result(begin[1], {std::nullopt, std::nullopt, 1}, {route_ref(3)}));
  accept_n(h, 1, required);
  accept_n(h, 2, required);
  ASSERT_TRUE(manager.record_transact_begin_results(std::move(results)));

  EXPECT_EQ(route_ids(h), (std::vector<RouteId>{route_ref(1).set_id, route_ref(2).set_id, route_ref(3).set_id}));
  EXPECT_EQ(*record(h, 1).descriptor, *dflt_descriptor(3));
  EXPECT_EQ(record(h, 1).schema->subkey_count(), 3u);
  EXPECT_EQ(record(h, 1).begin_network_seqs, (Seqs{5, std::nullopt, 3}));
  EXPECT_EQ(record(h, 2).begin_network_seqs, (Seqs{std::nullopt, std::nullopt, 1}));
  EXPECT_EQ(manager.transaction_state_lookup(h).value()->stage_consensus().opt_stage, Stage::Begin);
  // Begun now: begin parameters are refused, the others accepted.
  expect_error(manager.prepare_transact_begin_params(h).error(), Variant::TransactionNotFound,
               "stage was Begin, wanted Init");
  EXPECT_TRUE(manager.prepare_transact_get_params(h, opaque(1), 0));

  // A second round merges the numbers.
  std::vector<OutboundTransactBeginResult> again;
  again.push_back(result(begin[0], {4, 7, std::nullopt}));
  ASSERT_TRUE(manager.record_transact_begin_results(std::move(again)));
  EXPECT_EQ(record(h, 1).begin_network_seqs, (Seqs{5, 7, 3}));
}

TEST_F(BeginResultsTest, RefusalsStopAtTheFirstFailingResult) {
  struct Case {
    const char* name;
    std::size_t nodes;
    std::vector<Stage> stages;  // of the first nodes; the rest at Begin
    std::size_t strict;
    Seqs seqs;
    Variant variant;
    std::string message;
  };
  const std::string key = opaque(1).to_string();
  const std::vector<Case> cases = {
      {"one node too few",
       required - 1,
       {},
       1,
       {1, 2, 3},
       Variant::TryAgain,
       "did not get consensus of transaction ids in begin (rec=" + key + ", count=" + std::to_string(required - 1) +
           ", required_consensus=" + std::to_string(required) + ")"},
      {"sequence list too short", required, {}, 1, {1, 2}, Variant::Internal, "mismatched subkey count 2 != 3"},
      {"nodes do not agree on Begin",
       required,
       {Stage::Failed, Stage::Failed},
       required,
       {1, 2, 3},
       Variant::Generic,
       "record " + key + " has stage consensus Failed during begin results recording, wanted Begin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutboundTransactionHandle h = open({params(1, c.strict), params(2)});
    const auto begin = begin_params(h);
    std::vector<OutboundTransactBeginResult> results;
    results.push_back(result(begin[0], c.seqs, {route_ref(1)}));
    results.push_back(result(begin[1], {1, 2, 3}, {route_ref(2)}));
    accept_n(h, 1, c.nodes);
    accept_n(h, 2, required);
    for (std::size_t i = 0; i < c.stages.size(); ++i)
      std::next(record(h, 1).node_transactions_by_id.begin(), static_cast<long>(i))->second.stage = c.stages[i];
    auto refused = manager.record_transact_begin_results(std::move(results));
    ASSERT_FALSE(refused);
    expect_error(refused.error(), c.variant, c.message);
    // The first result's routes joined; the second result was not applied.
    EXPECT_EQ(route_ids(h), std::vector<RouteId>{route_ref(1).set_id});
    EXPECT_FALSE(record(h, 2).descriptor);
    drop(h);
  }
}

TEST_F(BeginResultsTest, UnknownTransactionOrRecord) {
  const OutboundTransactionHandle h = open({params(1)});
  const auto begin = begin_params(h);
  auto elsewhere = std::make_shared<OutboundTransactBeginParams>(*begin[0]);
  elsewhere->record_params = params(9);
  std::vector<OutboundTransactBeginResult> stray;
  stray.push_back(result(elsewhere, {1, 2, 3}, {route_ref(1)}));
  auto missing_record = manager.record_transact_begin_results(std::move(stray));
  ASSERT_FALSE(missing_record);
  expect_error(missing_record.error(), Variant::Internal,
               "missing record during begin results recording: " + opaque(9).to_string());
  EXPECT_EQ(route_ids(h), std::vector<RouteId>{route_ref(1).set_id});

  auto other = std::make_shared<OutboundTransactBeginParams>(*begin[0]);
  other->transaction_handle = OutboundTransactionHandle{55};
  std::vector<OutboundTransactBeginResult> gone;
  gone.push_back(result(other, {1, 2, 3}));
  auto missing = manager.record_transact_begin_results(std::move(gone));
  ASSERT_FALSE(missing);
  expect_error(missing.error(), Variant::TransactionNotFound, "missing transaction");
}

// --- inspection ---

class InspectTest : public StagesTest {
 protected:
  uint8_t fill_ = 1;
  // A transaction at Begin over one record with a 3-subkey schema, this
  // local snapshot and these begin numbers.
  std::pair<OutboundTransactionHandle, uint8_t> begun(const Seqs& local, const Seqs& network) {
    const uint8_t fill = fill_++;
    const OutboundTransactionHandle h = open({params(fill, 1, snapshot_of(local))});
    with_nodes(h, fill, {Stage::Begin});
    record(h, fill).begin_network_seqs = network;
    return {h, fill};
  }
};

TEST_F(InspectTest, ScopesFromSnapshotAndBeginNumbers) {
  const auto none = std::nullopt;
  struct Row {
    const char* name;
    InspectScope scope;
    std::optional<ValueSubkeyRangeSet> asked;
    Seqs local;
    Seqs network;
    ValueSubkeyRangeSet subkeys;
    Seqs want_local;
    Seqs want_network;
  };
  const std::vector<Row> rows = {
      {"local, begin numbers never read",
       InspectScope::Local,
       std::nullopt,
       {5, none, 9},
       {},
       range(0, 2),
       {5, none, 9},
       {none, none, none}},
      {"fresh get",
       InspectScope::FreshGet,
       std::nullopt,
       {5, none, 9},
       {7, 3, none},
       range(0, 2),
       {5, none, 9},
       {7, 3, none}},
      {"fresh set",
       InspectScope::FreshSet,
       std::nullopt,
       {5, none, 9},
       {7, 3, none},
       range(0, 2),
       {5, none, 9},
       {7, 3, none}},
      {"seeded get",
       InspectScope::SeededGet,
       std::nullopt,
       {5, none, 7},
       {7, 3, none},
       range(0, 2),
       {7, 3, 7},
       {7, 3, none}},
      {"seeded set",
       InspectScope::SeededSet,
       std::nullopt,
       {none, 9, 4},
       {3, 3, 8},
       range(0, 2),
       {0, 10, 5},
       {3, 10, 8}},
      {"seeded set, no numbers",
       InspectScope::SeededSet,
       std::nullopt,
       {none, none, none},
       {none, none, none},
       range(0, 2),
       {0, 0, 0},
       {0, 0, 0}},
      {"asked {1, 5}",
       InspectScope::FreshGet,
       [] {
         ValueSubkeyRangeSet s = ValueSubkeyRangeSet::single(1);
         s.insert(5, 5);
         return s;
       }(),
       {5, 6, 9},
       {7, 8, none},
       range(1, 1),
       {6},
       {8}},
      {"highest next number",
       InspectScope::SeededSet,
       range(0, 0),
       {kMaxValueSeqNum - 1},
       {none, none, none},
       range(0, 0),
       {kMaxValueSeqNum},
       {kMaxValueSeqNum}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [h, fill] = begun(row.local, row.network);
    auto report = manager.inspect_transaction_record(h, opaque(fill), row.asked, row.scope);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->subkeys, row.subkeys);
    EXPECT_TRUE(report->offline_subkeys.empty());
    EXPECT_EQ(report->local_seqs, row.want_local);
    EXPECT_EQ(report->network_seqs, row.want_network);
  }
}

TEST_F(InspectTest, InspectionRefusals) {
  const auto none = std::nullopt;
  struct Row {
    const char* name;
    InspectScope scope;
    std::optional<ValueSubkeyRangeSet> asked;
    Seqs local;
    Seqs network;
    Variant variant;
    std::string message_or_context;
  };
  const std::vector<Row> rows = {
      {"max seq reached",
       InspectScope::SeededSet,
       std::nullopt,
       {1, kMaxValueSeqNum, 2},
       {none, none, none},
       Variant::Generic,
       "max seq reached"},
      {"begin numbers too short",
       InspectScope::FreshGet,
       std::nullopt,
       {1, 2, 3},
       {1, 2},
       Variant::Internal,
       "subkey out of range"},
      {"snapshot too short",
       InspectScope::Local,
       std::nullopt,
       {1, 2},
       {},
       Variant::InvalidArgument,
       "subkey out of range"},
      {"nothing asked inside the schema",
       InspectScope::Local,
       range(5, 9),
       {1, 2, 3},
       {},
       Variant::InvalidArgument,
       "subkeys range should not be empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [h, fill] = begun(row.local, row.network);
    auto refused = manager.inspect_transaction_record(h, opaque(fill), row.asked, row.scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), row.variant);
    if (row.variant == Variant::InvalidArgument)
      EXPECT_EQ(refused.error().context(), row.message_or_context);
    else
      EXPECT_EQ(refused.error().message(), row.message_or_context);
  }

  // The transaction and its stage.
  expect_error(manager.inspect_transaction_record({99}, opaque(1), std::nullopt, InspectScope::Local).error(),
               Variant::TransactionNotFound, "missing transaction");
  const OutboundTransactionHandle unstarted = open({params(50, 1, snapshot_of({1, 2, 3}))});
  expect_error(manager.inspect_transaction_record(unstarted, opaque(50), std::nullopt, InspectScope::Local).error(),
               Variant::Generic, "transaction not started");
  const OutboundTransactionHandle ended = open({params(51, 1, snapshot_of({1, 2, 3}))});
  with_nodes(ended, 51, {Stage::End});
  expect_error(manager.inspect_transaction_record(ended, opaque(51), std::nullopt, InspectScope::Local).error(),
               Variant::TransactionNotFound, "stage was End, wanted Begin");

  // The record.
  const auto [h, fill] = begun({1, 2, 3}, {1, 2, 3});
  auto stranger = manager.inspect_transaction_record(h, opaque(60), std::nullopt, InspectScope::Local);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().variant(), Variant::InvalidArgument);
  EXPECT_EQ(stranger.error().context(), "record not in transaction");
  EXPECT_EQ(stranger.error().argument(), "opaque_record_key");
  EXPECT_EQ(stranger.error().value(), opaque(60).to_string());
  record(h, fill).schema.reset();
  expect_error(manager.inspect_transaction_record(h, opaque(fill), std::nullopt, InspectScope::Local).error(),
               Variant::Internal, "no schema for transaction");
}

TEST_F(InspectTest, CountsNodesByBeginNumber) {
  const OutboundTransactionHandle h = open({params(1)});
  const auto ids = with_nodes(h, 1, {Stage::Begin, Stage::Rollback, Stage::Begin, Stage::Failed});
  const std::vector<Seqs> begun = {{4, 1}, {6}, {}, {std::nullopt, 9}};
  for (std::size_t i = 0; i < ids.size(); ++i) record(h, 1).node_transactions_by_id.at(ids[i]).begin_seqs = begun[i];
  struct Row {
    uint32_t subkey;
    std::optional<ValueSeqNum> seq;
    std::size_t count;
  };
  for (const Row& row : std::vector<Row>{
           {0, std::nullopt, 4}, {7, std::nullopt, 4}, {0, 4, 2}, {0, 5, 1}, {1, 1, 2}, {1, 10, 0}, {2, 0, 0}}) {
    SCOPED_TRACE(std::to_string(row.subkey) + "/" + (row.seq ? std::to_string(*row.seq) : "none"));
    auto count = manager.count_nodes_with_begin_seq(h, opaque(1), row.subkey, row.seq);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, row.count);
    if (row.seq) EXPECT_EQ(manager.subkey_node_count(h, opaque(1), row.subkey, *row.seq), row.count);
  }
  expect_error(manager.count_nodes_with_begin_seq({99}, opaque(1), 0, 1).error(), Variant::TransactionNotFound,
               "missing transaction");
  auto stranger = manager.count_nodes_with_begin_seq(h, opaque(2), 0, 1);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().context(), "record not in transaction");
  EXPECT_EQ(stranger.error().value(), opaque(2).to_string());
}

}  // namespace
}  // namespace lumerk::outbound_transaction_stages_test
