// Start-up and shut-down of real cores (protected store in its fallback
// file, crypto) in temporary folders, each network on a host of its own on
// the simulated network, and of cores of stand-in components for the
// roll-back orders and the API object's life.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/component/tests/stub_components.h"
#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_core/logging/api_tracing_layer.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network/sim/sim_network.h"
#include "lumerk_core/network_manager/network/sim/sim_platform_network.h"
#include "lumerk_core/network_manager/network/state/domain_edit_requests.h"
#include "lumerk_core/network_manager/send_data/signal_rpc.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"
#include "lumerk_tools/testing/test_support.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk::startup_test {
namespace {

using testing::CallLog;
using testing::concat;
using testing::phase_calls;
using testing::StubBehaviour;

Awaitable<void> sent(UnboundedSender<Timestamp> tx, Timestamp ts) {
  tx.send(ts);
  co_return;
}

UpdateCallback ignore_updates() {
  return std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {});
}

struct CoreFixture : ::testing::Test {
  Runtime rt{2};
  // Each start's network is on a public host of its own here: nothing is
  // bound on the machine and nothing leaves it.
  std::shared_ptr<sim::SimNetwork> sim = sim::SimNetwork::create(rt.executor(), 11);
  testing::TempDir dir;
  log::ScopedCapture capture;

  // No bootstrap names: an attach asks no resolver.
  LumerkConfig config(std::string namespace_ = "") const {
    LumerkConfig c = LumerkConfig::new_with_directories("lumerk_test", "org", "", dir.path(), dir.path());
    c.namespace_ = std::move(namespace_);
    c.protected_store.always_use_insecure_storage = true;
    c.protected_store.allow_insecure_fallback = true;
    c.network.routing_table.bootstrap.clear();
    return c;
  }
  APIResult<LumerkAPI> start(LumerkConfig c, CoreStartupOptions options = {}) {
    options.make_platform_network = [router = sim, host = sim->add_public_host()](RegistryHandle transports,
                                                                                  PlatformNetworkRegistry r) {
      return std::make_shared<sim::SimPlatformNetwork>(router, host, std::move(transports), std::move(r));
    };
    return rt.block_on(api_startup_with_components(ignore_updates(), std::move(c), core_components_with(options)));
  }
  APIResult<LumerkAPI> start_stubs(LumerkConfig c, StubBehaviour b) {
    auto register_stubs = [b](const LumerkComponentRegistry& r) { testing::register_stubs(r, b); };
    return rt.block_on(api_startup_with_components(ignore_updates(), std::move(c), register_stubs));
  }
  void shutdown(LumerkAPI api) { rt.block_on(std::move(api).shutdown()); }
  std::size_t lines(std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.message == message;
    return n;
  }
};

using CoreStartup = CoreFixture;

