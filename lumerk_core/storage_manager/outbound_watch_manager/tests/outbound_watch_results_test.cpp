// Recording a watch operation's result on the outbound watch records over a
// real routing table: which per-node watches exist afterwards, the node
// list, the queued change inspection, the warnings for a watch gone, and
// the hold on an accepted node's reply route (a real route store's use
// count) for as long as its per-node state lives.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"

namespace lumerk::outbound_watch_results_test {
namespace {

namespace e = outbound_watch_edit;

constexpr Timestamp kSec = 1'000'000;
constexpr Timestamp kNow = 1000 * kSec;

RecordKey record_key(uint8_t fill) {
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, fill)),
                                                  BareSharedSecret(std::vector<uint8_t>(32, 0xee))});
}
OpaqueRecordKey opaque(const RecordKey& k) { return OpaqueRecordKey(k.kind(), k.value().key); }
PublicKey public_key(uint8_t fill) { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill))); }

OutboundWatchParameters params(uint32_t count = 5, uint32_t subkey = 1) {
  return OutboundWatchParameters{kNow + 600 * kSec, count, ValueSubkeyRangeSet::single(subkey), std::nullopt,
                                 SafetySelection::unsafe()};
}

// An allocated route's use as the send path holds it.
class RouteUseHold final : public AllocatedRouteRecord {
 public:
  explicit RouteUseHold(AllocatedRouteUse use) : use_(std::move(use)) {}
  std::vector<NodeId> hop_node_ids() const override { return use_.hop_node_ids(); }
  void record_send_failed(bool) override {}
  void record_sent(bool, Timestamp, ByteCount) override {}

 private:
  AllocatedRouteUse use_;
};

class WatchResultFixture : public ::testing::Test {
 protected:
  WatchResultFixture() {
    registry.register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<testing::ComponentSlot<RoutingTable>>(r, table.rt, "RoutingTable");
    });
    manager.opt_registry = registry;
  }

  NodeRef node(uint8_t fill) {
    auto it = entries.find(fill);
    if (it == entries.end()) it = entries.emplace(fill, table.add(testing::node_id(fill))).first;
    return NodeRef(table.rt->weak(), it->second);
  }
  PerNodeKey key(uint8_t fill, const RecordKey& record = record_key(1)) {
    return PerNodeKey{record, testing::node_id(fill)};
  }
  // A per-node state of `fill`'s node (its watch id is the fill).
  void add_node(uint8_t fill, const RecordKey& record = record_key(1)) {
    manager.per_node_states.insert_or_assign(
        key(fill, record), OutboundWatchPerNodeState{fill, SafetySelection::unsafe(), std::nullopt, kNow + 100 * kSec,
                                                     3, std::nullopt, node(fill)});
  }
  // The record's watch wanting `desired`, with a state made with
  // `current` (if any) that lists the nodes of `listed`.
  OutboundWatch& add_watch(std::optional<OutboundWatchParameters> desired,
                           std::optional<OutboundWatchParameters> current, std::vector<uint8_t> listed = {}) {
    const RecordKey record = record_key(1);
    OutboundWatch& w =
        manager.outbound_watches.insert_or_assign(opaque(record), OutboundWatch{record, {}, desired}).first->second;
    if (current) {
      std::vector<PerNodeKey> nodes;
      for (uint8_t fill : listed) {
        add_node(fill);
        nodes.push_back(key(fill));
      }
      w.state.emplace(*current);
      w.state->edit(manager.per_node_states, e::ApplyResult{*current, {}, std::move(nodes)});
    }
    return w;
  }
  OutboundWatch& watch() { return *manager.watch(opaque(record_key(1))); }

  std::vector<std::string> messages(log::Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(level, target)) out.push_back(r.message);
    return out;
  }

  log::ScopedCapture capture;
  testing::TableFixture table;
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(testing::domain_test_options());
  std::map<uint8_t, SharedBucketEntry> entries;
  OutboundWatchManager manager;
};

struct Accept {
  uint8_t fill;
  uint64_t watch_id;
  Timestamp expiration;
};

