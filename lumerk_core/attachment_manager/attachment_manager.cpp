#include "lumerk_core/attachment_manager/attachment_manager.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table_health.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/stop_race.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {

namespace {

constexpr std::string_view kAttachFacility = "attach";
// The failed start-up's line goes to the module's own target.
constexpr std::string_view kAttachmentModuleTarget = "lumerk_core::attachment_manager";

TimestampDuration saturating_since(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }

Timestamp saturating_later(Timestamp t, TimestampDuration d) {
  return t > std::numeric_limits<Timestamp>::max() - d ? std::numeric_limits<Timestamp>::max() : t + d;
}

bool domain_ready(const SharedRoutingTableHealth& health, RoutingDomain domain) {
  if (!health) return false;
  auto it = health->routing_domain_health.find(domain);
  return it != health->routing_domain_health.end() && it->second.outbound_ready;
}

std::string optional_ts_text(const std::optional<Timestamp>& t) {
  return t ? fmt::format("Some({})", *t) : std::string("None");
}

std::string attachment_record_text(const LumerkStateAttachment& s) {
  return fmt::format(
      "LumerkStateAttachment {{ state: {}, public_internet_ready: {}, local_network_ready: {}, uptime: {}, "
      "attached_uptime: {}, reliable_peer_count: {}, live_peer_count: {}, estimated_network_size: {}, "
      "median_latency: {}, over_attached_nodes: {} }}",
      to_string(s.state), s.public_internet_ready, s.local_network_ready, s.uptime, optional_ts_text(s.attached_uptime),
      s.reliable_peer_count, s.live_peer_count, s.estimated_network_size, optional_ts_text(s.median_latency),
      s.over_attached_nodes);
}

// The interval's tick, the tick task's run and the ready-event handler
// hold only the registry and find the manager at each call.
std::shared_ptr<AttachmentManager> attachment_manager_of(const WeakLumerkComponentRegistry& weak) {
  const LumerkComponentRegistry registry = unwrap_or_log(weak.upgrade());
  return registry_component<AttachmentManager>(registry);
}

Awaitable<void> tick_attachment_manager(WeakLumerkComponentRegistry weak) {
  std::shared_ptr<AttachmentManager> manager = attachment_manager_of(weak);
  auto ticking = manager->maintainer_tick();
  co_await std::move(ticking);
}

Awaitable<Result<void, ErrorReport>> run_attachment_maintainer(WeakLumerkComponentRegistry weak, StopToken stop,
                                                               Timestamp last_ts, Timestamp cur_ts) {
  std::shared_ptr<AttachmentManager> manager = attachment_manager_of(weak);
  auto running = manager->maintainer_task(std::move(stop), last_ts, cur_ts);
  co_return co_await std::move(running);
}

Awaitable<void> refresh_attachment_manager(WeakLumerkComponentRegistry weak) {
  attachment_manager_of(weak)->refresh_attached_state();
  co_return;
}

}  // namespace

std::string AttachmentManagerStartupContext::debug_text() const {
  return "AttachmentManagerStartupContext { initialize_lock: " + initialize_lock->debug_text() +
         ", attachment_lock: " + attachment_lock->debug_text() + " }";
}

AttachmentManager::AttachmentManager(const LumerkComponentRegistry& registry,
                                     std::shared_ptr<AttachmentManagerStartupContext> context,
                                     AttachmentManagerParts parts)
    : LumerkComponentBase(registry),
      startup_context_(std::move(context)),
      layers_(parts.layers ? std::move(parts.layers) : registry_attachment_layers(registry.downgrade())),
      level_calculator_(parts.level_source ? parts.level_source : registry_level_source(registry.downgrade())),
      level_source_(parts.level_source ? std::move(parts.level_source) : registry_level_source(registry.downgrade())),
      attachment_maintainer_task_(
          TickTask<ErrorReport>::new_tick_task_ms("attachment_maintainer_task", kTickIntervalMs)) {
  inner_.started_ts = raw_timestamp();
}

LogFacilityMap AttachmentManager::log_facilities() const {
  return log_facility_map({{std::string(kAttachFacility), {}}});
}

