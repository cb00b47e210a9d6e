// StorageManager::flush_record: the wait for a record's offline write to go.
#include <algorithm>
#include <chrono>
#include <string>

#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/timer.h"

namespace lumerk {

namespace {

// Ends when either token fires.
Awaitable<void> wait_for_either(StopToken done, StopToken shutdown) {
  co_await race_first(done.wait(), shutdown.async_wait(asio::deferred));
}

// The same, or, with a time-out, once it has passed on the tree's clock.
Awaitable<void> wait_end(StopToken done, StopToken shutdown, std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) co_return co_await wait_for_either(std::move(done), std::move(shutdown));
  Timer timer(co_await asio::this_coro::executor, *timeout);
  co_await race_first(wait_for_either(std::move(done), std::move(shutdown)), timer.async_wait(asio::deferred));
}

// Generic "offline write not applied: subkey 0 (the network holds seq 5),
// ..." for the record's queued writes the network's other value replaced;
// none when there are none.
std::optional<LumerkAPIError> not_applied_error(const StorageManagerInner& inner, const OpaqueRecordKey& key) {
  auto it = inner.offline_writes_not_applied.find(key);
  if (it == inner.offline_writes_not_applied.end() || it->second.empty()) return std::nullopt;
  std::string text = "offline write not applied: ";
  bool first = true;
  for (const auto& [subkey, seq] : it->second) {
    if (!first) text += ", ";
    first = false;
    text += "subkey " + std::to_string(subkey) + " (the network holds seq " + std::to_string(seq) + ")";
  }
  return LumerkAPIError::generic(text);
}

}  // namespace

Awaitable<APIResult<bool>> StorageManager::flush_record(RecordKey record_key,
                                                        std::optional<std::chrono::nanoseconds> timeout) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  const std::optional<StopToken> shutdown = startup_lock_.stop_token();
  if (!shutdown) co_return err(LumerkAPIError::not_initialized());
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);

  // Whole milliseconds, held in 32 bits as callers are bound to.
  std::optional<std::chrono::milliseconds> timeout_ms;
  if (timeout) {
    const std::chrono::nanoseconds given = std::max(*timeout, std::chrono::nanoseconds(0));
    const auto ms = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(given).count());
    timeout_ms = std::chrono::milliseconds(ms);
  }

  // A record whose queue is empty reports what it gave up at once.
  std::optional<LumerkAPIError> not_applied;
  std::optional<std::pair<uint64_t, StopToken>> waiter = with_inner([&](StorageManagerInner& inner) {
    std::optional<std::pair<uint64_t, StopToken>> out;
    if (inner.offline_subkey_writes.find(key) == nullptr) {
      not_applied = not_applied_error(inner, key);
      return out;
    }
    OfflineWriteWaiter w{inner.next_offline_write_waiter_id++, new_stop_source()};
    out.emplace(w.id, w.signal.token());
    inner.offline_write_waiters[key].push_back(std::move(w));
    return out;
  });
  if (!waiter) {
    if (not_applied) co_return err(std::move(*not_applied));
    co_return true;
  }
  const StopToken done = waiter->second;

  if (!done.is_stopped() && !shutdown->is_stopped() && (!timeout_ms || timeout_ms->count() > 0))
    co_await wait_end(done, *shutdown, timeout_ms);

  if (done.is_stopped()) {
    not_applied = with_inner([&](StorageManagerInner& inner) { return not_applied_error(inner, key); });
    if (not_applied) co_return err(std::move(*not_applied));
    co_return true;
  }
  // Ended without its signal: the waiter leaves the list (a list of
  // timed-out flushes would otherwise only grow while the record waits).
  with_inner([&](StorageManagerInner& inner) {
    auto it = inner.offline_write_waiters.find(key);
    if (it == inner.offline_write_waiters.end()) return;
    std::erase_if(it->second, [&](const OfflineWriteWaiter& w) { return w.id == waiter->first; });
    if (it->second.empty()) inner.offline_write_waiters.erase(it);
  });
  if (shutdown->is_stopped()) co_return err(LumerkAPIError::not_initialized());
  co_return false;
}

}  // namespace lumerk