TEST_F(CoreStartup, OneCorePerProgramAndNamespace) {
  auto first = start(config());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->log_key(), "lumerk_test");
  EXPECT_EQ(start(config()).error(), LumerkAPIError::already_initialized());

  auto other = start(config("other"));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(other->log_key(), "lumerk_test|other");
  EXPECT_TRUE(ApiTracingLayer::has_callback("lumerk_test|other"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "protected_store" / "insecure_keyring_other"));

  {
    // The real components are registered in order and reachable.
    const auto context = first->core_context().value();
    const auto components = context.components_in_init_order();
    ASSERT_EQ(components.size(), 8u);
    EXPECT_EQ(components[0]->name(), "ProtectedStore");
    EXPECT_EQ(components[1]->name(), "Crypto");
    EXPECT_EQ(components[2]->name(), "TableStore");
    EXPECT_EQ(components[3]->name(), "RoutingTable");
    EXPECT_EQ(components[4]->name(), "StorageManager");
    EXPECT_EQ(components[5]->name(), "NetworkManager");
    EXPECT_EQ(components[6]->name(), "RPCProcessor");
    EXPECT_EQ(components[7]->name(), "AttachmentManager");
    // The storage manager has started with both record stores.
    EXPECT_NE(components[4]->debug_text().find("local_record_store: Some(RecordStore(local)), "
                                               "remote_record_store: Some(RecordStore(remote))"),
              std::string::npos)
        << components[4]->debug_text();
    // The network's neighbour is the registered processor, which is started
    // only on attach.
    EXPECT_EQ(registry_rpc_processor(context)->name(), "RPCProcessor");
    EXPECT_EQ(core_rpc_processor(context), registry_rpc_processor(context));
    auto envelope = EnvelopeENV0::create(*registry_crypto(context), kCryptoKindLMK0, 1,
                                         Nonce(std::vector<uint8_t>(24, 1)),
                                         NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 1))),
                                         NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 2))));
    ASSERT_TRUE(envelope) << envelope.error().to_string();
    FilteredNetworkNodeRef sender;
    sender.routing_domain = RoutingDomain::PublicInternet;
    EXPECT_EQ(registry_rpc_processor(context)->enqueue_direct_message(
                  DirectMessage{*envelope, sender, Flow{}, RoutingDomain::PublicInternet, {}}),
              err(std::string("not started up")));
    // The routing table runs with the routing domains' controllers, which
    // answer it our own current peer info in each domain for resolution.
    const std::shared_ptr<RoutingTable> table = registry_routing_table(context);
    EXPECT_EQ(table->routing_domain_controller_count(), 2u);
    for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
      const SharedPeerInfo current = table->get_current_peer_info(d);
      ASSERT_NE(current, nullptr) << to_string(d);
      EXPECT_EQ(current->routing_domain(), d);
    }
    // Every neighbour the network libraries ask is there, and the network
    // starts (on its simulated host) and stops.
    const ComponentDirectoryHandle& directory = context.component_directory();
    EXPECT_NE(directory->lookup<PlatformRoutingDomains>(), nullptr);
    EXPECT_NE(directory->lookup<PlatformRoutingTable>(), nullptr);
    EXPECT_NE(directory->lookup<ConfirmationRoutingDomains>(), nullptr);
    EXPECT_NE(directory->lookup<AddressDetectionPeers>(), nullptr);
    EXPECT_NE(directory->lookup<NetworkStateRoutingTable>(), nullptr);
    EXPECT_NE(directory->lookup<DiscoveryRpc>(), nullptr);
    auto nm = registry_network_manager(context);
    EXPECT_FALSE(nm->network_key().has_value());
    auto started = rt.block_on(nm->startup());
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(nm->opt_net());
    EXPECT_NE(std::dynamic_pointer_cast<sim::SimPlatformNetwork>(nm->net()), nullptr);
    rt.block_on(nm->shutdown());
    EXPECT_FALSE(nm->opt_net());
    auto store = registry_protected_store(context);
    auto saved = rt.block_on(store->save_user_secret("_test_key", {1, 2, 3}));
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(first->crypto().value(), registry_crypto(context));
  }

  shutdown(std::move(*other));
  shutdown(std::move(*first));
  EXPECT_FALSE(is_core_started("lumerk_test", ""));
  EXPECT_FALSE(is_core_started("lumerk_test", "other"));
  EXPECT_FALSE(ApiTracingLayer::callbacks_present());
}

TEST_F(CoreStartup, TheStorageManagerFollowsPublicInternetReadinessUntilShutDown) {
  auto api = start(config());
  ASSERT_TRUE(api) << api.error().to_string();
  std::shared_ptr<LumerkComponent> sm;
  {
    const auto context = api->core_context().value();
    sm = context.components_in_init_order()[4];
    ASSERT_EQ(sm->name(), "StorageManager");
    EXPECT_NE(sm->debug_text().find("is_online: false"), std::string::npos);
    ASSERT_TRUE(context.event_bus().post(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, true, true}));
  }
  auto shows = [&](std::string_view part) { return sm->debug_text().find(part) != std::string::npos; };
  for (int i = 0; i < 500 && !shows("is_online: true"); ++i) rt.block_on(sleep(10));
  EXPECT_TRUE(shows("is_online: true")) << sm->debug_text();
  shutdown(std::move(*api));
  // Unsubscribed, and the stores released.
  EXPECT_TRUE(shows("local_record_store: None, remote_record_store: None")) << sm->debug_text();
  EXPECT_TRUE(shows("routing_domain_ready_subscription: None")) << sm->debug_text();
}

