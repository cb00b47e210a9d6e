// The outbound watch records over a real routing table (its entries' states
// and its route store): pruning, the derived fields of a state, the
// desired watch, queued change inspections, node look-ups, and the
// decisions with their log reasons.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/outbound_watch_manager.h"

namespace lumerk::outbound_watch_manager_test {
namespace {

namespace e = outbound_watch_edit;

constexpr Timestamp kSec = 1'000'000;
constexpr Timestamp kNow = 1000 * kSec;
constexpr TransportKey kUdp{ProtocolType::UDP, AddressType::IPV4};

RecordKey record_key(uint8_t fill, bool with_encryption = false) {
  std::optional<BareSharedSecret> encryption;
  if (with_encryption) encryption = BareSharedSecret(std::vector<uint8_t>(32, 0xee));
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, fill)), encryption});
}
OpaqueRecordKey opaque(const RecordKey& k) { return OpaqueRecordKey(k.kind(), k.value().key); }
RouteId route(uint8_t fill) { return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, fill))); }
PublicKey route_public(uint8_t fill) {
  return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill)));
}

OutboundWatchParameters params(Timestamp expiration = 0, uint32_t count = 5) {
  return OutboundWatchParameters{expiration, count, ValueSubkeyRangeSet::single(1), std::nullopt,
                                 SafetySelection::unsafe()};
}

