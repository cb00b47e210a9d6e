// Custom private routes through the API between eight whole cores on the
// simulated network (route_world.h): the owner (the world's receiver) makes
// a route of its own and hands out its blob; the sender imports the blob
// and sends app messages to it through a routing context, and the owner's
// application gets them with the route's id. Around that: the API's
// refusals on one core, the flow's error paths after the allocation (the
// set goes, unreported), the call log of an app message, and the refusals
// of the send (a node id, a released route, a stopped RPC processor, a
// message one byte too long).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/network_manager/network/sim/tests/route_world.h"
#include "lumerk_core/routing_table/route_spec_store/route_tests.h"
#include "lumerk_core/rpc_processor/route_store_rpc/custom_private_route.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::custom_private_route_sim_test {
namespace {

using testing::RouteWorld;
using testing::SimCore;

// The route's owner, the sender to it, and a core that imports it and then
// stops its RPC processor.
constexpr std::size_t kOwner = testing::kRouteReceiver;
constexpr std::size_t kSender = testing::kRouteSender;
constexpr std::size_t kStopped = 3;

class CustomPrivateRoutesOnSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new RouteWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world_ && world_->ready);
    world_->cores.net().set_default_link(LinkParams{});
  }

  static RouteWorld* world_;
};
RouteWorld* CustomPrivateRoutesOnSim::world_ = nullptr;

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string log_key_of(const SimCore& core) { return std::string(core.context().log_key()); }

std::shared_ptr<RouteSpecStore> store_of(const SimCore& core) { return core.routing_table()->route_spec_store(); }

bool has_set(const SimCore& core, const RouteId& id) { return store_of(core)->allocated_route_info(id) != nullptr; }

APIResult<CustomPrivateRoute> create(RouteWorld& w, std::size_t at, PrivateSpec spec) {
  return w.cores.run(w.core(at).api().new_custom_private_route(std::move(spec)));
}

RoutingContext routing_context_of(const SimCore& core) { return core.api().routing_context().value(); }

APIResult<void> send(RouteWorld& w, const RoutingContext& context, Target target, std::vector<uint8_t> message) {
  return w.cores.run(context.app_message(std::move(target), std::move(message)));
}

APIResult<void> send(RouteWorld& w, std::size_t from, Target target, std::vector<uint8_t> message) {
  return send(w, routing_context_of(w.core(from)), std::move(target), std::move(message));
}

// The owner's application got `message` over `route`.
bool owner_got(RouteWorld& w, const RouteId& route, const std::vector<uint8_t>& message) {
  std::lock_guard lock(w.receiver_updates->first);
  return std::any_of(w.receiver_updates->second.begin(), w.receiver_updates->second.end(), [&](const LumerkUpdate& u) {
    const auto* app = std::get_if<ReceivedAppMessage>(&u.payload);
    return app && app->private_route_id == std::optional(route) && app->message == message;
  });
}

