// The public internet controller's readiness, its tick with the stage log,
// the flap detectors and the task gating, its two event handlers and its
// start-up and shut-down, and its persisted state.
#include <array>
#include <fmt/format.h>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/persisted_state.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"

namespace lumerk {

namespace {

using Stage = PublicInternetReadinessStage;

std::span<const uint8_t> persisted_state_key() {
  return {reinterpret_cast<const uint8_t*>(kPublicInternetPersistedStateKey.data()),
          kPublicInternetPersistedStateKey.size()};
}

std::string_view ready_text(bool ready) { return ready ? "true" : "false"; }

Awaitable<void> run_public_internet_commit_handler(std::weak_ptr<PublicInternetRoutingDomainController> weak,
                                                   std::shared_ptr<const RoutingDomainCommitEvent> event) {
  auto self = weak.lock();
  if (!self) co_return;
  auto handling = self->on_routing_domain_commit(*event);
  co_await std::move(handling);
}

Awaitable<void> run_public_internet_peer_info_handler(std::weak_ptr<PublicInternetRoutingDomainController> weak,
                                                      std::shared_ptr<const PeerInfoChangeEvent> event) {
  auto self = weak.lock();
  if (!self) co_return;
  auto handling = self->on_peer_info_change(*event);
  co_await std::move(handling);
}

}  // namespace

PublicInternetReadinessInputs PublicInternetRoutingDomainController::readiness_inputs() const {
  SharedEntrySummary summary;
  SharedLowWaterMark mark;
  detail([&](const RoutingDomainDetail& d) {
    summary = d.entry_summary();
    mark = d.low_water_mark();
  });
  const Timestamp now = raw_timestamp();
  const std::vector<CryptoKind> kinds(kValidCryptoKinds.begin(), kValidCryptoKinds.end());
  std::lock_guard lock(no_responsive_since_mutex_);
  return readiness_inputs_of(kinds, summary ? *summary : EntrySummary{}, mark ? *mark : LowWaterMark{},
                             no_responsive_since_, now, hooks_.min_peer_count);
}

RoutingDomainReadiness PublicInternetRoutingDomainController::compute_domain_readiness() const {
  bool usable = false;
  RoutingDomainReadiness readiness = readiness_snapshot(usable);
  if (!usable || !network_started()) {
    readiness.outbound = Stage::Invalid;
  } else if (const PublicInternetReadinessInputs inputs = readiness_inputs(); !inputs.needs_bootstrap.empty()) {
    readiness.outbound = Stage::NeedsBootstrap;
  } else if (!get_published_peer_info()) {
    readiness.outbound = Stage::NeedsPublishedPeerInfo;
  } else if (!inputs.needs_more_tested_nodes.empty()) {
    readiness.outbound = Stage::NeedsMoreTestedNodes;
  } else if (!safety_routes_ready()) {
    readiness.outbound = Stage::NeedsSafetyRoutes;
  } else {
    readiness.outbound = Stage::ReadyToOperate;
  }
  readiness.published = readiness.ready_to_publish() && get_published_peer_info() != nullptr;
  readiness.ready_to_operate = readiness.outbound == Stage::ReadyToOperate;
  return readiness;
}

bool PublicInternetRoutingDomainController::relay_management_due(const RoutingDomainReadiness& readiness) {
  if (readiness.inbound < PublicInternetInboundStage::NeedsRelays) return false;
  const bool asked = readiness.relay_requirements && readiness.relay_requirements->needs_relays();
  const bool held = readiness.opt_relay_compilation && !readiness.opt_relay_compilation->relay_list().empty();
  return asked || held;
}

void PublicInternetRoutingDomainController::log_stages(const RoutingDomainReadiness& readiness) const {
  const std::pair stages{readiness.outbound, readiness.inbound};
  std::lock_guard lock(last_logged_stages_mutex_);
  if (last_logged_stages_ == stages) return;
  core_log(log::Level::Debug, "rtab", log_key(), [&] {
    return fmt::format("[PublicInternet] stage: outbound={} inbound={}", to_string(stages.first),
                       to_string(stages.second));
  });
  last_logged_stages_ = stages;
}

void PublicInternetRoutingDomainController::watch_flapping(const RoutingDomainReadiness& readiness) {
  const Timestamp now = raw_timestamp();
  const bool ready = readiness.published && readiness.ready_to_operate;
  FlapUpdate update;
  {
    std::lock_guard lock(ready_flap_mutex_);
    update = ready_flap_detector_.update(now, ready);
  }
  if (update.flapped)
    core_log(
        log::Level::Debug, "rtab", log_key(),
        fmt::format("DEBUGWARN: [PublicInternet] public_internet_ready FLAPPING (penalty={:.1f}): now ready={} "
                    "(outbound={} inbound={})",
                    update.penalty, ready_text(ready), to_string(readiness.outbound), to_string(readiness.inbound)));

  std::set<NodeId> relay_set;
  for (const RoutingDomainRelay& relay : detail([](const RoutingDomainDetail& d) { return d.relays(); }))
    relay_set.insert(relay.relay_id);
  {
    std::lock_guard lock(relay_set_flap_mutex_);
    update = relay_set_flap_detector_.update(now, std::move(relay_set));
  }
  if (update.flapped)
    core_log(log::Level::Debug, "rtab", log_key(),
             fmt::format("DEBUGWARN: [PublicInternet] relay set FLAPPING (penalty={:.1f})", update.penalty));

  const bool routes_ready = safety_routes_ready();
  {
    std::lock_guard lock(safety_routes_flap_mutex_);
    update = safety_routes_flap_detector_.update(now, routes_ready);
  }
  if (update.flapped)
    core_log(log::Level::Debug, "rtab", log_key(),
             fmt::format("DEBUGWARN: [PublicInternet] safety_routes_ready FLAPPING (penalty={:.1f}): now ready={}",
                         update.penalty, ready_text(routes_ready)));
}

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::tick() {
  const RoutingDomainReadiness readiness = compute_readiness();
  const PublicInternetReadinessInputs inputs = readiness_inputs();
  log_stages(readiness);
  watch_flapping(readiness);
  const Stage out = readiness.outbound;
  // A network that stopped or restarted (the machine's network changed)
  // bootstraps again at once once it is back.
  if (out == Stage::Invalid) reset_bootstrap_backoff();
  const std::array<std::pair<RoutingDomainTask*, bool>, 6> gated = {{
      {&bootstrap_task_, out == Stage::NeedsBootstrap},
      {&peer_minimum_refresh_task_, out >= Stage::NeedsPublishedPeerInfo && !inputs.needs_peer_minimum_refresh.empty()},
      {&closest_peers_refresh_task_, out >= Stage::NeedsMoreTestedNodes},
      {&ping_validator_public_internet_task_, out >= Stage::NeedsPublishedPeerInfo},
      {&relay_management_task_, relay_management_due(readiness)},
      {&private_route_management_task_, out >= Stage::NeedsSafetyRoutes},
  }};
  for (const auto& [task, due] : gated) {
    if (!due) continue;
    auto ticking = tick_task(*task);
    auto ticked = co_await std::move(ticking);
    if (!ticked) co_return ticked;
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> PublicInternetRoutingDomainController::on_peer_info_change(const PeerInfoChangeEvent& event) {
  if (event.routing_domain != RoutingDomain::PublicInternet || !event.opt_new_peer_info) co_return;
  const RoutingDomainReadiness readiness = compute_readiness();
  const PublicInternetReadinessInputs inputs = readiness_inputs();
  const Stage out = readiness.outbound;
  struct Step {
    RoutingDomainTask* task;
    bool due;
    const char* name;
  };
  const std::array<Step, 4> steps = {{
      {&peer_minimum_refresh_task_, out >= Stage::NeedsPublishedPeerInfo && !inputs.needs_peer_minimum_refresh.empty(),
       "peer_minimum_refresh"},
      {&closest_peers_refresh_task_, out >= Stage::NeedsMoreTestedNodes, "closest_peers_refresh"},
      {&ping_validator_public_internet_task_, out >= Stage::NeedsPublishedPeerInfo, "ping_validator"},
      {&private_route_management_task_, out >= Stage::NeedsSafetyRoutes, "private_route_management"},
  }};
  for (const Step& step : steps) {
    if (!step.due) continue;
    auto ticking = tick_task(*step.task);
    auto ticked = co_await std::move(ticking);
    if (!ticked)
      core_log(log::Level::Warn, "rtab", log_key(),
               std::string("[PublicInternet] ") + step.name + " tick failed: " + ticked.error().to_string());
  }
}

Awaitable<void> PublicInternetRoutingDomainController::on_routing_domain_commit(const RoutingDomainCommitEvent& event) {
  if (event.routing_domain != RoutingDomain::PublicInternet) co_return;
  if (!event.confirmation_changed && !event.dial_info_changed && !event.relays_changed) co_return;
  if (!relay_management_due(compute_readiness())) co_return;
  auto ticking = tick_task(relay_management_task_);
  auto ticked = co_await std::move(ticking);
  if (!ticked)
    core_log(log::Level::Warn, "rtab", log_key(),
             "[PublicInternet] relay_management tick failed: " + ticked.error().to_string());
}

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::startup() {
  EventBus bus = event_bus();
  const std::weak_ptr<PublicInternetRoutingDomainController> weak = weak_from_this();
  EventBusSubscription commit =
      bus.subscribe<RoutingDomainCommitEvent>([weak](std::shared_ptr<const RoutingDomainCommitEvent> e) {
        return run_public_internet_commit_handler(weak, e);
      });
  EventBusSubscription peer_info = bus.subscribe<PeerInfoChangeEvent>(
      [weak](std::shared_ptr<const PeerInfoChangeEvent> e) { return run_public_internet_peer_info_handler(weak, e); });
  std::optional<EventBusSubscription> old_commit, old_peer_info;
  {
    std::lock_guard lock(subscriptions_mutex_);
    old_commit = std::exchange(commit_event_subscription_, commit);
    old_peer_info = std::exchange(peer_info_change_subscription_, peer_info);
  }
  if (old_commit) bus.unsubscribe(*old_commit);
  if (old_peer_info) bus.unsubscribe(*old_peer_info);
  {
    std::lock_guard lock(no_responsive_since_mutex_);
    no_responsive_since_.clear();
  }
  open_publication();
  publish_peer_info();
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> PublicInternetRoutingDomainController::shutdown() {
  EventBus bus = event_bus();
  std::optional<EventBusSubscription> commit, peer_info;
  {
    std::lock_guard lock(subscriptions_mutex_);
    commit = std::exchange(commit_event_subscription_, std::nullopt);
    peer_info = std::exchange(peer_info_change_subscription_, std::nullopt);
  }
  if (commit) bus.unsubscribe(*commit);
  if (peer_info) bus.unsubscribe(*peer_info);
  // Closed first: a publication racing the shut-down comes before the
  // withdrawal or not at all.
  close_publication();
  unpublish_peer_info();
  co_return;
}

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::load_persisted_state(TableDB db) {
  auto loading = db.load_json<PublicInternetPersistedState>(kPublicInternetPersistedStateColumn, persisted_state_key());
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return err(ErrorReport::from_api_error(std::move(loaded.error())));
  if (!*loaded) co_return Result<void, ErrorReport>{};
  auto mark = std::make_shared<const LowWaterMark>(std::move((*loaded)->low_water_mark));
  detail([&](const RoutingDomainDetail& d) {
    d.reset_low_water_mark();
    d.update_low_water_mark(mark);
  });
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::save_persisted_state(
    TableDBTransaction transaction) {
  const SharedLowWaterMark mark = detail([](const RoutingDomainDetail& d) { return d.low_water_mark(); });
  const PublicInternetPersistedState state{mark ? *mark : LowWaterMark{}};
  auto storing = transaction.store_json(kPublicInternetPersistedStateColumn, persisted_state_key(), state);
  auto stored = co_await std::move(storing);
  if (!stored) co_return err(ErrorReport::from_api_error(std::move(stored.error())));
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
