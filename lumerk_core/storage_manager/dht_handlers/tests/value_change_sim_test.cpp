// Value changes on the cores of the DHT scenario (12 cores, lossy links
// of 10 to 60 ms, one hostile core): watches placed on a core that holds a
// record with WatchValue questions signed by watcher keys, a SetValue from
// another core, and the value-change task of the holder, which tells each
// watcher once, over the real node search and RPC send path; a count-1
// watch gets its last notification and is gone; a write the holder refuses
// tells nobody; a watch placed over the watcher's private route is told
// through that route; a watch naming the holder itself fails to resolve.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/route_allocation_support.h"
#include "lumerk_core/network_manager/network/sim/tests/value_changed_recording.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tasks/send_value_changes.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/storage_manager/value_change_send.h"

namespace lumerk::sim::value_change_sim_test {
namespace {

using namespace testing;
using testing::outcome;

class ValueChangeOnSim : public DhtScenarioSuite<ValueChangeOnSim> {
 public:
  static DhtScenarioOptions scenario_options() { return lossy_hostile_scenario(141, 0.03); }

 protected:
  SimCore& holder() { return s().core(3); }
  SimCore& writer() { return s().core(2); }
  std::shared_ptr<StorageManager> sm(const SimCore& core) { return registry_component<StorageManager>(core.context()); }
  RemoteRecordStore remote_store() { return sm(holder())->remote_record_store().value(); }

  // The holder answers every DHT question as one of the closest nodes; the
  // watchers hand what they receive to a recording.
  void SetUp() override {
    s().front(3).set_dht(std::make_shared<DhtOperationHandlers>(holder().context().downgrade(), [] { return 100u; }));
    for (std::size_t i : {0u, 1u}) {
      recordings_.push_back(std::make_shared<ValueChangedRecording>());
      s().front(i).set_dht(recording_dht_handlers(s().core(i), recordings_.back()));
    }
  }
  // The holder's DHT side is up (the scenario's cores may report their
  // domain otherwise in between).
  void set_online() {
    sm(holder())->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, true, true});
  }
  void TearDown() override {
    for (std::size_t i : {0u, 1u, 3u}) s().front(i).set_dht(nullptr);
  }

  // A watch placed by core `from` on the holder, signed by `watcher`.
  uint64_t watch(std::size_t from, const OpaqueRecordKey& key, uint32_t count, const KeyPair& watcher) {
    auto placed = s().cores().run(s().core(from).rpc()->rpc_call_watch_value(
        to(s().core(from), holder()), key, range(0, 3), 0, count, std::nullopt, watcher));
    EXPECT_EQ(outcome(placed), "Value");
    if (!placed || !placed->is_value()) return 0;
    EXPECT_TRUE(placed->value().answer.accepted);
    return placed->value().answer.watch_id;
  }
  std::string set_value(SimCore& from, const DhtTestRecord& record, uint32_t subkey, const SignedValueData& value) {
    auto set = s().cores().run(
        from.rpc()->rpc_call_set_value(to(from, holder()), record.key, subkey, value,
                                       std::make_shared<const SignedValueDescriptor>(record.descriptor), true));
    if (!set) return set.error().to_string();
    if (!set->is_value()) return set->to_string();
    return set->value().answer.accepted ? "accepted" : "refused";
  }
  // One run of the holder's task, then time for the statements to land.
  void run_task() {
    set_online();
    auto ran = s().cores().run(send_value_changes_task_routine(*sm(holder()), {}, 0, 0));
    EXPECT_TRUE(ran);
    s().cores().run_for(3'000);
  }

  std::vector<std::shared_ptr<ValueChangedRecording>> recordings_;
};

TEST_F(ValueChangeOnSim, EachWatcherIsToldOnceWithTheValue) {
  const DhtTestRecord record = s().make_record(holder(), 4);
  ASSERT_TRUE(s().store_record(holder(), record, {}));
  const KeyPair watcher_a = s().crypto_system(s().core(0))->generate_keypair();
  const KeyPair watcher_b = s().crypto_system(s().core(1))->generate_keypair();
  const uint64_t id_a = watch(0, record.key, 3, watcher_a);
  const uint64_t id_b = watch(1, record.key, 1, watcher_b);
  ASSERT_NE(id_a, 0u);
  ASSERT_NE(id_b, 0u);

  const SignedValueData value = s().make_value(writer(), record, 1, 1, {'c', '1'});
  ASSERT_EQ(set_value(writer(), record, 1, value), "accepted");
  run_task();

  const std::vector<HandedValueChange> at_a = recordings_[0]->taken();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].key, record.key);
  EXPECT_EQ(at_a[0].subkeys, range(1, 1));
  EXPECT_EQ(at_a[0].count, 2u);
  EXPECT_EQ(at_a[0].watch_id, id_a);
  EXPECT_EQ(at_a[0].value, std::optional<SignedValueData>(value));
  EXPECT_EQ(at_a[0].from, holder().node_id());

  // The count-1 watch had its last notification and is gone.
  const std::vector<HandedValueChange> at_b = recordings_[1]->taken();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].count, 0u);
  EXPECT_EQ(at_b[0].watch_id, id_b);
  EXPECT_EQ(at_b[0].value, std::optional<SignedValueData>(value));
  EXPECT_FALSE(*remote_store().has_inbound_watch_id(id_b));
  EXPECT_TRUE(*remote_store().has_inbound_watch_id(id_a));

  // Nothing more to tell.
  run_task();
  EXPECT_EQ(recordings_[0]->taken().size(), 1u);
  EXPECT_EQ(recordings_[1]->taken().size(), 1u);

  // Writes the holder refuses mark nothing: from the hostile core, a
  // forged signature, and a value larger than the record lets a subkey
  // hold (1024 subkeys share its bytes).
  const DhtTestRecord small = s().make_record(holder(), 1024);
  ASSERT_TRUE(s().store_record(holder(), small, {}));
  ASSERT_NE(watch(0, small.key, 5, watcher_a), 0u);
  EXPECT_NE(set_value(s().hostile(), small, 0,
                      DhtScenario::forged_signature(s().make_value(s().hostile(), small, 0, 2, {'h'}))),
            "accepted");
  EXPECT_NE(
      set_value(s().hostile(), small, 0, s().make_value(s().hostile(), small, 0, 3, std::vector<uint8_t>(2048, 'o'))),
      "accepted");
  run_task();
  EXPECT_EQ(recordings_[0]->taken().size(), 1u);
}