bool await_owner_got(RouteWorld& w, const RouteId& route, const std::vector<uint8_t>& message) {
  return w.cores.run_until([&] { return owner_got(w, route, message); }, 10'000, 10);
}

// Whether a dead-route report of the owner named `id`, after the owner's
// store has handed over what it holds.
bool reported_dead(RouteWorld& w, const RouteId& id) {
  store_of(w.core(kOwner))->report_dead_routes();
  std::lock_guard lock(w.receiver_updates->first);
  return std::any_of(w.receiver_updates->second.begin(), w.receiver_updates->second.end(), [&](const LumerkUpdate& u) {
    const auto* dead = std::get_if<DeadRouteReport>(&u.payload);
    return dead && std::find(dead->released_route_ids.begin(), dead->released_route_ids.end(), id) !=
                       dead->released_route_ids.end();
  });
}

// The records of one core's API calls, in order.
std::vector<log::Record> api_records(log::ScopedCapture& capture, const std::string& log_key) {
  std::vector<log::Record> out;
  for (const log::Record& r : capture->records()) {
    const std::string* key = r.field(kLogKeyField);
    if (r.target == "lumerk_api" && key && *key == log_key) out.push_back(r);
  }
  return out;
}

// What the flow's test questions are made to answer.
enum class StatusDouble { Real, NotSent, ProtocolError };

struct SeenTest {
  std::mutex mutex;
  std::optional<RouteId> route;   // the route set under test (the loopback's preferred route)
  std::vector<NodeIdGroup> hops;  // its hops' ids
};

Awaitable<RPCResult<StatusOutcome>> double_status(std::shared_ptr<RPCProcessor> rpc,
                                                  std::shared_ptr<RouteSpecStore> store, StatusDouble mode,
                                                  std::shared_ptr<SeenTest> seen, Destination destination) {
  if (const Destination::PrivateRoute* loopback = destination.as_private_route()) {
    std::lock_guard lock(seen->mutex);
    seen->route = loopback->safety_selection.safety_spec()->preferred_route;
    if (const SharedAllocatedRouteInfo info = seen->route ? store->allocated_route_info(*seen->route) : nullptr)
      for (const NodeRef& hop : info->hop_node_refs) seen->hops.push_back(hop.node_ids());
  }
  if (mode == StatusDouble::NotSent) co_return StatusOutcome{StatusOutcome::NotSent{NetworkResult<void>::timeout()}};
  if (mode == StatusDouble::ProtocolError) co_return err(RPCError::protocol("the test question was refused"));
  auto asking = rpc->rpc_call_status(std::move(destination));
  co_return co_await std::move(asking);
}

// The flow's parts as the API makes them for `core`, with its status
// questions and its export replaceable.
CustomRouteFlowParts flow_parts(const SimCore& core, StatusDouble mode, std::shared_ptr<SeenTest> seen) {
  CustomRouteFlowParts parts;
  parts.allocation.routing_table = core.routing_table();
  parts.allocation.crypto = registry_crypto(core.context());
  parts.allocation.domain = public_internet_route_allocation_domain(*core.routing_table());
  parts.status = [rpc = core.rpc(), store = store_of(core), mode, seen](Destination destination) {
    return double_status(rpc, store, mode, seen, std::move(destination));
  };
  parts.log_key = log_key_of(core);
  return parts;
}

PrivateSpec default_spec() { return PrivateSpec{{kCryptoKindLMK0}, 1, Stability::Reliable, Sequencing::PreferOrdered}; }

TEST_F(CustomPrivateRoutesOnSim, TheApiOperationsCompleteCheckAndRefuseOnOneCore) {
  RouteWorld& w = *world_;
  SimCore& owner = w.core(kOwner);
  const LumerkAPI& api = owner.api();
  const uint64_t default_hops = owner.api().config().value()->network.rpc.default_route_hop_count;

  {
    SCOPED_TRACE("no kinds and hop count 0: one LMK0 route of the default hop count, published, not automatic");
    const APIResult<CustomPrivateRoute> made =
        create(w, kOwner, PrivateSpec{{}, 0, Stability::Reliable, Sequencing::PreferOrdered});
    ASSERT_TRUE(made) << made.error().to_string();
    const SharedAllocatedRouteInfo info = store_of(owner)->allocated_route_info(made->route_id);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->public_keys.size(), 1u);
    EXPECT_EQ(info->public_keys[0].kind(), kCryptoKindLMK0);
    EXPECT_EQ(made->route_id.kind(), kCryptoKindLMK0);
    EXPECT_EQ(info->hop_node_refs.size(), default_hops);
    EXPECT_TRUE(info->published.load());
    EXPECT_FALSE(info->automatic);
    ASSERT_FALSE(made->blob.empty());
    EXPECT_EQ(made->blob[0], 1);
  }
  {
    SCOPED_TRACE("an unsupported kind is refused before anything is allocated");
    const std::vector<RouteId> before =
        store_of(owner)->with_cache([](const auto& c) { return c.allocated_route_ids(); });
    const APIResult<CustomPrivateRoute> made = create(
        w, kOwner,
        PrivateSpec{
            {kCryptoKindLMK0, CryptoKind::from_chars("LMK9")}, 1, Stability::Reliable, Sequencing::PreferOrdered});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), LumerkAPIError::generic("invalid crypto kind"));
    EXPECT_EQ(store_of(owner)->with_cache([](const auto& c) { return c.allocated_route_ids(); }), before);
  }

  const RouteId unknown(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 0x5a)));
  {
    SCOPED_TRACE("releasing an unknown well-formed id: InvalidArgument for key, logged at ERROR");
    log::ScopedCapture capture;
    const APIResult<void> released = api.release_private_route(unknown);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), LumerkAPIError::invalid_argument("release_private_route", "key", unknown.to_string()));
    bool logged = false;
    for (const log::Record& r : api_records(capture, log_key_of(owner)))
      logged = logged || (r.level == log::Level::Error && r.message == "error = " + released.error().to_string());
    EXPECT_TRUE(logged);
  }
  struct IdCase {
    const char* name;
    RouteId id;
    const char* context;
  };
  const IdCase bad_ids[] = {
      {"another kind", RouteId(CryptoKind::from_chars("LMK9"), BareRouteId(std::vector<uint8_t>(32, 1))),
       "unsupported crypto kind"},
      {"a short id", RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(31, 1))), "invalid route id length"},
  };
  for (const IdCase& c : bad_ids) {
    SCOPED_TRACE(c.name);
    const APIResult<void> released = api.release_private_route(c.id);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), LumerkAPIError::invalid_argument(c.context, "route_id", c.id.to_string()));
    const APIResult<void> checked = api.validate_target(Target{c.id});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), released.error());
  }
  {
    SCOPED_TRACE("blobs refused before the store");
    const APIResult<RouteId> empty = api.import_remote_private_route({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().context(), "not deserializing empty private route blob");
    EXPECT_EQ(empty.error().argument(), "blob");
    const APIResult<RouteId> four = api.import_remote_private_route({4, 0, 0, 0});
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().context(), "too many crypto kinds to decode blob");
    EXPECT_EQ(four.error().argument(), "blob[0]");
  }
  {
    SCOPED_TRACE("well-formed ids of an unknown route and node are valid targets");
    EXPECT_TRUE(api.validate_target(Target{unknown}));
    EXPECT_TRUE(api.validate_target(Target{NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 0x6b)))}));
    const APIResult<void> short_node =
        api.validate_target(Target{NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(30, 0x6b)))});
    ASSERT_FALSE(short_node);
    EXPECT_EQ(short_node.error().context(), "invalid node id length");
    EXPECT_EQ(short_node.error().argument(), "node_id");
  }
}

