// The ordered stop of the network manager: periodic work first, then the
// relay workers, then the platform network, the receipt manager and the
// connection manager, and last the reset of the mutable state, so that the
// same object can be started again. Before all that, as a detach begins,
// the stop of the dial-info confirmation.
#include <exception>
#include <optional>

#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

Awaitable<void> NetworkManager::stop_dial_info_confirmation() {
  // Entered to the end: the platform network stays this start's.
  auto entered = startup_context_->startup_lock->enter();
  if (!entered) co_return;
  std::shared_ptr<PlatformNetwork> platform;
  {
    std::shared_lock lock(components_mutex_);
    if (components_) platform = components_->net;
  }
  if (platform) co_await platform->stop_dial_info_confirmation();
}

Awaitable<void> NetworkManager::shutdown() {
  log::debug("net", "starting network manager shutdown");
  auto locking = startup_context_->startup_lock->shutdown();
  std::optional<Result<StartupLockGuard, StartupLockAlreadyShutDownError>> locked;
  std::exception_ptr cancelled;
  try {
    locked.emplace(co_await std::move(locking));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // A shut-down given up on while an operation still holds the lock: the
    // receive loops, tasks and connections end all the same, so that no
    // socket or task is left to the program's end.
    log::warn("net", "network manager shutdown cancelled while its start-up lock is still held: "
                     "tearing the network down without it");
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await internal_shutdown();
    std::rethrow_exception(cancelled);
  }
  StartupLockGuard guard = unwrap_or_log_with_message(std::move(*locked), "should be started up");
  co_await internal_shutdown();
  std::move(guard).success();
  log::debug("net", "finished network manager shutdown");
}

Awaitable<void> NetworkManager::internal_shutdown() {
  // No handler of this manager runs once these return.
  {
    std::lock_guard lock(inner_mutex_);
    for (auto* sub : {&inner_.tick_subscription, &inner_.socket_address_change_subscription,
                      &inner_.peer_info_change_subscription}) {
      if (auto taken = std::exchange(*sub, std::nullopt)) event_bus_.unsubscribe(*taken);
    }
  }

  // A start-up refused before it made its parts has none to stop.
  std::optional<NetworkManagerComponents> parts;
  {
    std::shared_lock lock(components_mutex_);
    parts = components_;
  }

  log::debug("net", "stopping network manager tasks");
  log::debug("net", "stopping receipt manager tasks");
  if (parts) {
    co_await parts->receipt_manager.cancel_tasks();
    co_await parts->net->cancel_tasks();
  }

  log::debug("net", "stopping rolling transfers task");
  auto rolling = co_await rolling_transfers_task_.stop();
  if (!rolling) log::warn("net", "rolling_transfers_task not stopped: " + rolling.error());
  log::debug("net", "stopping address filter task");
  auto filter = co_await address_filter_task_.stop();
  if (!filter) log::warn("net", "address_filter_task not stopped: " + filter.error());

  // What is still queued is dropped; only sends already under way finish.
  log::debug("net", fmt::format("Stopping {} relay workers", parts ? parts->relay_workers->concurrency() : 0));
  if (parts) co_await parts->relay_workers->stop();

  log::debug("net", "shutting down network components");
  if (parts) {
    co_await parts->net->shutdown();
    {
      std::lock_guard lock(inner_mutex_);
      inner_.address_check.reset();
    }
    co_await parts->receipt_manager.shutdown();
    co_await parts->connection_manager->shutdown();
    parts.reset();
  }
  {
    std::unique_lock lock(components_mutex_);
    components_.reset();
  }

  online_detector_.update(RoutingDomain::LocalNetwork, OnlineDetectorReport::reset());
  online_detector_.update(RoutingDomain::PublicInternet, OnlineDetectorReport::reset());

  log::debug("net", "resetting network manager state");
  NetworkManagerInner fresh;
  NetworkManagerInner old;
  {
    std::lock_guard lock(inner_mutex_);
    old = std::exchange(inner_, std::move(fresh));
  }
  // The old state (the caches) is dropped outside the lock.
}

}  // namespace lumerk
