#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_domains/own_peer_info.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/contact_method_choice.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/relay_choice.h"
#include "lumerk_core/routing_table/node_refs/dial_info_sequencing.h"

namespace lumerk {

namespace {

std::string domain_prefix(RoutingDomain domain) { return "[" + std::string(to_string(domain)) + "] "; }

// The same description apart from timestamps, signatures and relay kinds.
bool same_peer_info(const PeerInfo& a, const PeerInfo& b) {
  return a.routing_domain() == b.routing_domain() && a.node_ids() == b.node_ids() &&
         a.node_info().equivalent(b.node_info());
}

// Without a hook the public internet computes its relay requirements and
// the local network needs no relays.
RoutingDomainDetailBuilders detail_builders(const RoutingDomainControllerHooks& hooks, RoutingDomain domain) {
  RelayRequirementsComputer requirements = hooks.compute_relay_requirements;
  if (!requirements && domain == RoutingDomain::PublicInternet) requirements = compute_relay_requirements;
  if (!requirements)
    requirements = [](const RoutingDomainDetail& detail) {
      auto none = std::make_shared<RelayRequirements>();
      none->routing_domain = detail.routing_domain();
      return SharedRelayRequirements(std::move(none));
    };
  return {build_own_peer_info, std::move(requirements)};
}

template <class Detail, class Lock>
void lock_detail_of(const Lock& lock, void (*visit)(void*, RoutingDomainDetail&), void* context, bool mut) {
  if (mut)
    lock.write([&](Detail& d) { visit(context, d); });
  else
    lock.read([&](const Detail& d) { visit(context, const_cast<Detail&>(d)); });
}

}  // namespace

std::string RoutingDomainController::debug_text_of(std::string_view name) const {
  const SharedPeerInfo published = get_published_peer_info();
  return std::string(name) + " { unlocked_inner: " + std::string(name) +
         "UnlockedInner { detail: " + detail([](const RoutingDomainDetail& d) { return d.debug_text(); }) +
         ", published_peer_info: " + (published ? published->debug_text() : std::string("None")) + " } }";
}

RoutingDomainReadiness RoutingDomainController::compute_readiness() const {
  if (hooks_.compute_readiness) return hooks_.compute_readiness(*this);
  return compute_domain_readiness();
}

RoutingDomainReadiness RoutingDomainController::readiness_snapshot(bool& usable) const {
  RoutingDomainReadiness readiness;
  bool confirmed = false;
  bool relays_present = false;
  detail([&](const RoutingDomainDetail& d) {
    readiness.relay_requirements = d.relay_requirements();
    readiness.opt_relay_compilation = d.relay_compilation();
    readiness.current_peer_info = d.make_peer_info();
    confirmed = d.confirmed();
    usable = !d.outbound_protocols().empty() && !d.address_types().empty();
    readiness.entry_summary = d.entry_summary();
    readiness.low_water_mark = d.low_water_mark();
    relays_present = !d.relays().empty();
  });
  const bool relays_needed = readiness.relay_requirements && readiness.relay_requirements->needs_relays();
  readiness.inbound = inbound_stage(confirmed, usable, relays_needed, relays_present);
  return readiness;
}

RoutingDomainHealth RoutingDomainController::routing_domain_health() const {
  const RoutingDomainReadiness readiness = compute_readiness();
  const bool inbound_ready = routing_domain() == RoutingDomain::PublicInternet ? readiness.published
                                                                               : readiness.ready_to_publish();
  return {readiness.entry_summary, readiness.low_water_mark, inbound_ready, readiness.ready_to_operate};
}

SharedPeerInfo RoutingDomainController::get_published_peer_info() const {
  std::lock_guard lock(published_peer_info_mutex_);
  return published_peer_info_;
}

bool RoutingDomainController::publish(bool purge_and_reset) {
  // The purge takes the routing table's lock and the reset the route
  // store's while the published peer info is locked: the caller holds none.
  assert(StripedSharedMutex::held_by_this_thread() == 0);
  const RoutingDomain domain = routing_domain();
  const RoutingDomainReadiness readiness = compute_readiness();
  if (!readiness.ready_to_publish() || !readiness.current_peer_info) return false;
  const SharedPeerInfo& current = readiness.current_peer_info;

  SharedPeerInfo old;
  {
    std::lock_guard lock(published_peer_info_mutex_);
    if (publication_closed_) return false;
    if (published_peer_info_ && same_peer_info(*published_peer_info_, *current)) return false;
    core_log(log::Level::Debug, "rtab", log_key(),
             domain_prefix(domain) + "Published new peer info: " + current->to_text());
    if (purge_and_reset && hooks_.purge_entries_with_overlapping_dial_info) {
      const std::size_t purged = hooks_.purge_entries_with_overlapping_dial_info(domain, current->node_info());
      if (purged != 0)
        core_log(
            log::Level::Debug, "rtab", log_key(),
            domain_prefix(domain) + "Purged " + std::to_string(purged) + " entries with dial info overlapping our own");
    }
    old = std::exchange(published_peer_info_, current);
    if (purge_and_reset && hooks_.reset_after_node_info_change) hooks_.reset_after_node_info_change();
  }
  if (auto posted = event_bus().post(PeerInfoChangeEvent{domain, std::move(old), current}); !posted)
    core_log(log::Level::Debug, "rtab", log_key(), "Failed to post event: " + posted.error().to_string());
  return true;
}

void RoutingDomainController::unpublish(bool reset) {
  assert(StripedSharedMutex::held_by_this_thread() == 0);
  const RoutingDomain domain = routing_domain();
  std::lock_guard lock(published_peer_info_mutex_);
  if (!published_peer_info_) return;
  core_log(log::Level::Debug, "rtab", log_key(), domain_prefix(domain) + "Unpublished peer info");
  SharedPeerInfo old = std::exchange(published_peer_info_, nullptr);
  if (reset && hooks_.reset_after_node_info_change) hooks_.reset_after_node_info_change();
  if (auto posted = event_bus().post(PeerInfoChangeEvent{domain, std::move(old), nullptr}); !posted)
    core_log(log::Level::Debug, "rtab", log_key(), "Failed to post event: " + posted.error().to_string());
}

void RoutingDomainController::open_publication() {
  std::lock_guard lock(published_peer_info_mutex_);
  publication_closed_ = false;
}

void RoutingDomainController::close_publication() {
  std::lock_guard lock(published_peer_info_mutex_);
  publication_closed_ = true;
}

std::optional<ContactMethod> RoutingDomainController::get_best_contact_method(
    const ContactMethodRequest& request) const {
  std::vector<ContactMethod> methods = get_contact_method(request);
  if (methods.empty()) return std::nullopt;
  return std::move(methods.front());
}

std::vector<DialInfoDetail> RoutingDomainController::reachable_dial_info_details(const NodeInfo& source,
                                                                                 const DialInfoHolder& target,
                                                                                 ProtocolTypeSet protocols,
                                                                                 AddressTypeSet address_types,
                                                                                 Sequencing sequencing) const {
  return usable_dial_info_details(source, target, protocols, address_types, sequencing);
}

Awaitable<Result<void, ErrorReport>> RoutingDomainController::tick_task(RoutingDomainTask& task) {
  auto ticking = task.tick();
  co_return co_await std::move(ticking);
}

Awaitable<void> RoutingDomainController::stop_task(RoutingDomainTask& task, std::string line) const {
  core_log(log::Level::Debug, "rtab", log_key(), std::move(line));
  auto stopping = task.stop();
  auto stopped = co_await std::move(stopping);
  if (!stopped)
    core_log(log::Level::Warn, "rtab", log_key(), task.name() + " not stopped: " + stopped.error().to_string());
}

Awaitable<Result<void, ErrorReport>> RoutingDomainController::startup() {
  open_publication();
  publish_peer_info();
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> RoutingDomainController::shutdown() {
  // Closed first: a publication racing the shut-down comes before the
  // withdrawal or not at all.
  close_publication();
  unpublish_peer_info();
  co_return;
}

Awaitable<Result<void, ErrorReport>> RoutingDomainController::load_persisted_state(TableDB) {
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> RoutingDomainController::save_persisted_state(TableDBTransaction) {
  co_return Result<void, ErrorReport>{};
}

RoutingDomainTaskRoutine RoutingDomainController::routine_of(RoutingDomainTaskRoutine hook) {
  if (hook) return hook;
  return [](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
    co_return Result<void, ErrorReport>{};
  };
}

// --- PublicInternet ---

PublicInternetRoutingDomainController::PublicInternetRoutingDomainController(const LumerkComponentRegistry& registry,
                                                                             RoutingDomainControllerHooks hooks)
    : RoutingDomainController(registry, std::move(hooks)),
      detail_(registry, std::make_unique<PublicInternetRoutingDomainDetail>(
                            registry, detail_builders(hooks_, RoutingDomain::PublicInternet))),
      bootstrap_task_(RoutingDomainTask::new_tick_task("bootstrap_task", 1)),
      peer_minimum_refresh_task_(RoutingDomainTask::new_tick_task("peer_minimum_refresh_task", 1)),
      closest_peers_refresh_task_(
          RoutingDomainTask::new_tick_task_ms("closest_peers_refresh_task", hooks_.closest_peers_refresh_period_ms)),
      ping_validator_public_internet_task_(RoutingDomainTask::new_tick_task("ping_validator_public_internet_task", 1)),
      relay_management_task_(RoutingDomainTask::new_tick_task("relay_management_task", 1)),
      private_route_management_task_(RoutingDomainTask::new_tick_task("private_route_management_task", 1)) {
  // Without a hook, create() binds the controller's own routines.
  if (hooks_.bootstrap) bootstrap_task_.set_routine(hooks_.bootstrap);
  if (hooks_.peer_minimum_refresh) peer_minimum_refresh_task_.set_routine(hooks_.peer_minimum_refresh);
  if (hooks_.closest_peers_refresh) closest_peers_refresh_task_.set_routine(hooks_.closest_peers_refresh);
  ping_validator_public_internet_task_.set_routine(routine_of(hooks_.ping_validator_public_internet));
  // Without a hook, create() binds the controller's own routine.
  if (hooks_.relay_management) relay_management_task_.set_routine(hooks_.relay_management);
  // Without a hook, create() binds the controller's own routine.
  if (hooks_.private_route_management) private_route_management_task_.set_routine(hooks_.private_route_management);
}

std::shared_ptr<PublicInternetRoutingDomainController> PublicInternetRoutingDomainController::create(
    const LumerkComponentRegistry& registry, RoutingDomainControllerHooks hooks) {
  std::shared_ptr<PublicInternetRoutingDomainController> controller(
      new PublicInternetRoutingDomainController(registry, std::move(hooks)));
  // The bootstrap is this controller's own routine unless a hook replaces
  // it.
  if (!controller->hooks_.bootstrap)
    controller->bootstrap_task_.set_routine(
        [weak = std::weak_ptr<PublicInternetRoutingDomainController>(controller)](
            StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
          auto self = weak.lock();
          if (!self) co_return Result<void, ErrorReport>{};
          auto running = self->bootstrap_task_routine(std::move(stop), last_ts, cur_ts);
          co_return co_await std::move(running);
        });
  // Relay management is this controller's own routine unless a hook
  // replaces it.
  if (!controller->hooks_.relay_management)
    controller->relay_management_task_.set_routine(
        [weak = std::weak_ptr<PublicInternetRoutingDomainController>(controller)](
            StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
          auto self = weak.lock();
          if (!self) co_return Result<void, ErrorReport>{};
          auto running = self->relay_management_task_routine(std::move(stop), last_ts, cur_ts);
          co_return co_await std::move(running);
        });
  const std::weak_ptr<PublicInternetRoutingDomainController> weak = controller;
  if (!controller->hooks_.peer_minimum_refresh)
    controller->peer_minimum_refresh_task_.set_routine(
        [weak](StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
          auto self = weak.lock();
          if (!self) co_return Result<void, ErrorReport>{};
          auto running = self->peer_minimum_refresh_task_routine(std::move(stop), last_ts, cur_ts);
          co_return co_await std::move(running);
        });
  if (!controller->hooks_.closest_peers_refresh)
    controller->closest_peers_refresh_task_.set_routine(
        [weak](StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
          auto self = weak.lock();
          if (!self) co_return Result<void, ErrorReport>{};
          auto running = self->closest_peers_refresh_task_routine(std::move(stop), last_ts, cur_ts);
          co_return co_await std::move(running);
        });
  if (!controller->hooks_.private_route_management)
    controller->private_route_management_task_.set_routine(
        [weak](StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
          auto self = weak.lock();
          if (!self) co_return Result<void, ErrorReport>{};
          auto running = self->private_route_management_task_routine(std::move(stop), last_ts, cur_ts);
          co_return co_await std::move(running);
        });
  return controller;
}

std::string PublicInternetRoutingDomainController::debug_text() const {
  return debug_text_of("PublicInternetRoutingDomainController");
}

std::unique_ptr<RoutingDomainEditor> PublicInternetRoutingDomainController::edit() const {
  return std::make_unique<PublicInternetRoutingDomainEditor>(detail_);
}

std::vector<ContactMethod> PublicInternetRoutingDomainController::get_contact_method(
    const ContactMethodRequest& request) const {
  return public_internet_contact_methods(request);
}

void PublicInternetRoutingDomainController::lock_detail(DetailVisitor visit, void* context, bool mut) const {
  lock_detail_of<RoutingDomainDetail>(detail_, visit, context, mut);
}

Awaitable<void> PublicInternetRoutingDomainController::stop_tasks() {
  const std::array<std::pair<RoutingDomainTask*, const char*>, 6> steps = {{
      {&bootstrap_task_, "stopping PublicInternet bootstrap task"},
      {&peer_minimum_refresh_task_, "stopping PublicInternet peer minimum refresh task"},
      {&closest_peers_refresh_task_, "stopping PublicInternet closest peers refresh task"},
      {&ping_validator_public_internet_task_, "stopping PublicInternet ping_validator tasks"},
      {&relay_management_task_, "stopping PublicInternet relay management task"},
      {&private_route_management_task_, "stopping PublicInternet private route management task"},
  }};
  for (const auto& step : steps) {
    auto stopping = stop_task(*step.first, step.second);
    co_await std::move(stopping);
  }
}

// --- LocalNetwork ---

LocalNetworkRoutingDomainController::LocalNetworkRoutingDomainController(const LumerkComponentRegistry& registry,
                                                                         RoutingDomainControllerHooks hooks)
    : RoutingDomainController(registry, std::move(hooks)),
      detail_(registry, std::make_unique<LocalNetworkRoutingDomainDetail>(
                            registry, detail_builders(hooks_, RoutingDomain::LocalNetwork))),
      ping_validator_local_network_task_(RoutingDomainTask::new_tick_task("ping_validator_local_network_task", 1)) {
  ping_validator_local_network_task_.set_routine(routine_of(hooks_.ping_validator_local_network));
}

std::shared_ptr<LocalNetworkRoutingDomainController> LocalNetworkRoutingDomainController::create(
    const LumerkComponentRegistry& registry, RoutingDomainControllerHooks hooks) {
  return std::shared_ptr<LocalNetworkRoutingDomainController>(
      new LocalNetworkRoutingDomainController(registry, std::move(hooks)));
}

std::string LocalNetworkRoutingDomainController::debug_text() const {
  return debug_text_of("LocalNetworkRoutingDomainController");
}

std::unique_ptr<RoutingDomainEditor> LocalNetworkRoutingDomainController::edit() const {
  return std::make_unique<LocalNetworkRoutingDomainEditor>(detail_);
}

std::vector<ContactMethod> LocalNetworkRoutingDomainController::get_contact_method(
    const ContactMethodRequest& request) const {
  if (!request.peer_a || !request.peer_b) return {};
  const PeerInfo& a = *request.peer_a;
  const PeerInfo& b = *request.peer_b;
  const bool common_kind = std::any_of(a.node_ids().begin(), a.node_ids().end(), [&](const NodeId& id) {
    return b.node_ids().typed_group_contains_kind(id.kind());
  });
  if (!common_kind) return {};
  std::vector<ContactMethod> out;
  for (const DialInfoDetail& detail : reachable_dial_info_details(a.node_info(), b.node_info(), request.protocol_types,
                                                                  request.address_types, request.sequencing)) {
    if (detail.class_ != DialInfoClass::Direct) {
      core_log(log::Level::Warn, "rtab", log_key(),
               "LocalNetwork dial info found with non-direct class: " + detail.to_string() + ":\n" + b.debug_text());
      continue;
    }
    ContactMethod method = ContactMethod::Direct{detail.dial_info};
    if (std::find(out.begin(), out.end(), method) == out.end()) out.push_back(std::move(method));
  }
  return out;
}

void LocalNetworkRoutingDomainController::lock_detail(DetailVisitor visit, void* context, bool mut) const {
  lock_detail_of<LocalNetworkRoutingDomainDetail>(detail_, visit, context, mut);
}

RoutingDomainReadiness LocalNetworkRoutingDomainController::compute_domain_readiness() const {
  bool usable = false;
  RoutingDomainReadiness readiness = readiness_snapshot(usable);
  readiness.outbound = usable && network_started() ? PublicInternetReadinessStage::ReadyToOperate
                                                   : PublicInternetReadinessStage::Invalid;
  readiness.ready_to_operate = readiness.outbound == PublicInternetReadinessStage::ReadyToOperate;
  readiness.published = readiness.ready_to_publish() && get_published_peer_info() != nullptr;
  return readiness;
}

Awaitable<Result<void, ErrorReport>> LocalNetworkRoutingDomainController::tick() {
  const RoutingDomainReadiness readiness = compute_readiness();
  if (readiness.outbound < PublicInternetReadinessStage::NeedsPublishedPeerInfo) co_return Result<void, ErrorReport>{};
  auto ticking = tick_task(ping_validator_local_network_task_);
  co_return co_await std::move(ticking);
}

Awaitable<void> LocalNetworkRoutingDomainController::stop_tasks() {
  auto stopping = stop_task(ping_validator_local_network_task_, "stopping LocalNetwork ping_validator tasks");
  co_await std::move(stopping);
}

}  // namespace lumerk