// Every way the flow fails after its allocation takes the new set out of
// the store and keeps it out of the dead-route report: the application
// never got its id. A later release of the id is refused as unknown.
TEST_F(CustomPrivateRoutesOnSim, AFlowThatFailsAfterItsAllocationLeavesNoSetAndNoDeadReport) {
  RouteWorld& w = *world_;
  SimCore& owner = w.core(kOwner);
  struct Case {
    const char* name;
    StatusDouble status;
    bool export_fails;
    LumerkAPIError expected;
    // The set's hops are remembered as failed (route allocation ranks them
    // last for a while).
    bool hops_failed;
  };
  const Case cases[] = {
      {"the loopback is not sent: the test fails", StatusDouble::NotSent, false,
       LumerkAPIError::try_again("allocated route failed to test"), true},
      {"a test question's RPC error", StatusDouble::ProtocolError, false,
       LumerkAPIError::no_connection("the test question was refused"), false},
      {"the export fails", StatusDouble::Real, true, LumerkAPIError::internal("too many crypto kinds to encode blob"),
       false},
  };
  const auto failed_hops = [&] {
    return store_of(owner)->with_cache([](const RouteSpecStoreCache& cache) { return cache.hop_failures().size(); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<SeenTest>();
    CustomRouteFlowParts parts = flow_parts(owner, c.status, seen);
    bool exported = false;
    if (c.export_fails)
      parts.export_blob = [&exported](const std::vector<SharedPrivateRoute>&) -> APIResult<std::vector<uint8_t>> {
        exported = true;
        return err(LumerkAPIError::internal("too many crypto kinds to encode blob"));
      };
    const std::size_t failed_before = failed_hops();
    const APIResult<CustomPrivateRoute> made = w.cores.run(new_custom_private_route_flow(
        store_of(owner), std::move(parts), default_spec(), DurationRecorder("LumerkAPI::new_custom_private_route")));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.expected) << made.error().to_string();
    EXPECT_EQ(exported, c.export_fails);
    std::optional<RouteId> tested;
    std::vector<NodeIdGroup> hops;
    {
      std::lock_guard lock(seen->mutex);
      tested = seen->route;
      hops = seen->hops;
    }
    ASSERT_TRUE(tested) << "no loopback was asked";
    ASSERT_FALSE(hops.empty());
    if (c.hops_failed) {
      const Timestamp now = raw_timestamp();
      store_of(owner)->with_cache([&](const RouteSpecStoreCache& cache) {
        for (const NodeIdGroup& hop : hops) EXPECT_TRUE(cache.hop_failures().failed_recently(hop, now));
      });
    } else {
      EXPECT_EQ(failed_hops(), failed_before);
    }
    EXPECT_FALSE(has_set(owner, *tested));
    EXPECT_FALSE(reported_dead(w, *tested));
    const APIResult<void> released = owner.api().release_private_route(*tested);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().context(), "release_private_route");
    EXPECT_EQ(released.error().argument(), "key");
  }
}