void AttachmentManager::attach_log(log::Level level, std::string message) const {
  core_log(level, kAttachFacility, log_key(), std::move(message));
}

std::string AttachmentManager::debug_text() const {
  std::string inner;
  {
    std::lock_guard lock(inner_mutex_);
    inner = fmt::format(
        "AttachmentManagerInner {{ attachment_state: {}, last_lumerk_state_attachment: {}, "
        "last_public_internet_ready_changed_ts: {}, last_local_network_ready_changed_ts: {}, maintain_peers: {}, "
        "started_ts: {}, attach_ts: {}, bind_retry_ts: {}, last_tick_ts: {} }}",
        to_string(inner_.attachment_state), attachment_record_text(inner_.last_lumerk_state_attachment),
        optional_ts_text(inner_.last_public_internet_ready_changed_ts),
        optional_ts_text(inner_.last_local_network_ready_changed_ts), inner_.maintain_peers, inner_.started_ts,
        optional_ts_text(inner_.attach_ts), optional_ts_text(inner_.bind_retry_ts),
        optional_ts_text(inner_.last_tick_ts));
  }
  return "AttachmentManager { inner: " + inner + ", startup_context: " + startup_context_->debug_text() +
         ", level_calculator: " + level_calculator_.debug_text() + " }";
}

// --- lifecycle ---