TEST_F(WatchResultFixture, ResultsDecideThePerNodeWatchesTheNodesAndTheInspection) {
  struct Row {
    std::string_view name;
    std::optional<OutboundWatchParameters> current;  // none: the watch has no state
    std::vector<uint8_t> listed;
    std::optional<uint32_t> remaining;  // the state's remaining count, when set
    OutboundWatchParameters desired;
    std::vector<Accept> accepted;
    std::vector<uint8_t> rejected, ignored;
    // After: the nodes in order, and the watch id of every per-node state.
    std::vector<uint8_t> nodes;
    std::map<uint8_t, uint64_t> states;
    bool inspection;
  };
  const Timestamp end = kNow + 300 * kSec;
  const Row rows[] = {
      {"accepted with expiration 0 removes the state and the node",
       params(),
       {0x10, 0x11},
       {},
       params(),
       {{0x10, 7, 0}},
       {},
       {},
       {0x11},
       {{0x11, 0x11}},
       false},
      {"accepted without a count left likewise",
       params(),
       {0x10},
       0,
       params(),
       {{0x10, 7, end}},
       {},
       {},
       {},
       {},
       false},
      {"rejected removes", params(), {0x10, 0x11}, {}, params(), {}, {0x11}, {}, {0x10}, {{0x10, 0x10}}, false},
      {"ignored leaves the list and keeps its state",
       params(),
       {0x10, 0x11},
       {},
       params(),
       {},
       {},
       {0x10},
       {0x11},
       {{0x10, 0x10}, {0x11, 0x11}},
       false},
      {"accepted twice: listed once with the later state",
       params(),
       {},
       {},
       params(),
       {{0x12, 7, end}, {0x12, 8, end + 1}},
       {},
       {},
       {0x12},
       {{0x12, 8}},
       true},
      // The accept still counts as a node new to the record.
      {"accepted, then rejected in the same result: not listed",
       params(),
       {},
       {},
       params(),
       {{0x12, 7, end}},
       {0x12},
       {},
       {},
       {},
       true},
      {"a watch without a state gets one and an inspection without accepts",
       std::nullopt,
       {},
       {},
       params(),
       {},
       {},
       {},
       {},
       {},
       true},
      {"a refresh with unchanged parameters queues none",
       params(),
       {0x10, 0x11},
       {},
       params(),
       {{0x10, 0x10, end}, {0x11, 0x11, end}},
       {},
       {},
       {0x10, 0x11},
       {{0x10, 0x10}, {0x11, 0x11}},
       false},
      {"one new node queues one",
       params(),
       {0x10},
       {},
       params(),
       {{0x10, 0x10, end}, {0x12, 9, end}},
       {},
       {},
       {0x10, 0x12},
       {{0x10, 0x10}, {0x12, 9}},
       true},
      {"changed parameters queue one",
       params(5, 1),
       {0x10},
       {},
       params(5, 2),
       {{0x10, 0x10, end}},
       {},
       {},
       {0x10},
       {{0x10, 0x10}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    manager = OutboundWatchManager();
    manager.opt_registry = registry;
    add_watch(row.desired, row.current, row.listed);
    if (row.remaining) watch().state->edit(manager.per_node_states, e::CountOnly{*row.remaining});
    OutboundWatchValueResult result;
    for (const Accept& a : row.accepted)
      result.accepted.push_back(AcceptedWatch{node(a.fill), a.watch_id, a.expiration, {}});
    for (uint8_t fill : row.rejected) result.rejected.push_back(node(fill));
    for (uint8_t fill : row.ignored) result.ignored.push_back(node(fill));
    manager.set_watch_result(record_key(1), std::move(result));

    const OutboundWatchState& state = watch().state.value();
    EXPECT_EQ(state.params(), row.desired);
    EXPECT_FALSE(state.needs_forced_reconcile());
    std::vector<PerNodeKey> nodes;
    for (uint8_t fill : row.nodes) nodes.push_back(key(fill));
    EXPECT_EQ(state.nodes(), nodes);
    std::map<uint8_t, uint64_t> states;
    for (const auto& [k, s] : manager.per_node_states) states[static_cast<uint8_t>(k.node_id.bytes()[0])] = s.watch_id;
    EXPECT_EQ(states, row.states);
    // No nodes: the parameters' expiration.
    if (row.nodes.empty()) EXPECT_EQ(state.min_expiration(), row.desired.expiration);
    EXPECT_EQ(manager.needs_change_inspection.contains(record_key(1)), row.inspection);
    if (row.inspection)
      EXPECT_EQ(manager.needs_change_inspection.at(record_key(1)), (OutboundWatchInspection{row.desired.subkeys, 0}));
  }
}

// A new per-node state holds the count its node was asked for: the
// remaining count while the parameters stay, the desired count once they
// change (a smaller count would take the node's next notification for a
// count gone backward and end the watch there).
TEST_F(WatchResultFixture, NewPerNodeStatesTakeTheCountTheNodeWasAskedFor) {
  for (const auto& [desired_count, stays, expected] : {std::tuple{9u, false, 9u}, std::tuple{5u, true, 2u}}) {
    SCOPED_TRACE(stays ? "parameters unchanged" : "parameters changed");
    manager.outbound_watches.clear();
    manager.per_node_states.clear();
    add_watch(params(desired_count), params(5), {0x10});
    watch().state->edit(manager.per_node_states, e::CountOnly{2});
    manager.set_watch_result(record_key(1),
                             OutboundWatchValueResult{{AcceptedWatch{node(0x12), 44, kNow + 300 * kSec, {}}}, {}, {}});
    EXPECT_EQ(watch().state->remaining_count(), 2u);
    EXPECT_EQ(manager.per_node_states.at(key(0x12)).count, expected);
  }
}

// A node renewed under the watch id it already had may still have a
// notification on its way counted from its old count: its state keeps the
// higher count it held. Under a new id the old count means nothing.
TEST_F(WatchResultFixture, ARenewedPerNodeStateKeepsTheHigherCountOfItsWatchId) {
  for (const auto& [watch_id, expected] : {std::pair{uint64_t{0x10}, 3u}, std::pair{uint64_t{44}, 2u}}) {
    SCOPED_TRACE(watch_id);
    manager.outbound_watches.clear();
    manager.per_node_states.clear();
    add_watch(params(5), params(5), {0x10});  // node 0x10 holds count 3
    watch().state->edit(manager.per_node_states, e::CountOnly{2});
    manager.set_watch_result(
        record_key(1), OutboundWatchValueResult{{AcceptedWatch{node(0x10), watch_id, kNow + 300 * kSec, {}}}, {}, {}});
    EXPECT_EQ(manager.per_node_states.at(key(0x10)).count, expected);
    EXPECT_EQ(manager.per_node_states.at(key(0x10)).watch_id, watch_id);
  }
}

TEST_F(WatchResultFixture, NewPerNodeStatesTakeTheDesiredSafetyAndWatcher) {
  OutboundWatchParameters desired = params(9);
  desired.opt_watcher = KeyPair(kCryptoKindLMK0, BareKeyPair{BarePublicKey(std::vector<uint8_t>(32, 4)),
                                                             BareSecretKey(std::vector<uint8_t>(32, 5))});
  add_watch(desired, params(5), {0x10});
  watch().state->edit(manager.per_node_states, e::CountOnly{2});
  const Timestamp end = kNow + 300 * kSec;
  manager.set_watch_result(record_key(1), OutboundWatchValueResult{{AcceptedWatch{node(0x12), 44, end, {}}}, {}, {}});
  EXPECT_EQ(watch().state->remaining_count(), 2u);
  const OutboundWatchPerNodeState& s = manager.per_node_states.at(key(0x12));
  EXPECT_EQ(s.count, 9u);
  EXPECT_EQ(s.watch_id, 44u);
  EXPECT_EQ(s.expiration, end);
  EXPECT_EQ(s.opt_watcher, desired.opt_watcher);
  EXPECT_EQ(s.safety_selection, desired.safety_selection);
  ASSERT_TRUE(s.watch_node_ref);
  EXPECT_TRUE(s.watch_node_ref->same_entry(node(0x12)));
  EXPECT_EQ(watch().state->min_expiration(), kNow + 100 * kSec);  // node 0x10's
}

TEST_F(WatchResultFixture, AWatchGoneOrWithoutDesiredParametersDropsTheResult) {
  const OutboundWatchValueResult result{{AcceptedWatch{node(0x12), 7, kNow + kSec, {}}}, {node(0x10)}, {}};
  manager.set_watch_result(record_key(1), result);
  EXPECT_TRUE(manager.per_node_states.empty());
  EXPECT_EQ(messages(log::Level::Warn, "stor"),
            std::vector<std::string>{"Outbound watch should have still been in the table"});

  add_watch(std::nullopt, params(), {0x10});
  const OutboundWatchState before = *watch().state;
  manager.set_watch_result(record_key(1), result);
  EXPECT_EQ(*watch().state, before);
  EXPECT_EQ(manager.per_node_states.size(), 1u);
  EXPECT_TRUE(manager.needs_change_inspection.empty());
  EXPECT_EQ(messages(log::Level::Warn, "stor"),
            (std::vector<std::string>{"Outbound watch should have still been in the table",
                                      "Watch with result should have desired params"}));
}

// The accepted node notifies over our reply route: the route stays in use
// while the per-node state lives, and is let go with it.
TEST_F(WatchResultFixture, TheReplyRouteStaysInUseWhileItsPerNodeStateLives) {
  const NodeId hop = testing::node_id(0x40);
  table.add(hop);
  RouteSpecStoreOutlets outlets;
  outlets.now = [] { return kNow; };
  outlets.own_node_ids = [this] { return table.rt->node_ids(); };
  outlets.post_allocation_event = [](RouteAllocationEvent) -> std::optional<std::string> { return std::nullopt; };
  auto store = std::make_shared<RouteSpecStore>("test-key", std::move(outlets));
  const PublicKey route_key = public_key(0x61);
  RouteSpecDetailMap routes;
  routes.emplace(route_key,
                 RouteSpecDetail{SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 7))), {hop}});
  const RouteId set_id = route_id_for_keys({route_key}).value();
  ASSERT_TRUE(store->add_allocated_route(
      set_id,
      RouteSetSpecDetail::create(std::move(routes), DirectionSet{Direction::Inbound}, Stability::Reliable,
                                 SequenceOrderingSet{SequenceOrdering::Ordered}, false)
          .value(),
      {table.rt->lookup_node_ref(hop).value().value()}));
  auto in_use = [&] { return store->allocated_route_info(set_id)->in_use.load(); };
  auto route_ref = [&] {
    return AllocatedRouteRef{set_id, route_key,
                             std::make_shared<RouteUseHold>(*store->acquire_allocated_route_use(route_key))};
  };
  const Timestamp end = kNow + 300 * kSec;

  add_watch(params(), params());
  manager.set_watch_result(record_key(1),
                           OutboundWatchValueResult{{AcceptedWatch{node(0x12), 7, end, route_ref()}}, {}, {}});
  EXPECT_EQ(in_use(), 1u);
  const OutboundWatchPerNodeState& s = manager.per_node_states.at(key(0x12));
  ASSERT_TRUE(s.opt_value_changed_route);
  EXPECT_EQ(*s.opt_value_changed_route, RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 0x61))));
  EXPECT_EQ(watch().state->value_changed_routes(), std::set<PublicKey>{route_key});
  // A snapshot of the states shares the hold; the store's count is per hold.
  {
    const OutboundWatchPerNodeStates snapshot = manager.copy_per_node_states({key(0x12)});
    EXPECT_EQ(in_use(), 1u);
  }
  EXPECT_EQ(in_use(), 1u);

  // Renewed over the same route: the new hold replaces the old one.
  manager.set_watch_result(record_key(1),
                           OutboundWatchValueResult{{AcceptedWatch{node(0x12), 7, end, route_ref()}}, {}, {}});
  EXPECT_EQ(in_use(), 1u);
  // Ignored: the per-node watch may still be alive, and so is its route.
  manager.set_watch_result(record_key(1), OutboundWatchValueResult{{}, {}, {node(0x12)}});
  EXPECT_EQ(in_use(), 1u);
  EXPECT_TRUE(watch().state->value_changed_routes().empty());
  // Rejected: the state goes and the route is let go.
  manager.set_watch_result(record_key(1), OutboundWatchValueResult{{}, {node(0x12)}, {}});
  EXPECT_FALSE(manager.per_node_states.contains(key(0x12)));
  EXPECT_EQ(in_use(), 0u);

  // Accepted without time left: the route it came with is not kept.
  manager.set_watch_result(record_key(1),
                           OutboundWatchValueResult{{AcceptedWatch{node(0x12), 7, 0, route_ref()}}, {}, {}});
  EXPECT_EQ(in_use(), 0u);
  // A prune that finds the per-node watch finished lets it go too.
  manager.set_watch_result(record_key(1),
                           OutboundWatchValueResult{{AcceptedWatch{node(0x13), 8, end, route_ref()}}, {}, {}});
  EXPECT_EQ(in_use(), 1u);
  manager.per_node_states.at(key(0x13)).count = 0;
  manager.prune_per_node_states(kNow);
  EXPECT_EQ(in_use(), 0u);
}

}  // namespace
}  // namespace lumerk::outbound_watch_results_test