TEST_F(CustomPrivateRoutesOnSim, AppMessagesReachTheOwnerOverItsRouteWithItsId) {
  RouteWorld& w = *world_;
  SimCore& owner = w.core(kOwner);
  SimCore& sender = w.core(kSender);
  const APIResult<CustomPrivateRoute> made = create(w, kOwner, default_spec());
  ASSERT_TRUE(made) << made.error().to_string();
  const RouteId owner_id = made->route_id;

  const APIResult<RouteId> imported = sender.api().import_remote_private_route(made->blob);
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(*imported, owner_id);
  const Target target{*imported};

  {
    SCOPED_TRACE("one message, and its call log");
    const std::string text = "a custom route's first message";
    const RoutingContext context = routing_context_of(sender);
    log::ScopedCapture capture;
    const APIResult<void> sent = send(w, context, target, bytes_of(text));
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_TRUE(await_owner_got(w, owner_id, bytes_of(text)));

    // Five events in order, all at DEBUG but the length at TRACE.
    const std::vector<log::Record> calls = api_records(capture, log_key_of(sender));
    std::string listed;
    for (const log::Record& r : calls) listed += "\n  " + std::string(log::level_name(r.level)) + " " + r.message;
    ASSERT_EQ(calls.size(), 5u) << listed;
    EXPECT_EQ(calls[0].level, log::Level::Debug);
    EXPECT_TRUE(calls[0].message.starts_with("RoutingContext::app_message[start=")) << calls[0].message;
    EXPECT_NE(calls[0].message.find("](self: RoutingContext { ptr: "), std::string::npos) << calls[0].message;
    EXPECT_TRUE(calls[0].message.ends_with(", target: " + target.debug_text() +
                                           ", message_len: " + std::to_string(text.size()) + ")"))
        << calls[0].message;
    EXPECT_EQ(calls[1].level, log::Level::Trace);
    EXPECT_EQ(calls[1].message, "message: " + std::to_string(text.size()) + " bytes");
    EXPECT_TRUE(calls[2].message.starts_with("RoutingContext::get_destination[start=")) << calls[2].message;
    EXPECT_EQ(calls[2].message.find(" dur="), std::string::npos);
    EXPECT_TRUE(calls[3].message.starts_with("RoutingContext::get_destination[start=")) << calls[3].message;
    EXPECT_NE(calls[3].message.find(" dur="), std::string::npos);
    EXPECT_NE(calls[3].message.find("](ret: Ok(PrivateRoute"), std::string::npos) << calls[3].message;
    EXPECT_TRUE(calls[4].message.starts_with("RoutingContext::app_message[start=")) << calls[4].message;
    EXPECT_TRUE(calls[4].message.ends_with("](ret: Ok(()))")) << calls[4].message;
    for (std::size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(calls[i].level, log::Level::Debug) << i;
    // No event of any core carries the message.
    for (const log::Record& r : capture->records()) {
      EXPECT_EQ(r.message.find(text), std::string::npos) << r.target << ": " << r.message;
      EXPECT_EQ(r.message.find("DurationRecorder dropped"), std::string::npos) << r.message;
    }
  }
  {
    SCOPED_TRACE("32768 bytes go, 32769 are refused once the route is resolved");
    std::vector<uint8_t> largest(32768);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7);
    const APIResult<void> sent = send(w, kSender, target, largest);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_TRUE(await_owner_got(w, owner_id, largest));

    const RoutingContext context = routing_context_of(sender);
    log::ScopedCapture capture;
    largest.push_back(1);
    const APIResult<void> too_long = send(w, context, target, largest);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), LumerkAPIError::internal("AppMessage message too long to set"));
    const std::vector<log::Record> calls = api_records(capture, log_key_of(sender));
    ASSERT_GE(calls.size(), 5u);
    EXPECT_NE(calls[3].message.find("](ret: Ok(PrivateRoute"), std::string::npos) << "resolved first";
  }
  {
    SCOPED_TRACE("a node id target is refused with no log event");
    const RoutingContext context = routing_context_of(sender);
    log::ScopedCapture capture;
    const APIResult<void> to_node = send(w, context, Target{owner.node_id()}, bytes_of("to a node"));
    ASSERT_FALSE(to_node);
    EXPECT_EQ(to_node.error(), LumerkAPIError::invalid_target("Only PrivateRoute targets are allowed"));
    EXPECT_TRUE(api_records(capture, log_key_of(sender)).empty());
  }
  {
    SCOPED_TRACE("after the sender's release: NoConnection, the error event at WARN");
    ASSERT_TRUE(sender.api().release_private_route(*imported));
    const RoutingContext context = routing_context_of(sender);
    log::ScopedCapture capture;
    const APIResult<void> gone = send(w, context, target, bytes_of("after release"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), LumerkAPIError::no_connection("could not get remote private route"));
    std::size_t warned = 0;
    for (const log::Record& r : api_records(capture, log_key_of(sender)))
      warned += r.level == log::Level::Warn && r.message == "error = No connection: could not get remote private route";
    EXPECT_EQ(warned, 2u) << "the resolution's and the send's";
    // The owner's route itself is still there and published.
    EXPECT_TRUE(has_set(owner, owner_id));
  }
}

