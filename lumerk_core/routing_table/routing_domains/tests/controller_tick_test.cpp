// The controllers' readiness as they compute it from their detail, and
// their ticks: the stage log, the task gating by stage, the two event
// handlers of the public internet and the local network's single task.
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::testing::controller_tick_test {
namespace {

using Out = PublicInternetReadinessStage;
using In = PublicInternetInboundStage;

constexpr RoutingDomain kTickPI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kTickLN = RoutingDomain::LocalNetwork;

// The six public-internet tasks and the local network's, in their order.
enum TaskIndex : std::size_t { kBoot, kRefresh, kClosest, kPing, kRelay, kPrivate, kLocalPing, kTaskCount };
using TickRunCounts = std::array<int, kTaskCount>;

// A fixture whose task routines count their runs (the closest-peers one
// fails when told to) and whose readiness a test may set.
struct TickFixture {
  std::array<std::atomic<int>, kTaskCount> runs{};
  std::atomic<bool> closest_fails{false};
  RoutingDomainReadiness forced;  // the readiness of a forcing fixture
  std::atomic<bool> started{true};
  std::pair<std::size_t, std::size_t> route_counts{0, 0};
  std::unique_ptr<ControllerFixture> f;

  // Forcing: the controllers' readiness is `forced`; else they compute it.
  explicit TickFixture(bool forcing = false) {
    f = std::make_unique<ControllerFixture>([this, forcing](RoutingDomainControllerHooks& hooks) {
      auto counting = [this](std::size_t index) -> RoutingDomainTaskRoutine {
        return [this, index](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
          ++runs[index];
          if (index == kClosest && closest_fails) co_return err(ErrorReport("no closest peers"));
          co_return Result<void, ErrorReport>{};
        };
      };
      hooks.bootstrap = counting(kBoot);
      hooks.peer_minimum_refresh = counting(kRefresh);
      hooks.closest_peers_refresh = counting(kClosest);
      hooks.ping_validator_public_internet = counting(kPing);
      hooks.relay_management = counting(kRelay);
      hooks.private_route_management = counting(kPrivate);
      hooks.ping_validator_local_network = counting(kLocalPing);
      hooks.closest_peers_refresh_period_ms = 1000;
      hooks.compute_readiness = nullptr;
      if (forcing) hooks.compute_readiness = [this](const RoutingDomainController&) { return forced; };
      hooks.network_started = [this] { return started.load(); };
      hooks.safety_route_counts = [this] { return route_counts; };
    });
  }

  PublicInternetRoutingDomainController& pi() const { return *f->controllers->public_internet_controller(); }
  LocalNetworkRoutingDomainController& ln() const { return *f->controllers->local_network_controller(); }

  TickRunCounts counts() const {
    TickRunCounts out{};
    for (std::size_t i = 0; i < kTaskCount; ++i) out[i] = runs[i].load();
    return out;
  }
  // Lets the routines started by the last tick run to their end.
  Awaitable<void> settle_tick_routines() {
    for (int i = 0; i < 50; ++i) co_await yield_now();
  }

  // A usable, confirmed public internet with the LMK0 summary given.
  void make_usable(RoutingDomain d, uint64_t maybe_live, uint64_t responsive) const {
    f->edit(d, [](RoutingDomainEditor& e) {
      e.set_network_config({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
      e.set_confirmed(true);
    });
    EntrySummaryDetail detail;
    detail.maybe_live.distance_metric_capabilities = maybe_live;
    detail.responsive.distance_metric_capabilities = responsive;
    auto summary = std::make_shared<EntrySummary>();
    summary->per_crypto_kind[kCryptoKindLMK0] = detail;
    f->controller(d).detail([&](const RoutingDomainDetail& det) { det.set_entry_summary(summary); });
  }
};

template <class F>
void run_tick_test(F&& f) {
  Runtime rt{1};
  rt.block_on([&]() -> Awaitable<void> {
    auto running = f();
    co_await std::move(running);
  }());
}

TEST(RoutingDomainReadinessTest, PublicInternetStagesFollowTheDetailTheNetworkAndTheRoutes) {
  TickFixture t;
  PublicInternetRoutingDomainController& pi = t.pi();
  EXPECT_EQ(pi.compute_readiness().outbound, Out::Invalid);  // no protocol, no address type
  EXPECT_EQ(pi.compute_readiness().inbound, In::Invalid);

  t.make_usable(kTickPI, 0, 0);
  t.started = false;
  EXPECT_EQ(pi.compute_readiness().outbound, Out::Invalid);
  t.started = true;
  EXPECT_EQ(pi.compute_readiness().outbound, Out::NeedsBootstrap);
  EXPECT_EQ(pi.compute_readiness().inbound, In::ReadyToPublish);

  t.make_usable(kTickPI, 20, 1);
  EXPECT_EQ(pi.compute_readiness().outbound, Out::NeedsPublishedPeerInfo);
  EXPECT_TRUE(pi.publish_peer_info());
  RoutingDomainReadiness r = pi.compute_readiness();
  EXPECT_EQ(r.outbound, Out::NeedsSafetyRoutes);  // no safety routes yet
  EXPECT_TRUE(r.published);
  EXPECT_FALSE(r.ready_to_operate);
  t.route_counts = {2, 1};
  EXPECT_EQ(pi.compute_readiness().outbound, Out::NeedsSafetyRoutes);
  t.route_counts = {2, 2};
  r = pi.compute_readiness();
  EXPECT_EQ(r.outbound, Out::ReadyToOperate);
  EXPECT_TRUE(r.ready_to_operate);
  EXPECT_TRUE(pi.routing_domain_health().inbound_ready);
  EXPECT_TRUE(pi.routing_domain_health().outbound_ready);

  // Relays present while none are needed: not ready to publish, so what is
  // published does not count.
  const NodeRef relay_node(t.f->table.rt->weak(), t.f->table.add(id_near_own(0, 0x10)));
  t.f->edit(kTickPI, [&](RoutingDomainEditor& e) {
    const RoutingDomainRelay relay = RoutingDomainRelay::create(kTickPI, relay_node, RelayKind::Inbound);
    e.set_relay_compilation(RelayCompilation{
        std::make_shared<const RelayRequirements>(),
        std::make_shared<const std::vector<RoutingDomainRelay>>(std::vector<RoutingDomainRelay>{relay})});
  });
  r = pi.compute_readiness();
  EXPECT_EQ(r.inbound, In::NeedsRelays);
  EXPECT_FALSE(r.published);
}

TEST(RoutingDomainReadinessTest, LocalNetworkIsReadyWhenUsableAndStarted) {
  TickFixture t;
  LocalNetworkRoutingDomainController& ln = t.ln();
  EXPECT_EQ(ln.compute_readiness().outbound, Out::Invalid);
  t.make_usable(kTickLN, 0, 0);
  RoutingDomainReadiness r = ln.compute_readiness();
  EXPECT_EQ(r.outbound, Out::ReadyToOperate);  // no peers needed here
  EXPECT_EQ(r.inbound, In::ReadyToPublish);
  EXPECT_TRUE(ln.routing_domain_health().inbound_ready);  // before anything is published
  t.started = false;
  EXPECT_EQ(ln.compute_readiness().outbound, Out::Invalid);

  run_tick_test([&]() -> Awaitable<void> {
    auto ticking = ln.tick();
    EXPECT_TRUE(co_await std::move(ticking));
    co_await t.settle_tick_routines();
    EXPECT_EQ(t.runs[kLocalPing], 0);
    t.started = true;
    auto again = ln.tick();
    EXPECT_TRUE(co_await std::move(again));
    co_await t.settle_tick_routines();
    EXPECT_EQ(t.runs[kLocalPing], 1);
  });
}

// The readiness hook set to fixed stages; relays asked for when `relays`.
void force_stages(TickFixture& t, Out out, In in, bool relays) {
  RoutingDomainReadiness r;
  r.outbound = out;
  r.inbound = in;
  auto requirements = std::make_shared<RelayRequirements>();
  if (relays) requirements->need_relay_transports.insert({ProtocolType::UDP, AddressType::IPV4});
  r.relay_requirements = requirements;
  t.forced = r;
}

TEST(PublicInternetTickTest, StagesGateTheTasks) {
  struct Case {
    const char* what;
    Out out;
    In in;
    bool relays;
    bool refresh_needed;
    std::vector<TaskIndex> expected;
  };
  const std::vector<Case> cases = {
      {"bootstrap only", Out::NeedsBootstrap, In::Invalid, false, true, {kBoot}},
      {"bootstrap and relays", Out::NeedsBootstrap, In::NeedsRelays, true, true, {kBoot, kRelay}},
      {"relays asked below NeedsRelays", Out::NeedsBootstrap, In::Unusable, true, true, {kBoot}},
      {"needs a published peer info", Out::NeedsPublishedPeerInfo, In::NeedsRelays, false, true, {kRefresh, kPing}},
      {"needs tested nodes", Out::NeedsMoreTestedNodes, In::ReadyToPublish, false, false, {kClosest, kPing}},
      {"needs safety routes",
       Out::NeedsSafetyRoutes,
       In::ReadyToPublish,
       false,
       true,
       {kRefresh, kClosest, kPing, kPrivate}},
      {"ready", Out::ReadyToOperate, In::ReadyToPublish, true, true, {kRefresh, kClosest, kPing, kRelay, kPrivate}},
      {"ready, no refresh needed", Out::ReadyToOperate, In::ReadyToPublish, false, false, {kClosest, kPing, kPrivate}},
  };
  for (const Case& c : cases) {
    TickFixture t(true);
    // maybe_live 4 with one responsive peer is below min_peer_count;
    // 20 is not.
    t.make_usable(kTickPI, c.refresh_needed ? 4 : 20, 1);
    force_stages(t, c.out, c.in, c.relays);
    PublicInternetRoutingDomainController& pi = t.pi();
    run_tick_test([&]() -> Awaitable<void> {
      auto ticking = pi.tick();
      EXPECT_TRUE(co_await std::move(ticking)) << c.what;
      co_await t.settle_tick_routines();
    });
    TickRunCounts expected{};
    for (TaskIndex i : c.expected) expected[i] = 1;
    EXPECT_EQ(t.counts(), expected) << c.what;
  }
}

TEST(PublicInternetTickTest, AFailedClosestPeersTickEndsTheTickButNotTheHandler) {
  TickFixture t(true);
  ScopedManualClock& clock = t.f->table.clock;
  // The task periods run on the process's monotonic time: start past it.
  clock->set_wall_us(static_cast<int64_t>(monotonic_timestamp()) + 1'000'000);
  t.make_usable(kTickPI, 4, 1);
  force_stages(t, Out::ReadyToOperate, In::ReadyToPublish, false);
  t.closest_fails = true;
  PublicInternetRoutingDomainController& pi = t.pi();
  run_tick_test([&]() -> Awaitable<void> {
    auto first = pi.tick();  // starts the runs; the failure shows at the next tick
    EXPECT_TRUE(co_await std::move(first));
    co_await t.settle_tick_routines();
    clock->advance_us(1'100'000);
    auto second = pi.tick();
    auto ticked = co_await std::move(second);
    EXPECT_FALSE(ticked);
    if (!ticked) EXPECT_EQ(ticked.error().to_string(), "no closest peers");
    co_await t.settle_tick_routines();
    EXPECT_EQ(t.counts(), (TickRunCounts{0, 2, 2, 1, 0, 1, 0}));  // ping and private route management not ticked

    clock->advance_us(1'100'000);
    t.f->clear_log();
    PeerInfoChangeEvent withdrawn{kTickPI, nullptr, nullptr};
    auto ignoring = pi.on_peer_info_change(withdrawn);
    co_await std::move(ignoring);
    co_await t.settle_tick_routines();
    EXPECT_EQ(t.counts(), (TickRunCounts{0, 2, 2, 1, 0, 1, 0}));
    PeerInfoChangeEvent changed{kTickPI, nullptr, t.f->controllers->get_current_peer_info(kTickPI)};
    auto handling = pi.on_peer_info_change(changed);
    co_await std::move(handling);
    co_await t.settle_tick_routines();
    EXPECT_EQ(t.counts(), (TickRunCounts{0, 3, 3, 2, 0, 2, 0}));
  });
  EXPECT_EQ(t.f->rtab(log::Level::Warn),
            std::vector<std::string>{"[PublicInternet] closest_peers_refresh tick failed: no closest peers"});
}

TEST(PublicInternetTickTest, OnlyCommitsOfDialInfoConfirmationOrRelaysTickRelayManagement) {
  TickFixture t(true);
  force_stages(t, Out::NeedsBootstrap, In::NeedsRelays, true);
  PublicInternetRoutingDomainController& pi = t.pi();
  struct Case {
    RoutingDomainCommitEvent event;
    int relay_runs;
  };
  const std::vector<Case> cases = {
      {{kTickLN, true, true, true, true}, 0},
      {{kTickPI, true, false, false, false}, 0},  // protocols, address types or capabilities only
      {{kTickPI, true, false, true, false}, 1},
  };
  run_tick_test([&]() -> Awaitable<void> {
    for (const Case& c : cases) {
      auto handling = pi.on_routing_domain_commit(c.event);
      co_await std::move(handling);
      co_await t.settle_tick_routines();
      EXPECT_EQ(t.runs[kRelay], c.relay_runs);
    }
  });
}

TEST(PublicInternetTickTest, EachChangeOfStageIsLoggedOnce) {
  TickFixture t;
  PublicInternetRoutingDomainController& pi = t.pi();
  run_tick_test([&]() -> Awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto ticking = pi.tick();
      co_await std::move(ticking);
    }
    t.make_usable(kTickPI, 0, 0);
    auto ticking = pi.tick();
    co_await std::move(ticking);
    co_await t.settle_tick_routines();
  });
  std::vector<std::string> stage_lines;
  for (const std::string& line : t.f->rtab(log::Level::Debug))
    if (line.starts_with("[PublicInternet] stage: ")) stage_lines.push_back(line);
  EXPECT_EQ(stage_lines,
            (std::vector<std::string>{"[PublicInternet] stage: outbound=Invalid inbound=Invalid",
                                      "[PublicInternet] stage: outbound=NeedsBootstrap inbound=ReadyToPublish"}));
  EXPECT_EQ(t.runs[kBoot], 1);
}

TEST(PublicInternetTickTest, StartupSubscribesTheHandlersAndShutdownRemovesThem) {
  TickFixture t;
  t.make_usable(kTickPI, 20, 1);
  PublicInternetRoutingDomainController& pi = t.pi();
  const auto events = t.f->posted_by([&]() -> Awaitable<void> {
    auto starting = pi.startup();
    EXPECT_TRUE(co_await std::move(starting));
    EXPECT_NE(pi.get_published_peer_info(), nullptr);
    // The publication's event reaches the handler: ping validation runs
    // (at least NeedsPublishedPeerInfo).
    for (int i = 0; i < 200 && t.runs[kPing] == 0; ++i) co_await yield_now();
    EXPECT_EQ(t.runs[kPing], 1);
    auto stopping = pi.shutdown();
    co_await std::move(stopping);
    EXPECT_EQ(pi.get_published_peer_info(), nullptr);
  });
  EXPECT_EQ(events.size(), 2u);  // published, withdrawn
}

}  // namespace
}  // namespace lumerk::testing::controller_tick_test
