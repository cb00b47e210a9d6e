// Whole cores side by side on the simulated network: every core with its
// own components (protected store, crypto, table store, routing table with
// its routing domains, network manager, RPC processor, attachment manager)
// in a folder of its own, its network on a host of its own (public, or
// behind a NAT of a chosen type), all on the one runtime and gated manual
// clock of a SimHarness, so simulated time runs ahead only while every core
// is idle and a seed gives the same run.
//
// A core is attached through its own attach (the attachment maintainer
// starts the network, the RPC processor and the routing table on its next
// tick). With no bootstrap names no core finds another by itself; a test
// makes core A know core B with `introduce`, which registers B's signed
// peer info of the public internet in A's routing table: the one B
// published, or, while B has published none (its dial info is confirmed
// only once it knows five peers), the one B would publish now, which B
// signs the same way. A core behind a NAT has no dial info to introduce:
// the others learn it when it contacts them.
//
// A core may also be started by the application's own start-up path: a
// test hands it the start function of a new host (core_start_on_new_host),
// which the application calls with its update callback and its own
// configuration, as it would call the core's start-up entry.
//
// Tests that include this link lumerk_net_sim and lumerk_core_context (the
// simulated network's own tests do; another test program adds both to its
// TEST_DEPS).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_core/crypto/crypto_system/ed25519ph.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_harness.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::sim::testing {

// One whole core on its simulated host.
class SimCore {
 public:
  SimCore(std::string name, NodeIndex host, LumerkAPI api)
      : name_(std::move(name)), host_(host), api_(std::move(api)) {}

  const std::string& name() const { return name_; }
  NodeIndex host() const { return host_; }
  const LumerkAPI& api() const { return api_; }
  LumerkComponentRegistry context() const { return api_.core_context().value(); }

  std::shared_ptr<RoutingTable> routing_table() const { return registry_routing_table(context()); }
  std::shared_ptr<RPCProcessor> rpc() const { return registry_rpc_processor(context()); }
  std::shared_ptr<NetworkManager> network_manager() const { return registry_network_manager(context()); }
  std::shared_ptr<AttachmentManager> attachment_manager() const { return context().lookup<AttachmentManager>(); }
  EventBus event_bus() const { return context().event_bus(); }
  NodeId node_id() const { return routing_table()->node_id(kCryptoKindLMK0); }

  // The peer info the public internet domain published; none before it
  // publishes.
  SharedPeerInfo published_peer_info() const {
    const std::shared_ptr<RoutingDomainController> domain = public_internet();
    return domain ? domain->get_published_peer_info() : nullptr;
  }
  // The signed peer info the public internet domain would publish now.
  SharedPeerInfo current_peer_info() const {
    const std::shared_ptr<RoutingDomainController> domain = public_internet();
    return domain ? domain->detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); }) : nullptr;
  }
  // The public internet domain's controller.
  std::shared_ptr<RoutingDomainController> public_internet() const {
    return std::dynamic_pointer_cast<RoutingDomainController>(
        routing_table()->routing_domain_controller(RoutingDomain::PublicInternet));
  }
  // The published peer info, else the current one.
  SharedPeerInfo introduction() const {
    SharedPeerInfo published = published_peer_info();
    return published ? published : current_peer_info();
  }

  // Shuts the core down (once).
  Awaitable<void> shutdown() {
    if (shut_down_) co_return;
    shut_down_ = true;
    LumerkAPI api = api_;
    co_await std::move(api).shutdown();
  }

 private:
  std::string name_;
  NodeIndex host_;
  LumerkAPI api_;
  bool shut_down_ = false;
};

// What a core is started with: its host's NAT (None: a public host), a
// change of its configuration and the application's update callback
// (none: updates are dropped).
struct SimCoreOptions {
  NatType nat = NatType::None;
  std::function<void(LumerkConfig&)> adjust_config;
  // Where its bootstrap's DNS queries go (a test's DNS server on loopback).
  ResolverConfig resolver;
  UpdateCallback update_callback;
  // Changes the routing domains' hooks (keep_tick_off_peer_discovery).
  RoutingDomainHooksAdjuster adjust_routing_domain_hooks;
  // Stands in front of its RPC processor's handlers.
  RPCHandlersWrapper wrap_rpc_handlers;
  // Changes its storage manager's tick-task routines.
  std::function<void(StorageManagerTaskRoutines&)> adjust_storage_task_routines;
};

// A routine of the core's tick that does nothing.
inline RoutingDomainTaskRoutine idle_tick_routine() {
  return [](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
    co_return Result<void, ErrorReport>{};
  };
}