Awaitable<Result<void, ErrorReport>> AttachmentManager::init() {
  auto starting = startup_context_->initialize_lock->startup();
  if (!starting) co_return err(ErrorReport(starting.error().to_string()));
  std::move(*starting).success();
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> AttachmentManager::post_init() {
  attach_log(log::Level::Debug, "starting attachment maintainer task");
  const WeakLumerkComponentRegistry weak = registry().downgrade();
  std::call_once(routine_set_, [&] {
    attachment_maintainer_task_.set_routine([weak](StopToken stop, Timestamp last_ts, Timestamp cur_ts) {
      return run_attachment_maintainer(weak, std::move(stop), last_ts, cur_ts);
    });
  });
  EventBusSubscription subscription = event_bus().subscribe<RoutingDomainReadyEvent>(
      [weak](std::shared_ptr<const RoutingDomainReadyEvent>) { return refresh_attachment_manager(weak); });
  {
    Guard guard(inner_mutex_);
    inner_.routing_domain_ready_subscription = subscription;
    auto starting = startup_context_->attachment_lock->startup();
    if (!starting) co_return err(ErrorReport(starting.error().to_string()));
    std::move(*starting).success();
  }
  // Started outside the lock: its first tick, at once, takes it.
  IntervalHandle ticks = interval(kTickIntervalMs, true, [weak] { return tick_attachment_manager(weak); });
  std::optional<IntervalHandle> previous;
  {
    Guard guard(inner_mutex_);
    previous = std::exchange(inner_.tick_interval, std::move(ticks));
  }
  if (previous) {
    auto stopping = previous->stop();
    co_await std::move(stopping);
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> AttachmentManager::pre_terminate() {
  auto shutting_down = startup_context_->attachment_lock->shutdown();
  auto shut = co_await std::move(shutting_down);
  StartupLockGuard guard = unwrap_or_log_with_message(std::move(shut), "should be initialized");

  // The ticks go on meanwhile; the next run takes the node down.
  const Timestamp waiting_since = monotonic_timestamp();
  Timestamp last_warning = waiting_since;
  bool detached = false;
  while (true) {
    const AttachmentState state = attachment_state();
    if (state == AttachmentState::Detached) {
      detached = true;
      break;
    }
    const Timestamp now = monotonic_timestamp();
    const TimestampDuration waited = saturating_since(now, waiting_since);
    if (waited >= kDetachWaitBoundUs) {
      std::optional<std::string_view> stop;
      {
        Guard lock(inner_mutex_);
        stop = inner_.detach_stop;
      }
      attach_log(log::Level::Error, "shutdown gave up waiting for the node to detach: state " +
                                        std::string(to_string(state)) + " after " + format_duration_us(waited) + ", " +
                                        (stop ? "still stopping the " + std::string(*stop) : "no detach stop running"));
      break;
    }
    if (saturating_since(now, last_warning) >= kStuckDetachWarningUs) {
      attach_log(log::Level::Warn, "shutdown still waiting for the node to detach: state " +
                                       std::string(to_string(state)) + " after " + format_duration_us(waited));
      last_warning = now;
    }
    auto sleeping = sleep(kPreTerminatePollMs);
    co_await std::move(sleeping);
  }

  std::optional<EventBusSubscription> subscription;
  std::optional<IntervalHandle> ticks;
  {
    Guard lock(inner_mutex_);
    subscription = std::exchange(inner_.routing_domain_ready_subscription, std::nullopt);
    ticks = std::exchange(inner_.tick_interval, std::nullopt);
  }
  if (subscription) event_bus().unsubscribe(*subscription);
  if (ticks) {
    auto stopping = ticks->stop();
    co_await std::move(stopping);
  }

  if (detached) {
    attach_log(log::Level::Debug, "stopping attachment maintainer task");
    auto stopping = attachment_maintainer_task_.stop();
    Result<void, ErrorReport> stopped = co_await std::move(stopping);
    if (!stopped) attach_log(log::Level::Warn, "attachment_maintainer not stopped: " + stopped.error().to_string());
  } else {
    // The run's token cancels the stop that holds the detach up; the detach
    // still makes the stops after it, so the network is torn down.
    attach_log(log::Level::Warn, "stopping attachment maintainer task, cancelling the detach's stop");
    const Timestamp cancelled_ts = monotonic_timestamp();
    auto stopping = timeout(kCancelledDetachBoundMs, attachment_maintainer_task_.stop());
    Result<Result<void, ErrorReport>, TimeoutError> stopped = co_await std::move(stopping);
    if (!stopped) {
      attach_log(log::Level::Error, "attachment maintainer task left running: its run did not end within " +
                                        format_duration_us(uint64_t{kCancelledDetachBoundMs} * 1000) +
                                        " of the cancel");
    } else {
      if (!*stopped) attach_log(log::Level::Warn, "attachment_maintainer not stopped: " + stopped->error().to_string());
      attach_log(log::Level::Info, "attachment maintainer task stopped " +
                                       format_duration_us(saturating_since(monotonic_timestamp(), cancelled_ts)) +
                                       " after the cancel, state " + std::string(to_string(attachment_state())));
    }
  }
  std::move(guard).success();
}

Awaitable<void> AttachmentManager::terminate() {
  auto shutting_down = startup_context_->initialize_lock->shutdown();
  auto shut = co_await std::move(shutting_down);
  StartupLockGuard guard = unwrap_or_log_with_message(std::move(shut), "should be initialized");
  std::move(guard).success();
}

// --- requests ---

APIResult<void> AttachmentManager::request_attach() {
  auto initialized = startup_context_->initialize_lock->enter();
  if (!initialized) return err(LumerkAPIError::not_initialized());
  Guard guard(inner_mutex_);
  // A maintainer that is not running (not yet, or no longer) could not act
  // on the flag.
  if (!startup_context_->attachment_lock->enter()) return err(LumerkAPIError::not_initialized());
  if (std::exchange(inner_.maintain_peers, true)) return err(LumerkAPIError::generic("Already attached"));
  return {};
}

APIResult<void> AttachmentManager::request_detach() {
  auto initialized = startup_context_->initialize_lock->enter();
  if (!initialized) return err(LumerkAPIError::not_initialized());
  Guard guard(inner_mutex_);
  if (!std::exchange(inner_.maintain_peers, false)) return err(LumerkAPIError::generic("Already detached"));
  return {};
}

// --- attach and detach ---

Awaitable<Result<StartupOutcome, ErrorReport>> AttachmentManager::attach() {
  attach_log(log::Level::Info, "Attaching...");
  auto starting_network = layers_->network_manager_startup();
  Result<StartupOutcome, ErrorReport> network = co_await std::move(starting_network);
  if (!network) co_return err(std::move(network.error()));
  if (*network == StartupOutcome::BindRetry) {
    attach_log(log::Level::Debug, "NetworkManager bind retry");
    co_return StartupOutcome::BindRetry;
  }
  attach_log(log::Level::Debug, "NetworkManager startup success");

  if (Result<void, ErrorReport> rpc = layers_->rpc_processor_startup(); !rpc) {
    auto stopping_network = layers_->network_manager_shutdown();
    co_await std::move(stopping_network);
    co_return err(std::move(rpc.error()));
  }

  auto starting_table = layers_->routing_table_startup();
  Result<void, ErrorReport> table = co_await std::move(starting_table);
  if (!table) {
    auto stopping_rpc = layers_->rpc_processor_shutdown();
    co_await std::move(stopping_rpc);
    auto stopping_network = layers_->network_manager_shutdown();
    co_await std::move(stopping_network);
    co_return err(std::move(table.error()));
  }

  layers_->send_network_update();
  attach_log(log::Level::Info, "Attach successful");
  co_return StartupOutcome::Success;
}

Awaitable<void> AttachmentManager::detach(StopToken stop) {
  attach_log(log::Level::Info, "Detaching...");
  // Only the stop running when the token fires is cancelled: the ones after
  // it still tear their layers down, and wait for no token.
  std::optional<std::string_view> cancelled;
  const auto made = [&](std::string_view name, bool ended) {
    if (ended || cancelled) return;
    cancelled = name;
    stop = StopToken{};
  };
  // Before the routing table withdraws the peer info: a confirmation that
  // ran on would publish it again.
  auto stopping_confirmation =
      detach_stop("dial info confirmation", layers_->network_manager_stop_dial_info_confirmation(), stop);
  made("dial info confirmation", co_await std::move(stopping_confirmation));
  auto stopping_table = detach_stop("routing table", layers_->routing_table_shutdown(), stop);
  made("routing table", co_await std::move(stopping_table));
  auto stopping_network = detach_stop("network manager", layers_->network_manager_shutdown(), stop);
  made("network manager", co_await std::move(stopping_network));
  auto stopping_rpc = detach_stop("rpc processor", layers_->rpc_processor_shutdown(), stop);
  made("rpc processor", co_await std::move(stopping_rpc));
  layers_->send_network_update();
  if (cancelled)
    attach_log(log::Level::Warn, "Detach cut short: the " + std::string(*cancelled) + "'s stop was cancelled");
  else
    attach_log(log::Level::Info, "Detach successful");
}

Awaitable<bool> AttachmentManager::detach_stop(std::string_view stop, Awaitable<void> stopping,
                                               const StopToken& cancel) {
  {
    Guard guard(inner_mutex_);
    inner_.detach_stop = stop;
  }
  attach_log(log::Level::Debug, "detach: stopping the " + std::string(stop));
  auto racing = race_stop(std::move(stopping), cancel);
  const bool ended = (co_await std::move(racing)).has_value();
  if (ended)
    attach_log(log::Level::Debug, "detach: stopped the " + std::string(stop));
  else
    attach_log(log::Level::Warn, "detach: cancelled the " + std::string(stop));
  Guard guard(inner_mutex_);
  inner_.detach_stop.reset();
  co_return ended;
}

// --- the maintainer ---

Awaitable<void> AttachmentManager::maintainer_tick() {
  const Timestamp now = monotonic_timestamp();
  std::optional<Timestamp> previous;
  {
    Guard guard(inner_mutex_);
    previous = std::exchange(inner_.last_tick_ts, now);
  }
  if (previous) {
    const TimestampDuration lag = saturating_since(now, *previous);
    if (lag > kTickLagReportedAboveUs) attach_log(log::Level::Debug, "tick lag: " + std::to_string(lag));
  }

  auto ticking = attachment_maintainer_task_.tick();
  Result<void, ErrorReport> ticked = co_await std::move(ticking);
  std::optional<ErrorReport> failure;
  if (!ticked) {
    failure = std::move(ticked.error());
  } else if (auto posted = event_bus().post(TickEvent{previous, now}); !posted) {
    failure = ErrorReport::wrap("failed to post TickEvent", posted.error());
  }
  if (failure) attach_log(log::Level::Warn, "attachment maintainer tick failed: " + failure->to_string());
}

Awaitable<Result<void, ErrorReport>> AttachmentManager::maintainer_task(StopToken stop, Timestamp, Timestamp cur_ts) {
  auto entered = startup_context_->attachment_lock->enter();
  if (!entered) {
    // The maintainer is being stopped: take the node down once more.
    Guard guard(inner_mutex_);
    if (inner_.attachment_state == AttachmentState::Detached || inner_.attachment_state == AttachmentState::Detaching)
      co_return Result<void, ErrorReport>{};
    attach_log(log::Level::Debug, "terminating attachment maintainer task");
    update_attachment_state(std::move(guard), AttachmentState::Detaching);
    // Only this detach can be cut short: the token fires when the shut-down
    // gives up on it. A user's detach or a restart runs inside the lock,
    // which the shut-down waits for before the token can fire, and always
    // runs to its end, so that an attach after it finds the network stopped.
    auto detaching = detach(stop);
    co_await std::move(detaching);
    update_attachment_state(Guard(inner_mutex_), AttachmentState::Detached);
    co_return Result<void, ErrorReport>{};
  }
  const StartupLockEnterGuard running = std::move(*entered);
  while (true) {
    auto stepping = maintainer_step(cur_ts);
    const bool again = co_await std::move(stepping);
    if (!again) break;
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<bool> AttachmentManager::maintainer_step(Timestamp cur_ts) {
  Guard guard(inner_mutex_);
  const AttachmentState state = inner_.attachment_state;
  const bool maintain = inner_.maintain_peers;
  // The bind-retry gate, evaluated (and an expired time cleared) in every
  // state.
  bool may_attach = false;
  if (!inner_.bind_retry_ts || *inner_.bind_retry_ts <= cur_ts) {
    inner_.bind_retry_ts.reset();
    may_attach = maintain;
  }

  if (is_attached(state)) {
    if (!maintain) {
      attach_log(log::Level::Debug, "stopped maintaining peers");
      update_attachment_state(std::move(guard), AttachmentState::Detaching);
      co_return true;
    }
    if (layers_->network_needs_restart()) {
      attach_log(log::Level::Info, "Restarting network");
      update_attachment_state(std::move(guard), AttachmentState::Detaching);
      co_return true;
    }
    update_attached_state(std::move(guard));
    co_return false;
  }

  if (state == AttachmentState::Detaching) {
    attach_log(log::Level::Debug, "shutting down attachment");
    guard.unlock();
    auto detaching = detach();
    co_await std::move(detaching);
    update_attachment_state(Guard(inner_mutex_), AttachmentState::Detached);
    co_return false;
  }

  if (!may_attach) co_return false;
  attach_log(log::Level::Debug, "attachment starting");
  guard.unlock();
  auto attaching = attach();
  Result<StartupOutcome, ErrorReport> outcome = co_await std::move(attaching);
  if (!outcome) {
    core_log(log::Level::Error, kAttachmentModuleTarget, log_key(),
             "attachment startup failed: " + outcome.error().to_string());
    co_return false;
  }
  if (*outcome == StartupOutcome::BindRetry) {
    attach_log(log::Level::Info, "waiting for network to bind...");
    Guard retry(inner_mutex_);
    inner_.bind_retry_ts = saturating_later(monotonic_timestamp(), kBindRetryDelayUs);
    co_return false;
  }
  attach_log(log::Level::Debug, "started maintaining peers");
  update_attachment_state(Guard(inner_mutex_), AttachmentState::Attaching);
  co_return false;
}

// --- state operations ---

void AttachmentManager::update_attachment_state(Guard guard, AttachmentState state, Completion completion) {
  const Timestamp now = monotonic_timestamp();
  std::optional<TimestampDuration> attached_uptime;
  switch (state) {
    case AttachmentState::Detached:
      inner_.attach_ts.reset();
      inner_.last_public_internet_ready_changed_ts.reset();
      inner_.last_local_network_ready_changed_ts.reset();
      break;
    case AttachmentState::Attaching:
      inner_.attach_ts = now;
      inner_.last_public_internet_ready_changed_ts = now;
      inner_.last_local_network_ready_changed_ts = now;
      attached_uptime = 0;
      break;
    case AttachmentState::Detaching:
      if (inner_.attach_ts) attached_uptime = saturating_since(now, *inner_.attach_ts);
      break;
    default:
      attach_log(log::Level::Error, "don't use this for attached states, use update_attached_state()");
      return;  // the completion is dropped uncalled; the guard releases the lock
  }
  inner_.attachment_state = state;
  LumerkStateAttachment record;
  record.state = state;
  record.uptime = saturating_since(now, inner_.started_ts);
  record.attached_uptime = attached_uptime;
  commit_attachment_update(std::move(guard), std::move(record), std::move(completion));
}

void AttachmentManager::update_attached_state(Guard guard, Completion completion) {
  const SharedRoutingTableHealth health = level_source_->health_snapshot();
  const Timestamp now = monotonic_timestamp();
  LumerkStateAttachment record;
  if (inner_.attach_ts) record.attached_uptime = saturating_since(now, *inner_.attach_ts);
  record.uptime = saturating_since(now, inner_.started_ts);
  record.state = level_calculator_.step();
  const AttachmentLevelInputs inputs = level_calculator_.last_inputs();
  inner_.attachment_state = record.state;
  record.public_internet_ready = domain_ready(health, RoutingDomain::PublicInternet);
  record.local_network_ready = domain_ready(health, RoutingDomain::LocalNetwork);
  record.reliable_peer_count = inputs.reliable_count;
  record.live_peer_count = inputs.live_count;
  record.estimated_network_size = inputs.estimated_network_size;
  record.median_latency = inputs.median_latency;
  record.over_attached_nodes = inputs.excess_kickable;
  commit_attachment_update(std::move(guard), std::move(record), std::move(completion));
}

void AttachmentManager::commit_attachment_update(Guard guard, LumerkStateAttachment record, Completion completion) {
  const LumerkStateAttachment& last = inner_.last_lumerk_state_attachment;
  auto readiness_changed = [&](bool was, bool now_ready, std::optional<Timestamp>& changed_ts,
                               std::string_view domain) {
    if (was == now_ready) return;
    const Timestamp now = monotonic_timestamp();
    if (changed_ts)
      attach_log(log::Level::Info, std::string(domain) + (now_ready ? "ready" : "unavailable") + " in " +
                                       format_duration_us(saturating_since(now, *changed_ts)));
    changed_ts = now;
  };
  readiness_changed(last.public_internet_ready, record.public_internet_ready,
                    inner_.last_public_internet_ready_changed_ts, "PublicInternet ");
  readiness_changed(last.local_network_ready, record.local_network_ready, inner_.last_local_network_ready_changed_ts,
                    "LocalNetwork ");
  const bool changed = last.state != record.state || last.public_internet_ready != record.public_internet_ready ||
                       last.local_network_ready != record.local_network_ready;
  inner_.last_lumerk_state_attachment = record;
  if (completion)
    completion(std::move(guard));
  else
    guard.unlock();
  if (!changed) return;
  const UpdateCallback callback = update_callback();
  if (callback && *callback) (*callback)(LumerkUpdate{std::move(record)});
}

void AttachmentManager::refresh_attached_state() {
  Guard guard(inner_mutex_);
  if (is_attached(inner_.attachment_state)) update_attached_state(std::move(guard));
}

LumerkStateAttachment AttachmentManager::get_lumerk_state() {
  std::optional<LumerkStateAttachment> copy;
  Completion take_copy = [this, &copy](Guard guard) {
    copy = inner_.last_lumerk_state_attachment;
    guard.unlock();
  };
  Guard guard(inner_mutex_);
  const AttachmentState state = inner_.attachment_state;
  if (is_attached(state))
    update_attached_state(std::move(guard), std::move(take_copy));
  else
    update_attachment_state(std::move(guard), state, std::move(take_copy));
  return copy.value_or(LumerkStateAttachment{});
}

AttachmentState AttachmentManager::attachment_state() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.attachment_state;
}

bool AttachmentManager::maintain_peers() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.maintain_peers;
}

}  // namespace lumerk
