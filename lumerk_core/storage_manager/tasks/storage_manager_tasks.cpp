// The storage manager's nine tick tasks: their routines, the tick hook
// that drives them, the background gate and the two inbound expiry passes.
#include "lumerk_core/storage_manager/tasks/storage_manager_tasks.h"

#include <array>
#include <limits>

#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tasks/check_outbound_transactions.h"
#include "lumerk_core/storage_manager/tasks/flush_record_stores_task.h"

namespace lumerk {

namespace {

using RunResult = StorageManagerTask::RunResult;

constexpr TimestampDuration kTickLagThresholdUs = 2'000'000;
constexpr TimestampDuration kWatchReinspectionIntervalUs = 30'000'000;
constexpr TimestampDuration kForegroundQuietUs = 5'000'000;

Timestamp saturating_add(Timestamp a, TimestampDuration b) {
  return a > std::numeric_limits<Timestamp>::max() - b ? std::numeric_limits<Timestamp>::max() : a + b;
}

// The registry and the storage manager of a routine's run: both must be
// there while one of its tasks runs.
LumerkComponentRegistry registry_of(const WeakLumerkComponentRegistry& weak) { return unwrap_or_log(weak.upgrade()); }

// A routine that awaits `body` with the storage manager and the tick's
// arguments.
template <class Body>
StorageManagerRoutineMaker body_routine(Body body) {
  return [body](WeakLumerkComponentRegistry weak) -> StorageManagerTask::Routine {
    return [weak, body](StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<RunResult> {
      std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(registry_of(weak));
      auto running = body(*sm, std::move(stop), last_ts, cur_ts);
      co_return co_await std::move(running);
    };
  };
}

StorageManagerRoutineMaker flush_record_stores_routine() {
  return body_routine([](const StorageManager& sm, StopToken stop, Timestamp last_ts, Timestamp cur_ts) {
    std::shared_ptr<const StorageManager> self = std::static_pointer_cast<const StorageManager>(sm.shared_from_this());
    RecordStoreHandleCopies handles{[self] { return self->local_record_store(); },
                                    [self] { return self->remote_record_store(); }};
    return flush_record_stores_task_routine(std::move(handles), std::move(stop), last_ts, cur_ts);
  });
}

StorageManagerRoutineMaker save_metadata_routine() {
  return [](WeakLumerkComponentRegistry weak) -> StorageManagerTask::Routine {
    return [weak](StopToken, Timestamp, Timestamp) -> Awaitable<RunResult> {
      std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(registry_of(weak));
      auto saving = sm->save_metadata();
      co_return co_await std::move(saving);
    };
  };
}

StorageManagerRoutineMaker offline_subkey_writes_missing() {
  return [](WeakLumerkComponentRegistry) -> StorageManagerTask::Routine {
    return [](StopToken, Timestamp, Timestamp) -> Awaitable<RunResult> {
      co_return err(ErrorReport("offline subkey writes task not installed"));
    };
  };
}

StorageManagerRoutineMaker check_outbound_watches_missing() {
  return [](WeakLumerkComponentRegistry) -> StorageManagerTask::Routine {
    return [](StopToken, Timestamp, Timestamp) -> Awaitable<RunResult> {
      co_return err(ErrorReport("check outbound watches task not installed"));
    };
  };
}

StorageManagerRoutineMaker rehydrate_records_missing() {
  return [](WeakLumerkComponentRegistry) -> StorageManagerTask::Routine {
    return [](StopToken, Timestamp, Timestamp) -> Awaitable<RunResult> {
      co_return err(ErrorReport("rehydrate records task not installed"));
    };
  };
}

}  // namespace

// --- the bodies owned elsewhere ---------------------------------------------
// (send_value_changes_task: send_value_changes.cpp)

// --- the routines -----------------------------------------------------------

void StorageManager::install_task_routines(StorageManagerTaskRoutines routines) {
  const WeakLumerkComponentRegistry weak = registry().downgrade();
  auto install = [&](std::string_view line, StorageManagerTask& task, std::optional<StorageManagerRoutineMaker>& given,
                     StorageManagerRoutineMaker built_in) {
    log(log::Level::Debug, std::string(line));
    task.set_routine((given ? *given : built_in)(weak));
  };
  install("starting flush record stores task", flush_record_stores_task_, routines.flush_record_stores,
          flush_record_stores_routine());
  install("starting save metadata task", save_metadata_task_, routines.save_metadata, save_metadata_routine());
  install("starting offline subkey writes task", offline_subkey_writes_task_, routines.offline_subkey_writes,
          offline_subkey_writes_missing());
  install("starting send value changes task", send_value_changes_task_, routines.send_value_changes,
          body_routine(&send_value_changes_task));
  install("starting check outbound watches task", check_outbound_watches_task_, routines.check_outbound_watches,
          check_outbound_watches_missing());
  install("starting check inbound watches task", check_inbound_watches_task_, routines.check_inbound_watches,
          body_routine([](const StorageManager& sm, StopToken stop, Timestamp last_ts, Timestamp cur_ts) {
            return sm.check_inbound_watches_task(std::move(stop), last_ts, cur_ts);
          }));
  install("starting check outbound transactions task", check_outbound_transactions_task_,
          routines.check_outbound_transactions, body_routine(&check_outbound_transactions_task));
  install("starting check inbound transactions task", check_inbound_transactions_task_,
          routines.check_inbound_transactions,
          body_routine([](const StorageManager& sm, StopToken stop, Timestamp last_ts, Timestamp cur_ts) {
            return sm.check_inbound_transactions_task(std::move(stop), last_ts, cur_ts);
          }));
  install("starting rehydrate records task", rehydrate_records_task_, routines.rehydrate_records,
          rehydrate_records_missing());
}

Awaitable<Result<void, ErrorReport>> StorageManager::check_inbound_watches_task(StopToken, Timestamp, Timestamp) const {
  if (std::optional<RemoteRecordStore> remote = remote_record_store()) remote->check_inbound_watches();
  co_return RunResult{};
}

Awaitable<Result<void, ErrorReport>> StorageManager::check_inbound_transactions_task(StopToken, Timestamp,
                                                                                     Timestamp) const {
  if (std::optional<RemoteRecordStore> remote = remote_record_store()) remote->drop_expired_transactions();
  co_return RunResult{};
}

// --- the tick hook ----------------------------------------------------------

bool StorageManager::foreground_is_idle() const {
  if (monotonic_timestamp() < saturating_add(last_foreground_activity_ts_.load(), kForegroundQuietUs)) return false;
  return with_inner([](const StorageManagerInner& inner) {
    for (const auto& [handle, state] : inner.outbound_transaction_manager.transactions())
      if (state.kind == OutboundTransactionKind::Foreground) return false;
    return true;
  });
}

Awaitable<void> StorageManager::tick_task(StorageManagerTask& task) {
  auto ticking = task.tick();
  RunResult ticked = co_await std::move(ticking);
  // One failing task must not hold back the others (the inbound expiry,
  // the offline writes): its error is logged and the pass goes on.
  if (!ticked) log(log::Level::Error, ticked.error().to_string());
}

Awaitable<void> StorageManager::on_tick(std::optional<TimestampDuration> tick_lag) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return;