// For a test that runs the public internet's bootstrap or peer refreshes
// itself: the core's own tick runs routines that do nothing in their place.
inline void keep_tick_off_peer_discovery(RoutingDomainControllerHooks& hooks) {
  hooks.bootstrap = idle_tick_routine();
  hooks.peer_minimum_refresh = idle_tick_routine();
  hooks.closest_peers_refresh = idle_tick_routine();
}

// For a test that counts what a core sends: besides the peer discovery, the
// tick's pings, relay work and route management do nothing either.
inline void keep_tick_off_own_messages(RoutingDomainControllerHooks& hooks) {
  keep_tick_off_peer_discovery(hooks);
  hooks.ping_validator_public_internet = idle_tick_routine();
  hooks.ping_validator_local_network = idle_tick_routine();
  hooks.relay_management = idle_tick_routine();
  hooks.private_route_management = idle_tick_routine();
}

// The secret of the key pair use_fixed_keys gives the core of `index`.
inline std::array<uint8_t, 32> fixed_key_seed(std::size_t index) {
  std::array<uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(index * 37 + i * 11 + 1);
  return seed;
}

// The core's own key pair, made from `index`: the same ids every run.
inline void use_fixed_keys(LumerkConfig& config, std::size_t index) {
  const std::array<uint8_t, 32> seed = fixed_key_seed(index);
  const std::array<uint8_t, 32> key = ed25519ph::public_key_from_seed(seed);
  config.network.routing_table.public_keys.typed_group_add(PublicKey(kCryptoKindLMK0, BarePublicKey(key)));
  config.network.routing_table.secret_keys.typed_group_add(SecretKey(kCryptoKindLMK0, BareSecretKey(seed)));
}

// Whether simulated time moves while no run() of the cores is under way.
// It stands still for a test that drives the cores only through run() and
// the calls here, so its own steps between two runs (an introduce, a look
// at a table) take none, however long the test thread waits for a
// processor. A world whose programs' threads drive the runtime beside the
// test (and whose test waits on them) lets it run on.
enum class TimeBetweenRuns { stands_still, runs_on };

class SimCores {
 public:
  // `wall_us`: where the manual clock starts; `blocking_threads`: the
  // runtime's blocking pool (SimHarness).
  explicit SimCores(uint64_t seed, int64_t wall_us = kSimStartWallUs, unsigned blocking_threads = 1,
                    TimeBetweenRuns between_runs = TimeBetweenRuns::stands_still)
      : harness_(seed, wall_us, blocking_threads) {
    if (between_runs == TimeBetweenRuns::stands_still) harness_.hold_time_between_runs();
  }
  ~SimCores() {
    // All at once, before the runtime goes: one after another, each would
    // wait its shut-down's simulated time while the others still tick.
    shutdown_all();
    cores_.clear();
  }
  SimCores(const SimCores&) = delete;
  SimCores& operator=(const SimCores&) = delete;

  // The core's configuration: UDP and TCP on ports searched from 5150, no
  // WS, no bootstrap names, keys in the insecure fallback file, its own
  // namespace under the program "lumerk_sim".
  LumerkConfig core_config(const std::string& name) const {
    LumerkConfig c = LumerkConfig::new_with_directories("lumerk_sim", "org", "", dir_.path(), dir_.path());
    const LumerkConfig sim = sim_node_config();
    c.network.protocol = sim.network.protocol;
    c.network.routing_table.bootstrap.clear();
    c.namespace_ = name;
    c.protected_store.always_use_insecure_storage = true;
    c.protected_store.allow_insecure_fallback = true;
    return c;
  }

  // A core named "core<N>" on a new host; its start-up failing fails the
  // test (and the core is not added).
  SimCore* add_core(SimCoreOptions options = {}) {
    const std::string name = "core" + std::to_string(cores_.size());
    const NodeIndex host = options.nat == NatType::None ? harness_.net().add_public_host()
                                                        : harness_.net().add_host_behind(options.nat);
    std::unique_ptr<SimCore> core = start_core(name, host, options);
    if (!core) return nullptr;
    return keep(std::move(core), std::move(options));
  }

