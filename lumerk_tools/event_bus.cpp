#include "lumerk_tools/event_bus.h"

#include <fmt/format.h>

#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace {
constexpr std::string_view kEventBusLog = "lumerk_tools::event_bus";

std::shared_ptr<detail::EventBusUnlockedInner> make_unlocked() {
  auto [tx, rx] = unbounded_queue<detail::QueuedEvent>();
  return std::make_shared<detail::EventBusUnlockedInner>(std::move(tx), std::move(rx));
}

// Runs the bodies of one event together until all have finished, or until
// the token fires (then the unfinished ones are dropped).
Awaitable<void> run_bodies(std::vector<Awaitable<void>> bodies, StopToken token) {
  TaskGroup<void> group(co_await asio::this_coro::executor);
  for (auto& b : bodies) group.add(std::move(b));
  for (;;) {
    while (group.try_next()) {
    }
    if (group.size() == 0) break;
    auto active = co_await race_first(group.wait_activity(), token.async_wait(asio::deferred));
    if (!active) break;  // stopped
  }
  co_await group.shutdown();
}

Awaitable<void> delivery_task(std::shared_ptr<detail::EventBusUnlockedInner> unlocked,
                              std::shared_ptr<detail::EventBusLocked> locked, StopToken token) {
  for (;;) {
    auto next = co_await race_first(unlocked->rx.recv(), token.async_wait(asio::deferred));
    if (!next || !*next) co_return;
    detail::QueuedEvent event = std::move(**next);
    auto entered = unlocked->startup_lock.enter();
    if (!entered) co_return;  // shutting down: what is still queued is dropped
    std::vector<Awaitable<void>> bodies;
    bool listed = false;
    {
      std::lock_guard lock(locked->mutex);
      auto it = locked->inner.handlers.find(event.type_id);
      if (it != locked->inner.handlers.end()) {
        listed = true;
        for (auto& [id, handler] : it->second) bodies.push_back((*handler)(event.value, event.type_id));
      }
    }
    if (!listed) log::debug(kEventBusLog, "no handlers for event: " + event.type_name);
    co_await run_bodies(std::move(bodies), token);
  }
}
}  // namespace

EventBus::EventBus() : unlocked_inner_(make_unlocked()), inner_(std::make_shared<detail::EventBusLocked>()) {}

Result<void, StartupLockAlreadyStartedError> EventBus::startup() {
  auto guard = unlocked_inner_->startup_lock.startup();
  if (!guard) return err(guard.error());
  std::optional<MustJoinHandle<void>> old_handle;
  {
    std::lock_guard lock(inner_->mutex);
    StopSource source;
    auto token = source.token();
    inner_->inner.stop_source = std::move(source);  // fires an old one
    old_handle =
        std::exchange(inner_->inner.join_handle,
                      spawn("event bus delivery", on_own_strand(delivery_task(unlocked_inner_, inner_, token))));
  }
  std::move(*guard).success();
  return {};
}

Awaitable<void> EventBus::shutdown() {
  auto unlocked = unlocked_inner_;
  auto locked = inner_;
  // The delivery task's token fires before the exclusive wait: a handler
  // waiting on something that is being torn down cannot hold shut-down up.
  std::optional<MustJoinHandle<void>> handle;
  {
    std::optional<StopSource> source;
    std::lock_guard lock(locked->mutex);
    source.swap(locked->inner.stop_source);
    handle.swap(locked->inner.join_handle);
  }
  auto guard = co_await unlocked->startup_lock.shutdown();
  if (!guard) {
    if (handle) co_await handle->join();
    co_return;
  }
  if (handle) co_await handle->join();
  detail::EventBusInner old;
  {
    std::lock_guard lock(locked->mutex);
    std::swap(old, locked->inner);
  }
  unlocked->rx.clear();
  std::move(*guard).success();
}

EventBusSubscription EventBus::subscribe_erased(EventTypeId type, std::shared_ptr<detail::ErasedHandler> handler) {
  std::lock_guard lock(inner_->mutex);
  auto& in = inner_->inner;
  std::size_t id;
  if (!in.free_sub_ids.empty()) {
    id = in.free_sub_ids.back();
    in.free_sub_ids.pop_back();
  } else {
    id = in.next_sub_id++;
  }
  in.handlers[type].emplace_back(id, std::move(handler));
  return EventBusSubscription{id, type};
}

void EventBus::unsubscribe(EventBusSubscription sub) {
  std::shared_ptr<detail::ErasedHandler> removed;  // released after the lock
  std::lock_guard lock(inner_->mutex);
  auto& in = inner_->inner;
  auto it = in.handlers.find(sub.type_id);
  if (it == in.handlers.end()) return;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->first == sub.id) {
      removed = std::move(e->second);
      list.erase(e);
      in.free_sub_ids.push_back(sub.id);
      return;
    }
  }
}

Result<void, StartupLockNotStartedError> EventBus::post_erased(std::shared_ptr<const void> value, EventTypeId type,
                                                               std::string name) {
  auto entered = unlocked_inner_->startup_lock.enter();
  if (!entered) return err(entered.error());
  if (!unlocked_inner_->tx.send(detail::QueuedEvent{std::move(value), type, std::move(name)}))
    log::error(kEventBusLog, "sending on a closed channel");
  return {};
}

std::string EventBus::debug_text() const {
  std::lock_guard lock(inner_->mutex);
  return fmt::format("EventBus {{ unlocked_inner: .., inner: EventBusInner {{ handlers.len: {}, next_sub_id: {}, "
                     "free_sub_ids: {} }} }}",
                     inner_->inner.handlers.size(), inner_->inner.next_sub_id, inner_->inner.free_sub_ids.size());
}

}  // namespace lumerk