  for (StorageManagerTask* task : std::array{&flush_record_stores_task_, &save_metadata_task_,
                                             &check_inbound_watches_task_, &check_inbound_transactions_task_}) {
    auto ticking = tick_task(*task);
    co_await std::move(ticking);
  }
  if (is_online()) {
    for (StorageManagerTask* task : std::array{&check_outbound_watches_task_, &check_outbound_transactions_task_}) {
      auto ticking = tick_task(*task);
      co_await std::move(ticking);
    }
    if (has_offline_subkey_writes()) {
      auto ticking = tick_task(offline_subkey_writes_task_);
      co_await std::move(ticking);
    }
    if (has_rehydration_requests() && foreground_is_idle()) {
      auto ticking = tick_task(rehydrate_records_task_);
      co_await std::move(ticking);
    }
    auto ticking = tick_task(send_value_changes_task_);
    co_await std::move(ticking);
  }

  // A long gap between ticks (a suspended machine, a stalled runtime) may
  // have let watches lapse on other nodes: have them inspected again, at
  // most every 30 s.
  if (tick_lag && *tick_lag > kTickLagThresholdUs && is_online()) {
    const Timestamp now = monotonic_timestamp();
    if (now >= saturating_add(last_watch_reinspection_ts_.load(), kWatchReinspectionIntervalUs)) {
      last_watch_reinspection_ts_.store(now);
      change_inspect_all_watches();
    }
  }
}

}  // namespace lumerk