  // The core start-up entry of a new public host (or one behind
  // `options.nat`), for an application's own start-up path to call with
  // its update callback and its configuration, as it calls the core's
  // api_startup. The configuration is kept as given but for what the
  // simulated network needs (no bootstrap names; `options.adjust_config`
  // after that); the options' own update callback is not used. Each call
  // starts one core, named "core<N>", and adds it to the cores (found with
  // core() and last_core()); a failed start-up adds none and returns its
  // error. Such a core is not restarted by restart().
  using CoreStart = std::function<Awaitable<APIResult<LumerkAPI>>(UpdateCallback, LumerkConfig)>;
  CoreStart core_start_on_new_host(SimCoreOptions options = {}) {
    return [this, options = std::move(options)](UpdateCallback updates, LumerkConfig config) {
      return start_caller_core(options, std::move(updates), std::move(config));
    };
  }

  // Shuts core `i` down and starts it again on its host, with its options
  // and its folder: it loads what it saved (its keys, routing table and
  // route store). Attach it again afterwards. None when the start-up failed
  // (the test fails).
  SimCore* restart(std::size_t i) { return restart_with(i, {}); }
  // The same, with `between` run once the old core is down and before the
  // new one starts (a crash puts back the files it left, sim_crash.h).
  SimCore* restart_with(std::size_t i, const std::function<void()>& between) {
    harness_.run(cores_.at(i)->shutdown());
    if (between) between();
    std::unique_ptr<SimCore> core = start_core(cores_[i]->name(), cores_[i]->host(), options_.at(i));
    if (!core) return nullptr;
    cores_[i] = std::move(core);
    return cores_[i].get();
  }
  // The folder of core `i`'s table-store files (each named after the core:
  // "<name>_<table>").
  std::filesystem::path table_directory(std::size_t i) const {
    LumerkConfig config = core_config(cores_.at(i)->name());
    if (options_.at(i).adjust_config) options_.at(i).adjust_config(config);
    return config.table_store.directory;
  }

  // Shuts every core down at once: their shut-downs share the simulated
  // time they wait, where one after another each waits while the others
  // still tick.
  void shutdown_all() {
    harness_.run([this]() -> Awaitable<void> {
      std::vector<MustJoinHandle<void>> stops;
      for (auto it = cores_.rbegin(); it != cores_.rend(); ++it)
        stops.push_back(spawn("core shutdown", (*it)->shutdown()));
      for (MustJoinHandle<void>& stop : stops) co_await stop.join();
    }());
  }

  // Runs simulated time until `done` holds, checking every `step_ms`, at
  // most `limit_ms`; whether it held.
  bool run_until(const std::function<bool()>& done, uint32_t limit_ms = 60'000, uint32_t step_ms = 100) {
    return harness_.run([&]() -> Awaitable<bool> {
      for (uint32_t waited = 0; waited <= limit_ms; waited += step_ms) {
        if (done()) co_return true;
        co_await lumerk::sleep(step_ms);
      }
      co_return done();
    }());
  }
  // Lets `ms` of simulated time pass.
  void run_for(uint32_t ms) {
    harness_.run([ms]() -> Awaitable<void> { co_await lumerk::sleep(ms); }());
  }

  // The core's own attach, then its maintainer's start of the network, the
  // RPC processor and the routing table; whether the core got past
  // Detached within `limit_ms` of simulated time.
  bool attach(SimCore& core, uint32_t limit_ms = 10'000) {
    const APIResult<void> wished = harness_.run(core.api().attach());
    EXPECT_TRUE(wished) << core.name() << ": " << wished.error().to_string();
    const std::shared_ptr<AttachmentManager> manager = core.attachment_manager();
    return run_until([&] { return manager->attachment_state() != AttachmentState::Detached; }, limit_ms);
  }
  // The core's own detach, then its maintainer's stop of the three; whether
  // the core was Detached again within `limit_ms`. The routing table keeps
  // its entries for the next attach.
  bool detach(SimCore& core, uint32_t limit_ms = 10'000) {
    const APIResult<void> wished = harness_.run(core.api().detach());
    EXPECT_TRUE(wished) << core.name() << ": " << wished.error().to_string();
    const std::shared_ptr<AttachmentManager> manager = core.attachment_manager();
    return run_until([&] { return manager->attachment_state() == AttachmentState::Detached; }, limit_ms);
  }
  bool attach_all(uint32_t limit_ms = 10'000) {
    bool all = true;
    for (const auto& core : cores_) all = attach(*core, limit_ms) && all;
    return all;
  }