TEST_F(CoreStartup, ShutDownCoreIsFreedAndItsKeyStartsAgain) {
  auto api = start(config());
  ASSERT_TRUE(api) << api.error().to_string();
  const LumerkAPI copy = *api;
  const WeakLumerkComponentRegistry weak = copy.core_context().value().downgrade();
  std::weak_ptr<Crypto> crypto = copy.crypto().value();
  std::weak_ptr<ProtectedStore> store = registry_protected_store(copy.core_context().value());

  shutdown(std::move(*api));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(crypto.expired());
  EXPECT_TRUE(store.expired());
  EXPECT_EQ(lines("Lumerk API shutting down"), 1u);
  EXPECT_EQ(lines("Lumerk API shutdown complete"), 1u);

  // Every operation of the old handle fails, and shutting down again does
  // nothing.
  EXPECT_EQ(copy.core_context().error(), LumerkAPIError::not_initialized());
  EXPECT_EQ(copy.config().error(), LumerkAPIError::not_initialized());
  EXPECT_EQ(copy.crypto().error(), LumerkAPIError::not_initialized());
  EXPECT_EQ(rt.block_on(copy.attach()).error(), LumerkAPIError::not_initialized());
  EXPECT_EQ(rt.block_on(copy.detach()).error(), LumerkAPIError::not_initialized());
  const auto api_errors = capture->matching(log::Level::Error, "lumerk_api");
  ASSERT_EQ(api_errors.size(), 2u);
  EXPECT_EQ(api_errors[0].message, "error = Not initialized");
  EXPECT_EQ(copy.log_key(), "");
  LumerkAPI again = copy;
  shutdown(std::move(again));
  EXPECT_EQ(lines("Lumerk API shutting down"), 1u);

  auto restarted = start(config());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  shutdown(std::move(*restarted));
}

TEST_F(CoreStartup, TablesKeepTheirValuesAcrossRestartsOfTheCore) {
  const std::vector<uint8_t> key = {'k'}, value = {'v', '1'};
  for (int round = 0; round < 2; ++round) {
    auto api = start(config());
    ASSERT_TRUE(api) << api.error().to_string();
    auto tables = registry_table_store(api->core_context().value());
    auto table = rt.block_on(tables->open("routing_table", 1));
    ASSERT_TRUE(table) << table.error().to_string();
    if (round == 0) {
      ASSERT_TRUE(rt.block_on(table->store(0, key, value)));
    } else {
      auto loaded = rt.block_on(table->load(0, key));
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(*loaded, value);
    }
    table = err(LumerkAPIError::shutdown());
    tables.reset();
    shutdown(std::move(*api));
    for (const auto& r : capture->matching(log::Level::Warn, "registry")) ADD_FAILURE() << r.message;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "table_store"));
}

// The storage manager's first run of its inbound-watch check holds the
// component for `kHoldMs` (longer than any test waits), or until the run's
// stop token fires, after telling `started`.
struct HeldRun {
  static constexpr uint32_t kHoldMs = 30000;
  UnboundedSender<Timestamp> started;
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  void install(StorageManagerTaskRoutines& routines) const {
    routines.check_inbound_watches = [run = *this](WeakLumerkComponentRegistry weak) -> StorageManagerTask::Routine {
      return [run, weak](StopToken stop, Timestamp, Timestamp cur_ts) -> Awaitable<StorageManagerTask::RunResult> {
        if (run.runs->fetch_add(1) != 0) co_return StorageManagerTask::RunResult{};
        std::optional<LumerkComponentRegistry> registry = weak.upgrade();
        if (!registry) co_return StorageManagerTask::RunResult{};
        const std::shared_ptr<StorageManager> held = registry_component<StorageManager>(*registry);
        registry.reset();
        run.started.send(cur_ts);
        (void)co_await race_first(stop.wait(), lumerk::sleep(kHoldMs));
        run.stopped->store(stop.is_stopped());
        run.ended->store(true);
        co_return StorageManagerTask::RunResult{};
      };
    };
  }
};