class WatchFixture : public ::testing::Test {
 protected:
  WatchFixture() {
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
  // The node answered a moment before kNow: alive (Unreliable) then.
  void make_alive(uint8_t fill) {
    node(fill).operate_mut([](BucketEntryInner& inner) { inner.answer_received(kNow - kSec, kNow - kSec, 10, kUdp); });
    ASSERT_EQ(node(fill).state(kNow), BucketEntryState::Unreliable);
  }
  void make_dead(uint8_t fill) {
    node(fill).operate_mut([](BucketEntryInner& inner) { inner.set_punishment(PunishmentReason::Manual); });
  }
  PerNodeKey key(const RecordKey& record, uint8_t fill) { return PerNodeKey{record, testing::node_id(fill)}; }

  // A per-node state of `fill`'s node for `record`.
  PerNodeKey add_node(const RecordKey& record, uint8_t fill, Timestamp expiration, uint32_t count = 3,
                      std::optional<RouteId> value_changed_route = std::nullopt) {
    PerNodeKey k = key(record, fill);
    manager.per_node_states.insert_or_assign(
        k, OutboundWatchPerNodeState{fill, SafetySelection::unsafe(), std::nullopt, expiration, count,
                                     value_changed_route, node(fill)});
    return k;
  }
  // A watch of `record` wanting `desired` (if any) with a state made with
  // `current` (if any) that lists `nodes`.
  OutboundWatch& add_watch(const RecordKey& record, std::optional<OutboundWatchParameters> desired,
                           std::optional<OutboundWatchParameters> current, std::vector<PerNodeKey> nodes = {}) {
    OutboundWatch& w =
        manager.outbound_watches.insert_or_assign(opaque(record), OutboundWatch{record, {}, desired}).first->second;
    if (current) {
      w.state.emplace(*current);
      w.state->edit(manager.per_node_states, e::ApplyResult{*current, {}, std::move(nodes)});
    }
    return w;
  }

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

// --- pruning ----------------------------------------------------------------

TEST_F(WatchFixture, PruneRemovesFinishedExpiredUnlistedAndDeadOnceExpired) {
  enum class Node { Alive, Dead };
  struct Case {
    std::string_view name;
    uint8_t fill;
    uint32_t count;
    Node node;
    Timestamp expiration;
    bool listed;
    bool kept;
  };
  const Case cases[] = {
      {"finished, listed, alive", 0x10, 0, Node::Alive, kNow + 100 * kSec, true, false},
      {"finished, unlisted, dead", 0x11, 0, Node::Dead, kNow + 100 * kSec, false, false},
      {"dead, listed, not expired", 0x12, 3, Node::Dead, kNow + 100 * kSec, true, true},
      {"dead, unlisted, expired", 0x13, 3, Node::Dead, kNow, false, false},
      {"expired at cur_ts, listed", 0x14, 3, Node::Alive, kNow, true, true},
      {"expired at cur_ts, unlisted", 0x15, 3, Node::Alive, kNow, false, false},
      {"expired before, unlisted", 0x16, 3, Node::Alive, kNow - 1, false, false},
      {"not expired, unlisted", 0x17, 3, Node::Alive, kNow + 1, false, true},
      {"not expired, listed", 0x18, 3, Node::Alive, kNow + 50 * kSec, true, true},
  };
  const RecordKey watched = record_key(0x01);
  std::vector<PerNodeKey> listed;
  for (const Case& c : cases) {
    if (c.node == Node::Alive)
      make_alive(c.fill);
    else
      make_dead(c.fill);
    const PerNodeKey k = add_node(watched, c.fill, c.expiration, c.count);
    if (c.listed) listed.push_back(k);
  }
  add_watch(watched, params(), params(), listed);
  manager.prune_per_node_states(kNow);

  const OutboundWatchState& state = *manager.watch(opaque(watched))->state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PerNodeKey k = key(watched, c.fill);
    EXPECT_EQ(manager.per_node_states.contains(k), c.kept);
    const bool stays_listed = c.listed && c.count != 0 && c.node == Node::Alive;
    EXPECT_EQ(std::find(state.nodes().begin(), state.nodes().end(), k) != state.nodes().end(), stays_listed);
  }
  // The derived fields follow the remaining nodes.
  EXPECT_EQ(state.nodes(), (std::vector<PerNodeKey>{key(watched, 0x14), key(watched, 0x18)}));
  EXPECT_EQ(state.min_expiration(), kNow);

  // The dead per-node state that left the watch goes once it has expired.
  manager.prune_per_node_states(kNow + 100 * kSec - 1);
  EXPECT_TRUE(manager.per_node_states.contains(key(watched, 0x12)));
  manager.prune_per_node_states(kNow + 100 * kSec);
  EXPECT_FALSE(manager.per_node_states.contains(key(watched, 0x12)));
}

// --- the derived fields and the edits -----------------------------------------

TEST_F(WatchFixture, DerivedFieldsFollowTheNodesAfterEveryEdit) {
  const RecordKey r = record_key(0x02);
  OutboundWatchState state(params(kNow + 500 * kSec));
  EXPECT_EQ(state.min_expiration(), kNow + 500 * kSec);
  EXPECT_TRUE(state.value_changed_routes().empty());
  EXPECT_EQ(state.remaining_count(), 5u);

  const PerNodeKey a = add_node(r, 0x20, kNow + 90 * kSec, 3, route(0x61));
  const PerNodeKey b = add_node(r, 0x21, kNow + 40 * kSec, 3, route(0x61));
  const PerNodeKey c = add_node(r, 0x22, kNow + 70 * kSec, 3, route(0x60));
  const PerNodeKey d = add_node(r, 0x23, kNow + 80 * kSec);
  state.edit(manager.per_node_states, e::InspectionReport{4, false, 0, 0, true});
  EXPECT_TRUE(state.needs_forced_reconcile());
  state.edit(manager.per_node_states, e::ApplyResult{params(0, 9), {}, {a, b}});
  EXPECT_EQ(state.params(), params(0, 9));
  EXPECT_FALSE(state.needs_forced_reconcile());
  EXPECT_EQ(state.min_expiration(), kNow + 40 * kSec);
  EXPECT_EQ(state.value_changed_routes(), std::set<PublicKey>{route_public(0x61)});

  // Keys already present add nothing; the order is that of first addition.
  state.edit(manager.per_node_states, e::ApplyResult{params(0, 9), {}, {c, a, d, b, c}});
  EXPECT_EQ(state.nodes(), (std::vector<PerNodeKey>{a, b, c, d}));
  EXPECT_EQ(state.value_changed_routes(), (std::set<PublicKey>{route_public(0x60), route_public(0x61)}));

  state.edit(manager.per_node_states, e::RecordConsensus{});
  EXPECT_EQ(state.opt_last_consensus_node_count(), 4u);
  state.edit(manager.per_node_states, e::DropNodes{{b}});
  EXPECT_EQ(state.nodes(), (std::vector<PerNodeKey>{a, c, d}));
  EXPECT_EQ(state.min_expiration(), kNow + 70 * kSec);
  state.edit(manager.per_node_states, e::ApplyResult{params(0, 9), {a, c}, {b}});
  EXPECT_EQ(state.nodes(), (std::vector<PerNodeKey>{d, b}));
  EXPECT_EQ(state.value_changed_routes(), std::set<PublicKey>{route_public(0x61)});

  state.edit(manager.per_node_states, e::CountAndReport{2, std::pair<uint32_t, ValueSeqNum>{1, 7}});
  state.edit(manager.per_node_states, e::InspectionReport{1, true, 3, 8, false});
  EXPECT_EQ(state.remaining_count(), 1u);
  EXPECT_EQ(state.last_reported_subkey_seqs(),
            (std::map<uint32_t, std::optional<ValueSeqNum>>{{1, ValueSeqNum{7}}, {3, ValueSeqNum{8}}}));
  state.edit(manager.per_node_states, e::DropNodes{{d, b}});
  EXPECT_EQ(state.min_expiration(), 0u);  // the parameters' own again
  EXPECT_TRUE(state.value_changed_routes().empty());
}

// --- the desired watch --------------------------------------------------------

TEST_F(WatchFixture, SetDesiredWatchKeepsOnlyWatchesThatAreWantedOrEstablished) {
  enum class Before { Absent, Stateless, Stated };
  struct Case {
    std::string_view name;
    Before before;
    std::optional<OutboundWatchParameters> desired;
    bool present;
  };
  const Case cases[] = {
      {"none on an absent watch", Before::Absent, std::nullopt, false},
      {"some on an absent watch", Before::Absent, params(0, 7), true},
      {"none on a stateless watch", Before::Stateless, std::nullopt, false},
      {"some on a stateless watch", Before::Stateless, params(0, 7), true},
      {"none on a stated watch", Before::Stated, std::nullopt, true},
      {"some on a stated watch", Before::Stated, params(0, 7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.outbound_watches.clear();
    const RecordKey first = record_key(0x03);
    if (c.before != Before::Absent)
      add_watch(first, params(), c.before == Before::Stated ? std::optional(params(0, 1)) : std::nullopt);
    // The same record under another encryption key addresses the same watch.
    manager.set_desired_watch(record_key(0x03, true), c.desired);
    ASSERT_EQ(manager.outbound_watches.size(), c.present ? 1u : 0u);
    if (!c.present) continue;
    const OutboundWatch& w = *manager.watch(opaque(first));
    EXPECT_EQ(w.desired, c.desired);
    EXPECT_EQ(w.record_key, c.before == Before::Absent ? record_key(0x03, true) : first);
    EXPECT_EQ(w.state.has_value(), c.before == Before::Stated);
    if (w.state) EXPECT_EQ(w.state->params(), params(0, 1));
  }
}

TEST_F(WatchFixture, ChangeInspectionsMergeOnlyForWatchesWithAState) {
  const RecordKey stated = record_key(0x04);
  const RecordKey stateless = record_key(0x05);
  add_watch(stated, params(), params());
  add_watch(stateless, params(), std::nullopt);
  manager.enqueue_change_inspect(stated, ValueSubkeyRangeSet::single(2), 50);
  manager.enqueue_change_inspect(stated, ValueSubkeyRangeSet::single(4), 30);
  manager.enqueue_change_inspect(stateless, ValueSubkeyRangeSet::single(1), 10);
  manager.enqueue_change_inspect(record_key(0x06), ValueSubkeyRangeSet::single(1), 10);
  ASSERT_EQ(manager.needs_change_inspection.size(), 1u);
  const OutboundWatchInspection& queued = manager.needs_change_inspection.at(stated);
  EXPECT_EQ(queued.subkeys, ValueSubkeyRangeSet::single(2).union_with(ValueSubkeyRangeSet::single(4)));
  EXPECT_EQ(queued.not_before, 50u);
  manager.enqueue_change_inspect(stated, ValueSubkeyRangeSet::single(2), 80);
  EXPECT_EQ(manager.needs_change_inspection.at(stated).not_before, 80u);
  const auto lines = messages(log::Level::Debug, "stor");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "change inspect: record_key=" + stated.masked_text() + " subkeys=[2..=2] not_before=50");

  // The next reconcile time needs a state, and keeps the derived fields.
  manager.set_next_reconcile_ts(opaque(stateless), 99);
  EXPECT_FALSE(manager.watch(opaque(stateless))->state);
  manager.set_next_reconcile_ts(opaque(stated), 99);
  EXPECT_EQ(manager.watch(opaque(stated))->state->opt_next_reconcile_ts(), 99u);
}

TEST_F(WatchFixture, NodeRefsAreLookedUpAndStatesOfUnknownNodesGo) {
  const RecordKey r = record_key(0x07);
  node(0x30);  // the only node the table knows
  OutboundWatchManager restored(OutboundWatchManagerPersisted{{
      {key(r, 0x30), OutboundWatchPerNodeState{1, SafetySelection::unsafe(), std::nullopt, kNow, 3, std::nullopt}},
      {key(r, 0x31), OutboundWatchPerNodeState{2, SafetySelection::unsafe(), std::nullopt, kNow, 3, std::nullopt}},
      {PerNodeKey{r, NodeId(kCryptoKindLMK0, BareNodeId(testing::own_id_bytes()))},
       OutboundWatchPerNodeState{3, SafetySelection::unsafe(), std::nullopt, kNow, 3, std::nullopt}},
  }});
  restored.outbound_watches.emplace(opaque(r), OutboundWatch{r, OutboundWatchState(params()), params()});
  restored.outbound_watches.at(opaque(r)).state->edit(restored.per_node_states,
                                                      e::ApplyResult{params(), {}, {key(r, 0x31), key(r, 0x30)}});
  restored.node_ref_for(registry, *table.rt);

  ASSERT_EQ(restored.per_node_states.size(), 1u);
  const OutboundWatchPerNodeState& kept = restored.per_node_states.at(key(r, 0x30));
  ASSERT_TRUE(kept.watch_node_ref);
  EXPECT_TRUE(kept.watch_node_ref->same_entry(node(0x30)));
  const OutboundWatchState& state = *restored.watch(opaque(r))->state;
  EXPECT_EQ(state.nodes(), std::vector<PerNodeKey>{key(r, 0x30)});
  EXPECT_EQ(
      messages(log::Level::Debug, "stor"),
      std::vector<std::string>{"Error looking up outbound watch node ref: can't look up own node id in routing table"});

  // The node references and copies share the entry, in the order of nodes.
  const std::vector<NodeRef> refs = state.watch_node_refs(restored.per_node_states);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_TRUE(refs[0].same_entry(node(0x30)));
  const OutboundWatchPerNodeStates copies = restored.copy_per_node_states(state.nodes());
  EXPECT_EQ(copies, restored.per_node_states);
  // What a save writes holds the state without its node reference.
  EXPECT_EQ(restored.persisted().per_node_states.at(key(r, 0x30)).watch_id, 1u);
}

// --- decisions ----------------------------------------------------------------

enum class Decision { None, Dead, Cancel, Renew, Reconcile };

// What the watch task would start: the first test that says yes.
Decision decide(const OutboundWatch& w, const LumerkComponentRegistry& registry, uint64_t consensus, Timestamp cur_ts) {
  if (w.is_dead()) return Decision::Dead;
  if (w.needs_cancel(registry)) return Decision::Cancel;
  if (w.needs_renew(registry, consensus, cur_ts)) return Decision::Renew;
  if (w.needs_reconcile(registry, consensus, cur_ts)) return Decision::Reconcile;
  return Decision::None;
}

TEST_F(WatchFixture, DecisionsFollowDesiredStateNodeCountAndTheRenewWindow) {
  constexpr uint64_t kConsensus = 2;
  // Routes 0x60 and 0x62 are known to the route store, 0x61 is not.
  for (uint8_t fill : {0x60, 0x62})
    table.rt->route_spec_store()->add_remote_route(kNow, route(0x70 + fill),
                                                   {RemoteRouteEntry{route_public(fill), nullptr}});
  struct Case {
    std::string_view name;
    bool desired;
    bool stated;
    int node_count;
    Timestamp node_expiration;
    Timestamp watch_expiration;
    bool params_changed;
    std::optional<Timestamp> next_reconcile;
    bool forced;
    std::vector<uint8_t> routes;  // the nodes' value-changed routes
    Decision decision;
    std::string reason;  // after "OutboundWatch(<key>): "
  };
  const Timestamp far = kNow + 100 * kSec;
  const Timestamp window_end = kNow + OutboundWatch::kRenewWindowUs;
  const std::string changed = "desired params have changed: " + params(0, 5).debug_text() +
                              " != " + params(0, 6).debug_text();
  const Case cases[] = {
      {"neither", false, false, 0, far, 0, false, {}, false, {}, Decision::Dead, ""},
      {"state only",
       false,
       true,
       2,
       far,
       0,
       false,
       {},
       false,
       {},
       Decision::Cancel,
       "needs_cancel because desired is None"},
      {"desired only",
       true,
       false,
       0,
       far,
       0,
       false,
       {},
       false,
       {},
       Decision::Reconcile,
       "needs_reconcile because state is empty"},
      {"settled", true, true, 2, far, 0, false, {}, false, {}, Decision::None, ""},
      {"expiry at cur_ts is outside the window", true, true, 2, kNow, 0, false, {}, false, {}, Decision::None, ""},
      {"expiry at the window's end is inside",
       true,
       true,
       2,
       window_end,
       0,
       false,
       {},
       false,
       {},
       Decision::Renew,
       "needs_renew because per_node_watch wants update"},
      {"the watch ends in the window too",
       true,
       true,
       2,
       window_end - 5,
       window_end,
       false,
       {},
       false,
       {},
       Decision::None,
       ""},
      {"the watch ends after the window",
       true,
       true,
       2,
       window_end,
       window_end + 1,
       false,
       {},
       false,
       {},
       Decision::Renew,
       "needs_renew because per_node_watch wants update"},
      {"params changed on enough nodes",
       true,
       true,
       2,
       far,
       0,
       true,
       {},
       false,
       {},
       Decision::Renew,
       "needs_renew because " + changed},
      {"params changed on too few nodes",
       true,
       true,
       1,
       far,
       0,
       true,
       {},
       false,
       {},
       Decision::Reconcile,
       "needs_reconcile because " + changed},
      {"too few nodes, one nearing its end",
       true,
       true,
       1,
       kNow + 10 * kSec,
       0,
       false,
       {},
       false,
       {},
       Decision::Reconcile,
       "needs_reconcile because per_node_watch wants update"},
      {"too few nodes",
       true,
       true,
       1,
       far,
       0,
       false,
       {},
       false,
       {},
       Decision::Reconcile,
       "needs_reconcile because consensus count is too low 1 < 2"},
      {"too few nodes, backing off", true, true, 1, far, 0, false, kNow + 1, false, {}, Decision::None, ""},
      {"too few nodes, back-off over",
       true,
       true,
       1,
       far,
       0,
       false,
       kNow,
       false,
       {},
       Decision::Reconcile,
       "needs_reconcile because consensus count is too low 1 < 2"},
      {"no nodes never in the window",
       true,
       true,
       0,
       far,
       kNow + 10 * kSec,
       false,
       {},
       false,
       {},
       Decision::Reconcile,
       "needs_reconcile because consensus count is too low 0 < 2"},
      {"forced by an inspection",
       true,
       true,
       2,
       far,
       0,
       false,
       {},
       true,
       {},
       Decision::Reconcile,
       "needs_reconcile because fallback inspection found missed changes"},
      {"known routes", true, true, 2, far, 0, false, {}, false, {0x60, 0x62}, Decision::None, ""},
      {"a dead route among others",
       true,
       true,
       3,
       far,
       0,
       false,
       {},
       false,
       {0x60, 0x61, 0x62},
       Decision::Renew,
       "needs_renew because per_node_watch wants update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.outbound_watches.clear();
    manager.per_node_states.clear();
    capture->clear();
    const RecordKey r = record_key(0x08);
    std::vector<PerNodeKey> nodes;
    for (int i = 0; i < c.node_count; ++i) {
      std::optional<RouteId> vcr;
      if (i < static_cast<int>(c.routes.size())) vcr = route(c.routes[i]);
      nodes.push_back(add_node(r, static_cast<uint8_t>(0x40 + i), c.node_expiration, 3, vcr));
    }
    std::optional<OutboundWatchParameters> desired;
    if (c.desired) desired = params(c.watch_expiration, c.params_changed ? 6 : 5);
    std::optional<OutboundWatchParameters> current;
    if (c.stated) current = params(c.watch_expiration, 5);
    OutboundWatch& w = add_watch(r, desired, current, nodes);
    if (c.next_reconcile) manager.set_next_reconcile_ts(opaque(r), *c.next_reconcile);
    if (c.forced) w.state->edit(manager.per_node_states, e::InspectionReport{5, false, 0, 0, true});

    EXPECT_EQ(decide(w, registry, kConsensus, kNow), c.decision);
    const std::vector<std::string> reasons = messages(log::Level::Debug, "watch");
    const std::string prefix = "OutboundWatch(" + r.masked_text() + "): ";
    if (c.reason.empty()) {
      EXPECT_TRUE(reasons.empty()) << reasons.front();
    } else {
      ASSERT_FALSE(reasons.empty());
      EXPECT_EQ(reasons.back(), prefix + c.reason);
    }
    EXPECT_TRUE(messages(log::Level::Warn, "stor").empty());
  }
  // The dead route is named.
  capture->clear();
  EXPECT_TRUE(manager.watch(opaque(record_key(0x08)))
                  ->wants_per_node_watch_update(registry, *manager.watch(opaque(record_key(0x08)))->state, kNow));
  EXPECT_EQ(messages(log::Level::Debug, "watch"),
            std::vector<std::string>{
                "OutboundWatch(" + record_key(0x08).masked_text() +
                "): wants_per_node_watch_update because route is dead: " + route_public(0x61).to_string()});
}

TEST_F(WatchFixture, ATestAskedOutOfOrderSaysNoAndWarns) {
  const RecordKey r = record_key(0x09);
  const PerNodeKey k = add_node(r, 0x50, kNow + 10 * kSec);
  const OutboundWatch dead{r, std::nullopt, std::nullopt};
  const OutboundWatch cancelling = add_watch(r, std::nullopt, params(), {k});
  const OutboundWatch renewing = add_watch(r, params(), params(), {k});
  struct Case {
    std::string_view name;
    std::function<bool()> ask;
    std::string warning;
  };
  const Case cases[] = {
      {"cancel of a dead watch", [&] { return dead.needs_cancel(registry); }, "Should have checked for is_dead first"},
      {"renew of a dead watch", [&] { return dead.needs_renew(registry, 1, kNow); },
       "Should have checked for is_dead and needs_cancel first"},
      {"renew of a watch to cancel", [&] { return cancelling.needs_renew(registry, 1, kNow); },
       "Should have checked for is_dead and needs_cancel first"},
      {"reconcile of a dead watch", [&] { return dead.needs_reconcile(registry, 1, kNow); },
       "Should have checked for is_dead, needs_cancel, needs_renew first"},
      {"reconcile of a watch to cancel", [&] { return cancelling.needs_reconcile(registry, 1, kNow); },
       "Should have checked for is_dead, needs_cancel, needs_renew first"},
      {"reconcile of a watch to renew", [&] { return renewing.needs_reconcile(registry, 1, kNow); },
       "Should have checked for is_dead, needs_cancel, needs_renew first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    EXPECT_FALSE(c.ask());
    EXPECT_EQ(messages(log::Level::Warn, "stor").back(), c.warning);
  }
}

TEST_F(WatchFixture, AChangedWatcherShowsOnlyItsPublicKeyInTheReason) {
  const KeyPair watcher = make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x0a)),
                                        BareSecretKey(std::vector<uint8_t>(32, 0x0b)));
  const std::string public_text = key_pair_public(watcher).to_string().substr(5);  // without "LMK0:"
  const std::string secret_text = key_pair_secret(watcher).secret_text().substr(5);
  const RecordKey r = record_key(0x0c, true);
  const PerNodeKey k = add_node(r, 0x51, kNow + 100 * kSec);
  OutboundWatchParameters desired = params();
  desired.opt_watcher = watcher;
  const OutboundWatch& w = add_watch(r, desired, params(), {k});
  ASSERT_TRUE(w.needs_renew(registry, 1, kNow));
  const std::vector<std::string> reasons = messages(log::Level::Debug, "watch");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("needs_renew because desired params have changed: "), std::string::npos);
  EXPECT_NE(reasons[0].find(public_text), std::string::npos) << reasons[0];
  EXPECT_EQ(reasons[0].find(secret_text), std::string::npos) << reasons[0];
}

}  // namespace
}  // namespace lumerk::outbound_watch_manager_test