  // Makes `learner` know `known`: registers `known`'s introduction peer
  // info in `learner`'s routing table, checked as any received one is.
  Result<FilteredNodeRef, ErrorReport> introduce(const SimCore& learner, const SimCore& known) {
    SharedPeerInfo peer_info = known.introduction();
    if (!peer_info) return err(ErrorReport(known.name() + " has no peer info in the public internet"));
    return learner.routing_table()->register_node_with_peer_info(std::move(peer_info), false);
  }
  // Every core learns every other one that can be reached: one whose peer
  // info lists a dial info. A core behind a NAT lists none until it has
  // relays (a peer info without a dial info or relay is not valid in the
  // public internet); the others learn it when it contacts them.
  void introduce_all() {
    for (const auto& learner : cores_)
      for (const auto& known : cores_)
        if (learner != known && has_dial_info(*known)) {
          auto introduced = introduce(*learner, *known);
          EXPECT_TRUE(introduced) << learner->name() << " learning " << known->name() << ": "
                                  << introduced.error().to_string();
        }
  }

  static bool has_dial_info(const SimCore& core) {
    const SharedPeerInfo peer_info = core.introduction();
    return peer_info && !peer_info->node_info().dial_info_detail_list().empty();
  }

  template <class T>
  T run(Awaitable<T> task) {
    return harness_.run(std::move(task));
  }
  SimNetwork& net() { return harness_.net(); }
  const std::shared_ptr<SimNetwork>& router() const { return harness_.router(); }
  Runtime& runtime() { return harness_.runtime(); }
  SimCore& core(std::size_t i) {
    std::lock_guard lock(cores_mutex_);
    return *cores_.at(i);
  }
  std::size_t size() const {
    std::lock_guard lock(cores_mutex_);
    return cores_.size();
  }
  // The core added last; none before the first.
  SimCore* last_core() {
    std::lock_guard lock(cores_mutex_);
    return cores_.empty() ? nullptr : cores_.back().get();
  }

 private:
  SimCore* keep(std::unique_ptr<SimCore> core, SimCoreOptions options) {
    std::lock_guard lock(cores_mutex_);
    cores_.push_back(std::move(core));
    options_.push_back(std::move(options));
    return cores_.back().get();
  }

  static CoreStartupOptions startup_options(const std::shared_ptr<SimNetwork>& router, NodeIndex host,
                                            const SimCoreOptions& options) {
    CoreStartupOptions startup;
    startup.make_platform_network = sim_platform_network_maker(router, host);
    startup.resolver = options.resolver;
    startup.adjust_routing_domain_hooks = options.adjust_routing_domain_hooks;
    startup.adjust_storage_task_routines = options.adjust_storage_task_routines;
    startup.wrap_rpc_handlers = options.wrap_rpc_handlers;
    return startup;
  }

  Awaitable<APIResult<LumerkAPI>> start_caller_core(SimCoreOptions options, UpdateCallback updates,
                                                    LumerkConfig config) {
    NodeIndex host = 0;
    {
      std::lock_guard lock(cores_mutex_);
      host = options.nat == NatType::None ? harness_.net().add_public_host()
                                          : harness_.net().add_host_behind(options.nat);
    }
    config.network.routing_table.bootstrap.clear();
    if (options.adjust_config) options.adjust_config(config);
    auto starting = api_startup_with_components(
        std::move(updates), std::move(config), core_components_with(startup_options(harness_.router(), host, options)));
    APIResult<LumerkAPI> started = co_await std::move(starting);
    if (!started) co_return started;
    std::lock_guard lock(cores_mutex_);
    cores_.push_back(std::make_unique<SimCore>("core" + std::to_string(cores_.size()), host, *started));
    options_.push_back(std::move(options));
    co_return started;
  }

  std::unique_ptr<SimCore> start_core(const std::string& name, NodeIndex host, const SimCoreOptions& options) {
    LumerkConfig config = core_config(name);
    if (options.adjust_config) options.adjust_config(config);
    const CoreStartupOptions startup = startup_options(harness_.router(), host, options);
    UpdateCallback updates = options.update_callback;
    if (!updates) updates = std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {});
    auto started =
        harness_.run(api_startup_with_components(std::move(updates), std::move(config), core_components_with(startup)));
    EXPECT_TRUE(started) << name << ": " << started.error().to_string();
    if (!started) return nullptr;
    return std::make_unique<SimCore>(name, host, std::move(*started));
  }

  // First: the runtime and clock outlive every core.
  SimHarness harness_;
  lumerk::testing::TempDir dir_;
  // Guards cores_ and options_: a caller's start-up path adds its core
  // from a task of the runtime.
  mutable std::mutex cores_mutex_;
  std::vector<std::unique_ptr<SimCore>> cores_;
  std::vector<SimCoreOptions> options_;
};

}  // namespace lumerk::sim::testing