// A tick task's run goes on after the tick that started it: a shut-down
// that begins meanwhile stops it and waits for it before the registry
// terminates the storage manager, which it then finds held by nothing else.
TEST_F(CoreStartup, ATaskRunInFlightEndsBeforeTheStorageManagerIsTerminated) {
  auto [started_tx, started_rx] = unbounded_queue<Timestamp>();
  const HeldRun run{started_tx};
  CoreStartupOptions options;
  options.adjust_storage_task_routines = [run](StorageManagerTaskRoutines& routines) { run.install(routines); };
  auto api = start(config(), std::move(options));
  ASSERT_TRUE(api) << api.error().to_string();
  auto started = rt.block_on(timeout(10'000, started_rx.recv()));
  ASSERT_TRUE(started && *started) << "the first tick ran no inbound-watch check";
  ASSERT_FALSE(run.ended->load());
  shutdown(std::move(*api));
  EXPECT_TRUE(run.ended->load());
  EXPECT_TRUE(run.stopped->load());
  for (const auto& r : capture->matching(log::Level::Warn, "registry")) ADD_FAILURE() << r.message;
}

TEST_F(CoreStartup, DroppingTheLastHandleShutsTheCoreDown) {
  auto api = start(config());
  ASSERT_TRUE(api) << api.error().to_string();
  const WeakLumerkComponentRegistry weak = api->core_context().value().downgrade();
  rt.block_on([](std::optional<LumerkAPI> last) -> Awaitable<void> {
    last.reset();
    for (int i = 0; i < 500 && is_core_started("lumerk_test", ""); ++i) co_await lumerk::sleep(2);
  }(std::move(*api)));
  api = err(LumerkAPIError::shutdown());
  EXPECT_FALSE(is_core_started("lumerk_test", ""));
  EXPECT_EQ(lines("Lumerk API shutdown complete"), 1u);
  EXPECT_TRUE(weak.expired());
  // The protected store closed its fallback file: the key starts again.
  auto restarted = start(config());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  shutdown(std::move(*restarted));
}

TEST_F(CoreStartup, AttachAndDetachRecordTheWishForTheAttachmentManager) {
  auto api = start(config());
  ASSERT_TRUE(api);
  const auto manager = api->core_context().value().lookup<AttachmentManager>();
  ASSERT_NE(manager, nullptr);
  const auto nm = registry_network_manager(api->core_context().value());
  auto ticks = unbounded_queue<Timestamp>();
  api->core_context().value().event_bus().subscribe<TickEvent>(
      [tx = ticks.first](std::shared_ptr<const TickEvent> e) { return sent(tx, e->cur_tick_ts); });
  // Ticks until the state is `wanted` (at most 20 of them).
  auto tick_until = [&](AttachmentState wanted) {
    for (int i = 0; i < 20 && manager->attachment_state() != wanted; ++i)
      if (!rt.block_on(ticks.second.recv())) return;
  };
  EXPECT_TRUE(rt.block_on(api->attach()));
  EXPECT_TRUE(manager->maintain_peers());
  EXPECT_EQ(rt.block_on(api->attach()).error(), LumerkAPIError::generic("Already attached"));
  // The maintainer's attach, on the next tick, starts the network (on its
  // simulated host), the RPC processor and the routing table; with no peer
  // the node is attaching.
  tick_until(AttachmentState::Attaching);
  EXPECT_EQ(manager->attachment_state(), AttachmentState::Attaching);
  EXPECT_TRUE(nm->opt_net());
  EXPECT_EQ(lines("Attach successful"), 1u);
  EXPECT_TRUE(capture->matching(log::Level::Error, "lumerk_core::attachment_manager").empty());
  EXPECT_TRUE(rt.block_on(api->detach()));
  EXPECT_EQ(rt.block_on(api->detach()).error(), LumerkAPIError::generic("Already detached"));
  EXPECT_FALSE(manager->maintain_peers());
  tick_until(AttachmentState::Detached);
  EXPECT_EQ(manager->attachment_state(), AttachmentState::Detached);
  EXPECT_FALSE(nm->opt_net());
  EXPECT_EQ(lines("Detach successful"), 1u);
  // Timed: a start and an end line each, and each refusal at ERROR with the log key.
  const auto errors = capture->matching(log::Level::Error, "lumerk_api");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "error = Generic: Already attached");
  EXPECT_EQ(*errors[0].field("__LUMERK_LOG_KEY"), "lumerk_test");
  std::size_t timing_lines = 0;
  for (const auto& r : capture->matching(log::Level::Debug, "lumerk_api"))
    timing_lines += r.message.rfind("LumerkAPI::attach[start=", 0) == 0;
  EXPECT_EQ(timing_lines, 4u);
  // Shut down with the wish set: the node is detached, so it ends at once.
  EXPECT_TRUE(rt.block_on(api->attach()));
  shutdown(std::move(*api));
  EXPECT_TRUE(manager->maintain_peers());
  EXPECT_EQ(manager->attachment_state(), AttachmentState::Detached);
  EXPECT_EQ(lines("stopping attachment maintainer task"), 1u);
}

TEST_F(CoreStartup, TheNetworksNeighboursAnswerFromTheCoresTableAndProcessor) {
  auto api = start(config());
  ASSERT_TRUE(api) << api.error().to_string();
  const LumerkComponentRegistry context = api->core_context().value();
  // The node references go before the core.
  {
    const auto table = registry_routing_table(context);
    const auto state = context.component_directory()->lookup<NetworkStateRoutingTable>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->node_ids(), table->node_ids());
    EXPECT_TRUE(state->get_recent_peers().empty());

    // A peer the table knows, seen over a flow, comes back with its flow, ids
    // and statistics; an id the table does not know gives nothing.
    const NodeId peer(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 0x42)));
    const auto registered = table->register_node_ids(NodeIdGroup::typed_group_from_value(peer));
    ASSERT_TRUE(registered) << registered.error().to_string();
    Flow flow;
    flow.remote.protocol_type = ProtocolType::UDP;
    flow.remote.socket_address = SocketAddress::parse("11.0.0.9:5150").value();
    table->touch_recent_peer(peer, flow);
    const std::vector<NetworkStateRoutingTable::RecentPeer> recent = state->get_recent_peers();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].node_id, peer);
    EXPECT_EQ(recent[0].last_flow, flow);
    const auto entry = state->lookup_peer(peer);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->node_ids, NodeIdGroup::typed_group_from_value(peer));
    EXPECT_EQ(state->lookup_peer(NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 0x43)))), std::nullopt);

    // The discovery's questions and the signalled connections' signal go to
    // the processor, which is started only on attach.
    const auto rpc = context.component_directory()->lookup<DiscoveryRpc>();
    ASSERT_NE(rpc, nullptr);
    const NetworkNodeRefPtr node = std::make_shared<NodeRef>(*registered);
    auto status = rt.block_on(rpc->rpc_call_status(node, DialInfoFilter::all()));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "[RPCError: TryAgain(not started up: Not started)]");
    const DialInfo dial_info = DialInfo::udp(flow.remote.socket_address);
    auto validated = rt.block_on(rpc->rpc_call_validate_dial_info(node, dial_info, false, ReceiptProof::Arrival));
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error(), "[RPCError: TryAgain(not started up: Not started)]");
    const auto signals = context.component_directory()->lookup<SignalRpc>();
    ASSERT_NE(signals, nullptr);
    auto signalled = rt.block_on(signals->rpc_call_signal(
        dial_info, node, SignalInfo{SignalInfo::ReverseConnect{std::vector<uint8_t>(130, 1), nullptr}}));
    ASSERT_FALSE(signalled);
    EXPECT_EQ(signalled.error().to_string(), "[RPCError: TryAgain(not started up: Not started)]");
  }
  shutdown(std::move(*api));
}