// A watch placed over a safety route whose reply route is the watcher's
// own private route: the holder imports the route and keeps it as the
// watch's target, so the value change can reach the watcher only through
// it; the watcher's handler takes it as from the holder (the id of the key
// the holder sent it under). Route hops prefer streams, which the lossy
// links do not drop.
TEST_F(ValueChangeOnSim, AWatchOverAPrivateRouteIsToldThroughIt) {
  SimCore& watching = s().core(0);
  const DhtTestRecord record = s().make_record(holder(), 4);
  ASSERT_TRUE(s().store_record(holder(), record, {}));
  constexpr uint64_t kHops = 2;
  ASSERT_TRUE(make_route_peers_live(s().cores(), watching, kHops + 1));
  const std::shared_ptr<RpcRouteStore> routes = watching.context().component_directory()->lookup<RpcRouteStore>();
  ASSERT_TRUE(routes);
  SafetySpec spec{std::nullopt, kHops, Stability::Reliable, Sequencing::PreferOrdered};
  const APIResult<RouteForSafetySpec> route = s().cores().run(
      routes->get_route_for_safety_spec(kCryptoKindLMK0, spec, DirectionSet{Direction::Inbound, Direction::Outbound},
                                        std::vector<NodeId>{holder().node_id()}, true));
  ASSERT_TRUE(route) << route.error().to_string();
  spec.preferred_route = route->route_id;
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
  const Destination over_route = Destination::direct(
      FilteredNodeRef(node_ref(watching, holder()), filter, Sequencing::PreferOrdered), SafetySelection::safe(spec));
  const KeyPair watcher = s().crypto_system(watching)->generate_keypair();
  auto placed = s().cores().run(
      watching.rpc()->rpc_call_watch_value(over_route, record.key, range(0, 3), 0, 3, std::nullopt, watcher));
  ASSERT_EQ(outcome(placed), "Value");
  ASSERT_TRUE(placed->value().answer.accepted);
  const uint64_t id = placed->value().answer.watch_id;
  ASSERT_NE(id, 0u);
  const std::optional<Target> target =
      remote_store().with_inner([&](const RecordStoreInner<RemoteRecordDetail>& in) -> std::optional<Target> {
        const InboundWatchList* list = in.inbound_watches.record_watches_get(record.key);
        if (!list) return std::nullopt;
        for (const InboundWatch& watch : list->watches)
          if (watch.id == id) return watch.params.target;
        return std::nullopt;
      });
  ASSERT_TRUE(target);
  ASSERT_TRUE(std::holds_alternative<RouteId>(target->value)) << target->debug_text();

  const SignedValueData value = s().make_value(writer(), record, 2, 1, {'r', '2'});
  auto set = s().cores().run(
      writer().rpc()->rpc_call_set_value(ordered_to(writer(), holder()), record.key, 2, value,
                                         std::make_shared<const SignedValueDescriptor>(record.descriptor), true));
  ASSERT_EQ(outcome(set), "Value");
  ASSERT_TRUE(set->value().answer.accepted);
  run_value_change_pass(s(), holder());
  ASSERT_TRUE(s().cores().run_until([&] { return recordings_[0]->size() >= 1; }, 30'000));
  const std::vector<HandedValueChange> told = recordings_[0]->taken();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].watch_id, id);
  EXPECT_EQ(told[0].key, record.key);
  EXPECT_EQ(told[0].subkeys, range(2, 2));
  EXPECT_EQ(told[0].count, 2u);
  EXPECT_EQ(told[0].value, std::optional<SignedValueData>(value));
  EXPECT_EQ(told[0].from, holder().node_id());
}

// A watch whose target is the holder's own node id: the node search
// refuses it, the send logs that and sends nothing.
TEST_F(ValueChangeOnSim, OwnNodeIdIsNotLookedUp) {
  const DhtTestRecord record = s().make_record(holder(), 4);
  ASSERT_TRUE(s().store_record(holder(), record, {}));
  set_online();
  log::ScopedCapture capture;
  log::set_max_level(log::Level::Debug);
  ValueChangedInfo info{Target{holder().node_id()}, record.key, range(1, 1), 0, 9, nullptr};
  s().cores().run(sm(holder())->send_value_change(std::move(info)));
  std::vector<std::string> failures;
  for (const log::Record& r : capture->matching(log::Level::Debug, "stor"))
    if (r.message.starts_with("Failed to send value change: ")) failures.push_back(r.message);
  EXPECT_EQ(failures, std::vector<std::string>{
                          "Failed to send value change: Internal: can't look up own node id in routing table"});
}

}  // namespace
}  // namespace lumerk::sim::value_change_sim_test