// A custom route whose hop is cut fails its next test, is released and is
// named in the owner's dead-route report; a new route made afterwards
// carries the sender's messages again. The route management of the public
// internet would start the test and the report; here the test drives both.
TEST_F(CustomPrivateRoutesOnSim, ARouteWhoseHopIsCutDiesIsReportedAndANewOneCarriesTheMessages) {
  RouteWorld& w = *world_;
  SimCore& owner = w.core(kOwner);
  SimCore& sender = w.core(kSender);
  const APIResult<CustomPrivateRoute> first = create(w, kOwner, default_spec());
  ASSERT_TRUE(first) << first.error().to_string();
  const APIResult<RouteId> first_import = sender.api().import_remote_private_route(first->blob);
  ASSERT_TRUE(first_import);
  ASSERT_TRUE(send(w, kSender, Target{*first_import}, bytes_of("over the first route")));
  ASSERT_TRUE(await_owner_got(w, first->route_id, bytes_of("over the first route")));

  const SharedAllocatedRouteInfo info = store_of(owner)->allocated_route_info(first->route_id);
  ASSERT_NE(info, nullptr);
  const std::size_t hop = w.index_of(info->hop_node_refs.front().best_node_id());
  ASSERT_LT(hop, testing::kRouteCores);
  const NodeIndex owner_host = owner.host();
  const NodeIndex hop_host = w.core(hop).host();
  w.cores.net().cut(owner_host, hop_host);
  w.cores.net().cut(hop_host, owner_host);
  w.cores.run(owner.routing_table()->build_route_tests({first->route_id}, raw_timestamp(), kOwnRouteTestPriority));
  EXPECT_TRUE(w.cores.run_until([&] { return !has_set(owner, first->route_id); }, 60'000, 100))
      << "the route with the cut hop is still there";
  EXPECT_TRUE(reported_dead(w, first->route_id));
  w.cores.net().restore(owner_host, hop_host);
  w.cores.net().restore(hop_host, owner_host);

  // The new route may take a moment while the hop's entry recovers.
  APIResult<CustomPrivateRoute> second = create(w, kOwner, default_spec());
  for (int tries = 1; !second && second.error().variant() == LumerkAPIError::Variant::TryAgain && tries < 5; ++tries) {
    w.cores.run_for(5'000);
    second = create(w, kOwner, default_spec());
  }
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(second->route_id, first->route_id);
  const APIResult<RouteId> second_import = sender.api().import_remote_private_route(second->blob);
  ASSERT_TRUE(second_import);
  ASSERT_TRUE(send(w, kSender, Target{*second_import}, bytes_of("over the second route")));
  EXPECT_TRUE(await_owner_got(w, second->route_id, bytes_of("over the second route")));
}

// Last: it restarts the owner. Its route store comes back from its table
// store with the custom route under the same id, and the sender's messages
// over the route it imported before still reach the owner's application.
// Then a third core that imported the route stops its RPC processor, and
// its send is refused once the route is resolved.
TEST_F(CustomPrivateRoutesOnSim, TheOwnersRestartKeepsItsCustomRouteAndItsMessagesArrive) {
  RouteWorld& w = *world_;
  const APIResult<CustomPrivateRoute> made = create(w, kOwner, default_spec());
  ASSERT_TRUE(made) << made.error().to_string();
  const RouteId owner_id = made->route_id;
  const APIResult<RouteId> imported = w.core(kSender).api().import_remote_private_route(made->blob);
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_TRUE(send(w, kSender, Target{*imported}, bytes_of("before the restart")));
  ASSERT_TRUE(await_owner_got(w, owner_id, bytes_of("before the restart")));
  const std::vector<std::vector<NodeId>> hops_before =
      store_of(w.core(kOwner))->allocated_route_info(owner_id)->hop_node_ids;

  SimCore* owner = w.cores.restart(kOwner);
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(w.cores.attach(*owner));
  ASSERT_TRUE(w.cores.run_until([&] { return owner->published_peer_info() != nullptr; }, 60'000, 500));
  const SharedAllocatedRouteInfo reloaded = store_of(*owner)->allocated_route_info(owner_id);
  ASSERT_NE(reloaded, nullptr) << "the custom route did not come back";
  EXPECT_FALSE(reloaded->automatic);
  EXPECT_EQ(reloaded->hop_node_ids, hops_before);

  const APIResult<void> sent = send(w, kSender, Target{*imported}, bytes_of("after the restart"));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(await_owner_got(w, owner_id, bytes_of("after the restart")));
  {
    // Last of all: the stopped core is not brought back.
    SCOPED_TRACE("a stopped RPC processor: TryAgain once the route is resolved");
    SimCore& stopped = w.core(kStopped);
    ASSERT_TRUE(stopped.api().import_remote_private_route(made->blob));
    ASSERT_TRUE(w.cores.detach(stopped));
    const APIResult<void> refused = send(w, kStopped, Target{*imported}, bytes_of("while stopped"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LumerkAPIError::try_again("not started up: Not started"));
  }
}

}  // namespace
}  // namespace lumerk::sim::custom_private_route_sim_test