TEST_F(CoreStartup, InvalidConfigurationLeavesNoTrace) {
  LumerkConfig c = config();
  c.program_name = "";
  auto r = start(std::move(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::Generic);
  EXPECT_FALSE(ApiTracingLayer::callbacks_present());
  EXPECT_FALSE(is_core_started("", ""));
}

TEST_F(CoreStartup, FailedComponentInitLeavesNoTraceAndMayBeRetried) {
  // The fallback file cannot be made under a regular file.
  LumerkConfig bad = config();
  bad.protected_store.directory = (dir.path() / "not_a_dir").string();
  std::ofstream(dir.path() / "not_a_dir") << "x";
  auto r = start(std::move(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_NE(r.error().message().find("failed to create insecure keyring"), std::string::npos) << r.error().to_string();
  EXPECT_FALSE(ApiTracingLayer::callbacks_present());
  EXPECT_FALSE(is_core_started("lumerk_test", ""));
  EXPECT_EQ(lines("Lumerk API startup complete"), 0u);

  auto good = start(config());
  ASSERT_TRUE(good) << good.error().to_string();
  shutdown(std::move(*good));
}

// The last handle dropped on a thread of no runtime: the core is shut down
// on the runtime that started it while that one runs; once that runtime
// has ended, nothing is handed to its context (gone with it): the
// components are released unstopped, with an error line.
TEST(LastHandleOffTheRuntime, ShutsTheCoreDownOnItsRuntimeOnlyWhileThatRuns) {
  testing::TempDir dir;
  log::ScopedCapture capture;
  auto config = [&dir] {
    LumerkConfig c = LumerkConfig::new_with_directories("lumerk_test", "org", "", dir.path(), dir.path());
    c.namespace_ = "beside_its_runtime";
    c.protected_store.always_use_insecure_storage = true;
    c.protected_store.allow_insecure_fallback = true;
    return c;
  };
  {
    SCOPED_TRACE("its runtime running");
    auto calls = std::make_shared<CallLog>();
    auto register_stubs = [calls](const LumerkComponentRegistry& r) {
      testing::register_stubs(r, StubBehaviour{calls});
    };
    auto rt = std::make_unique<Runtime>(1);
    auto api = rt->block_on(api_startup_with_components(ignore_updates(), config(), register_stubs));
    ASSERT_TRUE(api) << api.error().to_string();
    calls->take();
    api = err(LumerkAPIError::shutdown());
    for (int i = 0; i < 5000 && is_core_started("lumerk_test", "beside_its_runtime"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(is_core_started("lumerk_test", "beside_its_runtime"));
    rt.reset();
    EXPECT_EQ(calls->take(), concat({phase_calls("pre_terminate", {8, 7, 6, 5, 4, 3, 2, 1}),
                                     phase_calls("terminate", {8, 7, 6, 5, 4, 3, 2, 1})}));
    EXPECT_TRUE(capture->matching(log::Level::Error, "lumerk_api").empty());
  }
  {
    // A core of no components, which leaves nothing behind unstopped.
    SCOPED_TRACE("its runtime ended");
    auto rt = std::make_unique<Runtime>(1);
    std::optional<LumerkAPI> api = rt->block_on([&config]() -> Awaitable<std::optional<LumerkAPI>> {
      auto options = LumerkStartupOptions::create(config(), ignore_updates());
      if (!options) co_return std::nullopt;
      co_return LumerkAPI::create(LumerkComponentRegistry::create(std::move(*options)));
    }());
    ASSERT_TRUE(api);
    rt.reset();
    api.reset();
    const auto errors = capture->matching(log::Level::Error, "lumerk_api");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "no runtime to shut the core down on; its components are released unstopped");
  }
}

TEST(ProtectedStoreConfig, RefusesANamespaceThatIsNoFileName) {
  for (const auto& [ns, ok] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"other", true}, {"a b-c_1", true}, {"a/b", false}, {"..", false}, {"x\\y", false}}) {
    LumerkConfig c;
    c.program_name = "p";
    c.namespace_ = ns;
    c.protected_store.directory = "/tmp/ps";
    auto r = protected_store_config(c);
    EXPECT_EQ(r.has_value(), ok) << ns;
    if (r) EXPECT_EQ(r->network_namespace, ns);
  }
}

using StubCore = CoreFixture;

TEST_F(StubCore, BannerLinesAndTheIgnoredInternalTuning) {
  const std::string warning =
      "LumerkConfig.internal tuning was provided but internal tuning is not supported; ignoring it and using "
      "built-in defaults";
  auto calls = std::make_shared<CallLog>();
  struct Case {
    std::string namespace_;
    std::optional<LumerkConfigInternal> internal;
    std::size_t warnings;
  };
  LumerkConfigInternal changed;
  changed.network.rpc.queue_size += 1;
  for (const Case& c : {Case{"", std::nullopt, 0}, Case{"ns", LumerkConfigInternal{}, 0}, Case{"", changed, 1}}) {
    capture->clear();
    LumerkConfig cfg = config(c.namespace_);
    cfg.internal = c.internal;
    auto api = start_stubs(std::move(cfg), StubBehaviour{calls});
    ASSERT_TRUE(api);
    EXPECT_EQ(lines(warning), c.warnings);
    EXPECT_EQ(lines("Lumerk API starting up"), 1u);
    EXPECT_EQ(lines("Program Name: lumerk_test"), 1u);
    EXPECT_EQ(lines("Namespace:    ns"), c.namespace_.empty() ? 0u : 1u);
    EXPECT_EQ(lines("Version:      " + std::string(kLumerkCoreVersion)), 1u);
    const std::string key = c.namespace_.empty() ? "lumerk_test" : "lumerk_test|ns";
    for (const auto& r : capture->records()) {
      if (r.target == "corectx") EXPECT_EQ(*r.field("__LUMERK_LOG_KEY"), key) << r.message;
    }
    shutdown(std::move(*api));
  }
}

TEST_F(StubCore, PostInitFailureRollsBackFullyBeforeReturning) {
  auto calls = std::make_shared<CallLog>();
  StubBehaviour b{calls};
  b.fail_post_init_at = 7;
  auto r = start_stubs(config(), b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LumerkAPIError::internal("RPCProcessor post_init failed"));
  const auto all = calls->take();
  const std::vector<std::string> tail(all.begin() + 8, all.end());
  EXPECT_EQ(tail,
            concat({phase_calls("post_init", {1, 2, 3, 4, 5, 6, 7}), phase_calls("pre_terminate", {6, 5, 4, 3, 2, 1}),
                    phase_calls("terminate", {8, 7, 6, 5, 4, 3, 2, 1})}));
  EXPECT_FALSE(ApiTracingLayer::callbacks_present());
  EXPECT_FALSE(log_facility_table()->contains("lumerk_test"));
  auto again = start_stubs(config(), StubBehaviour{calls});
  ASSERT_TRUE(again);
  shutdown(std::move(*again));
}

TEST_F(StubCore, FirstComponentFailingInitTerminatesNothing) {
  auto calls = std::make_shared<CallLog>();
  StubBehaviour b{calls};
  b.fail_init_at = 1;
  auto r = start_stubs(config(), b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LumerkAPIError::internal("ProtectedStore init failed"));
  EXPECT_EQ(calls->take(), phase_calls("init", {1}));
  EXPECT_FALSE(ApiTracingLayer::callbacks_present());
}

TEST_F(StubCore, AFailedCleanUpDoesNotHideTheStartupError) {
  auto calls = std::make_shared<CallLog>();
  StubBehaviour b{calls};
  b.fail_init_at = 3;
  // The callback is gone before start-up tries to remove it.
  b.before_init_failure = [](const LumerkComponentRegistry& r) { (void)ApiTracingLayer::remove_callback(r.log_key()); };
  auto r = start_stubs(config(), b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LumerkAPIError::internal("TableStore init failed"));
  EXPECT_EQ(lines("Error removing callback from ApiTracingLayer: Not initialized"), 1u);
}

TEST_F(StubCore, ShutDownRunsEveryPreTerminateBeforeTheFirstTerminate) {
  auto calls = std::make_shared<CallLog>();
  auto api = start_stubs(config(), StubBehaviour{calls});
  ASSERT_TRUE(api);
  calls->take();
  shutdown(std::move(*api));
  EXPECT_EQ(calls->take(), concat({phase_calls("pre_terminate", {8, 7, 6, 5, 4, 3, 2, 1}),
                                   phase_calls("terminate", {8, 7, 6, 5, 4, 3, 2, 1})}));
}

TEST_F(StubCore, AStartupWaitsForARunningShutdownOfItsKey) {
  auto calls = std::make_shared<CallLog>();
  StopSource gate;
  StubBehaviour stopping_behaviour{calls};
  stopping_behaviour.pre_terminate_gate = gate.token();
  auto api = start_stubs(config(), stopping_behaviour);
  ASSERT_TRUE(api);
  calls->take();
  auto outcome = rt.block_on([](LumerkAPI running, LumerkConfig c, std::shared_ptr<CallLog> log,
                                StopSource* gate) -> Awaitable<std::string> {
    auto stopping = spawn("shutdown", std::move(running).shutdown());
    // The shut-down holds the key's lock, waiting in its first pre_terminate.
    while (log->calls().empty()) co_await lumerk::sleep(1);
    auto register_stubs = [log](const LumerkComponentRegistry& r) { testing::register_stubs(r, StubBehaviour{log}); };
    auto starting = spawn("startup", api_startup_with_components(ignore_updates(), std::move(c), register_stubs));
    co_await lumerk::sleep(20);
    const bool waited = !starting.is_finished();
    gate->fire();
    co_await stopping.join();
    auto next = co_await starting.join();
    if (!next) co_return next.error().to_string();
    co_await std::move(*next).shutdown();
    co_return waited ? "ok" : "did not wait";
  }(std::move(*api), config(), calls, &gate));
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(calls->take().front(), "pre_terminate AttachmentManager");
}

}  // namespace
}  // namespace lumerk::startup_test
