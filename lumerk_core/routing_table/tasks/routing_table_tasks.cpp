// The routing table's five tick tasks: their routines, installed once when
// the table is made, the three statistics routines, and the table's tick,
// which the core's TickEvent runs while the table is started.
#include <array>
#include <memory>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

// The table of the registry; an absent one is a broken invariant.
std::shared_ptr<RoutingTable> registered_table(const WeakLumerkComponentRegistry& weak) {
  const LumerkComponentRegistry registry = unwrap_or_log_with_message(weak.upgrade(), "no registry");
  std::shared_ptr<RoutingTable> table = registry.lookup<RoutingTable>();
  return unwrap_or_log_with_message(table ? std::optional(std::move(table)) : std::nullopt,
                                    "no routing table in the registry");
}

}  // namespace

void RoutingTable::set_task_routines() {
  // Each routine holds only the registry and finds the table there when it
  // runs; a table made without a registry has routines that are never run.
  const WeakLumerkComponentRegistry weak = deps_.entry_context->registry;
  flush_task_.set_routine([weak](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
    std::shared_ptr<RoutingTable> table = registered_table(weak);
    auto flushing = table->flush_task_routine();
    co_return co_await std::move(flushing);
  });
  rolling_transfers_task_.set_routine(
      [weak](StopToken, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
        co_return registered_table(weak)->rolling_transfers_task_routine(last_ts, cur_ts);
      });
  update_state_stats_task_.set_routine([weak](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, ErrorReport>> {
    co_return registered_table(weak)->update_state_stats_task_routine();
  });
  rolling_answers_task_.set_routine(
      [weak](StopToken, Timestamp, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
        co_return registered_table(weak)->rolling_answers_task_routine(cur_ts);
      });
  kick_buckets_task_.set_routine(
      [weak](StopToken, Timestamp, Timestamp cur_ts) -> Awaitable<Result<void, ErrorReport>> {
        co_return registered_table(weak)->kick_buckets_task_routine(cur_ts);
      });
}

std::vector<SharedBucketEntry> RoutingTable::live_entries() const {
  std::vector<SharedBucketEntry> entries;
  with_inner([&](const RoutingTableInner& inner) {
    entries.reserve(inner.entry_count());
    inner.for_each_live_entry([&](const SharedBucketEntry& e) { entries.push_back(e); });
  });
  return entries;
}

// The statistics routines copy the entry list under the inner lock and
// update each entry under its own lock after it is released; an entry that
// leaves the table meanwhile is updated once more and freed with the list.

Result<void, ErrorReport> RoutingTable::rolling_transfers_task_routine(Timestamp last_ts, Timestamp cur_ts) const {
  {
    std::lock_guard lock(self_transfer_stats_mutex_);
    self_transfer_stats_accounting_.roll_transfers(last_ts, cur_ts, self_transfer_stats_);
  }
  for (const SharedBucketEntry& e : live_entries())
    e->with_mut([&](BucketEntryInner& inner) { inner.roll_transfers(last_ts, cur_ts); });
  route_spec_store_->roll_transfers(last_ts, cur_ts);
  return {};
}

Result<void, ErrorReport> RoutingTable::update_state_stats_task_routine() const {
  for (const SharedBucketEntry& e : live_entries())
    e->with_mut([](BucketEntryInner& inner) { inner.publish_state_stats(); });
  return {};
}

Result<void, ErrorReport> RoutingTable::rolling_answers_task_routine(Timestamp cur_ts) const {
  for (const SharedBucketEntry& e : live_entries())
    e->with_mut([&](BucketEntryInner& inner) { inner.roll_answers(cur_ts); });
  route_spec_store_->update_state_stats(cur_ts);
  return {};
}

std::size_t RoutingTable::kick_queue_length() const {
  std::lock_guard lock(kick_queue_mutex_);
  return kick_queue_.size();
}

Awaitable<Result<void, ErrorReport>> RoutingTable::tick() {
  // Held shared for the whole tick: the shut-down waits for it before it
  // stops the tasks. Not started: nothing to do.
  auto entered = startup_lock_->enter();
  if (!entered) co_return Result<void, ErrorReport>{};

  for (Task* task : {&flush_task_, &rolling_transfers_task_, &update_state_stats_task_, &rolling_answers_task_}) {
    auto ticking = task->tick();
    Task::RunResult ticked = co_await std::move(ticking);
    if (!ticked) co_return ticked;
  }
  if (kick_queue_length() != 0) {
    auto ticking = kick_buckets_task_.tick();
    Task::RunResult ticked = co_await std::move(ticking);
    if (!ticked) co_return ticked;
  }

  update_routing_domain_health(RoutingDomainSet{});

  if (deps_.parts.tick_controller) {
    for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
      const SharedDomainController controller = routing_domain_controller(domain);
      if (!controller) continue;
      auto ticking = deps_.parts.tick_controller(controller);
      Result<void, ErrorReport> ticked = co_await std::move(ticking);
      if (!ticked) co_return ticked;
    }
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> run_routing_table_tick(WeakLumerkComponentRegistry registry) {
  const std::shared_ptr<RoutingTable> table = registered_table(registry);
  auto ticking = table->tick();
  const Result<void, ErrorReport> ticked = co_await std::move(ticking);
  if (!ticked) log::error(kRoutingTableTasksTarget, "Error in routing table tick: " + ticked.error().to_string());
}

}  // namespace lumerk
