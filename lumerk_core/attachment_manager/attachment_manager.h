// The attachment manager, the core's last component: it keeps the node's
// attachment state and runs the attachment maintainer, which brings the
// network up while the application wants the node attached, keeps the
// state current, restarts the network when the platform network asks for
// it and takes it down on detach and at shut-down. Its tick, once a second,
// also posts the core's TickEvent.
//
// The application's attach and detach only set or clear `maintain_peers`;
// the maintainer acts on it, one run at a time.
//
// Lock order: `inner` first; while it is held the level calculation takes
// the routing table's health mutex, then the calculator's mutex and the
// routing table's locks, and the restart check takes the network manager's
// components lock shared. Nothing is awaited under `inner`, and the update
// callback is called with no lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_core/attachment_manager/attachment_layers.h"
#include "lumerk_core/attachment_manager/attachment_level_calculator.h"
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/interval.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk {

struct AttachmentManagerStartupContext {
  // Started by init, shut down by terminate.
  std::shared_ptr<StartupLock> initialize_lock = std::make_shared<StartupLock>();
  // Started by post_init, shut down by pre_terminate; every maintainer run
  // holds it shared.
  std::shared_ptr<StartupLock> attachment_lock = std::make_shared<StartupLock>();
  std::string debug_text() const;
};

// What the manager drives and reads; absent parts are the core's own
// (network manager, RPC processor and routing table of the registry).
struct AttachmentManagerParts {
  std::shared_ptr<AttachmentLayers> layers;
  std::shared_ptr<AttachmentLevelSource> level_source;
};

class AttachmentManager final : public LumerkComponentBase<AttachmentManager> {
 public:
  static constexpr uint32_t kTickIntervalMs = 1000;
  static constexpr TimestampDuration kTickLagReportedAboveUs = 2'000'000;
  static constexpr TimestampDuration kBindRetryDelayUs = 10'000'000;
  static constexpr uint32_t kPreTerminatePollMs = 100;
  // A shut-down still waiting for Detached says so this often.
  static constexpr TimestampDuration kStuckDetachWarningUs = 10'000'000;
  // ... and after this long stops waiting, so that a stop that never ends
  // cannot hold the program's quit.
  static constexpr TimestampDuration kDetachWaitBoundUs = 15'000'000;
  // Then the maintainer's stop cancels the detach's stop that is running,
  // and the detach goes on with the rest; the run is waited for this long.
  static constexpr uint32_t kCancelledDetachBoundMs = 5000;

  AttachmentManager(const LumerkComponentRegistry& registry, std::shared_ptr<AttachmentManagerStartupContext> context,
                    AttachmentManagerParts parts = {});

  std::string_view name() const override { return "AttachmentManager"; }
  LogFacilityMap log_facilities() const override;
  Awaitable<Result<void, ErrorReport>> init() override;
  // Starts the maintainer: the ready-event subscription, the attachment
  // lock and the tick interval (its first tick at once).
  Awaitable<Result<void, ErrorReport>> post_init() override;
  // Waits until the node is Detached (the maintainer's next run detaches
  // it), then stops the maintainer. `maintain_peers` stays as it is. After
  // kDetachWaitBoundUs it logs at error level the detach's stop still
  // running and stops the maintainer all the same: its run's token cancels
  // that stop, the detach makes the stops after it, and the run is joined
  // within kCancelledDetachBoundMs (or, past that too, left running).
  Awaitable<void> pre_terminate() override;
  Awaitable<void> terminate() override;
  std::string debug_text() const override;

  // --- the application's requests ---
  // NotInitialized before init or while the maintainer is not running;
  // Generic "Already attached" when the flag was set already.
  APIResult<void> request_attach();
  // NotInitialized before init; Generic "Already detached" when the flag
  // was clear.
  APIResult<void> request_detach();

  // --- the maintainer ---
  // One tick of the interval: starts a maintainer run when due (without
  // waiting for it) and posts the TickEvent.
  Awaitable<void> maintainer_tick();
  // One maintainer run at the tick time `cur_ts`; always succeeds.
  Awaitable<Result<void, ErrorReport>> maintainer_task(StopToken stop, Timestamp last_ts, Timestamp cur_ts);
  // Starts the network bottom up: network manager, RPC processor, routing
  // table; a failing layer stops those started before it.
  Awaitable<Result<StartupOutcome, ErrorReport>> attach();
  // Stops the routing table's network work, the network manager, then the
  // RPC processor. Only after a successful attach. Each stop logs at debug
  // level as it begins and ends, and is kept as `detach_stop` meanwhile.
  // A stop running when `stop` fires is cancelled (logged at warn level)
  // and the stops after it are still made, to their end.
  Awaitable<void> detach(StopToken stop = {});

  // --- state ---
  // The current record, the level re-evaluated first while attached.
  LumerkStateAttachment get_lumerk_state();
  // The ready-event handler: re-evaluates an attached state.
  void refresh_attached_state();
  AttachmentState attachment_state() const;
  bool maintain_peers() const;
  const AttachmentLevelCalculator& level_calculator() const { return level_calculator_; }

 private:
  using Guard = std::unique_lock<std::mutex>;
  // Given the still-locked `inner` after the record is stored; releases it.
  using Completion = std::function<void(Guard)>;

  struct Inner {
    std::optional<Timestamp> last_public_internet_ready_changed_ts;
    std::optional<Timestamp> last_local_network_ready_changed_ts;
    std::optional<Timestamp> attach_ts;
    std::optional<Timestamp> bind_retry_ts;
    std::optional<Timestamp> last_tick_ts;
    std::optional<EventBusSubscription> routing_domain_ready_subscription;
    LumerkStateAttachment last_lumerk_state_attachment;
    Timestamp started_ts = 0;
    std::optional<IntervalHandle> tick_interval;
    bool maintain_peers = false;
    AttachmentState attachment_state = AttachmentState::Detached;
    // The detach's stop that is running, if one is.
    std::optional<std::string_view> detach_stop;
  };

  // Detached, Attaching or Detaching; an attached state is refused.
  void update_attachment_state(Guard guard, AttachmentState state, Completion completion = nullptr);
  void update_attached_state(Guard guard, Completion completion = nullptr);
  void commit_attachment_update(Guard guard, LumerkStateAttachment record, Completion completion);
  // One step of a run; true when another step is to follow at once.
  Awaitable<bool> maintainer_step(Timestamp cur_ts);
  // One stop of the detach, named in its log lines and in `detach_stop`;
  // false when `cancel` fired before it ended, which cancelled it.
  Awaitable<bool> detach_stop(std::string_view stop, Awaitable<void> stopping, const StopToken& cancel);
  void attach_log(log::Level level, std::string message) const;

  std::shared_ptr<AttachmentManagerStartupContext> startup_context_;
  std::shared_ptr<AttachmentLayers> layers_;
  AttachmentLevelCalculator level_calculator_;
  std::shared_ptr<AttachmentLevelSource> level_source_;
  TickTask<ErrorReport> attachment_maintainer_task_;
  std::once_flag routine_set_;
  mutable std::mutex inner_mutex_;
  Inner inner_;  // under inner_mutex_
};

}  // namespace lumerk
