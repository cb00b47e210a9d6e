// The network manager's tick: once per TickEvent while started, in this
// order, the two tick tasks, the platform network's own tick, the receipt
// manager's time-out step and the purge of the client allowlist.
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"

namespace lumerk {

Awaitable<void> NetworkManager::tick() {
  auto entered = startup_context_->startup_lock->enter();
  if (!entered) co_return;
  auto net_part = net();
  auto receipts = receipt_manager();

  // The first failure ends this tick; the next TickEvent starts afresh.
  Result<void, std::string> outcome = co_await rolling_transfers_task_.tick();
  if (outcome) outcome = co_await address_filter_task_.tick();
  if (outcome) {
    auto net_ticked = co_await net_part->tick();
    if (!net_ticked) outcome = err(net_ticked.error().to_string());
  }
  if (!outcome) {
    log::error("net", "Error in network manager tick: " + outcome.error());
    co_return;
  }
  receipts.tick();
  purge_client_allowlist();
}

Awaitable<Result<void, std::string>> NetworkManager::address_filter_task_routine(StopToken stop, Timestamp last_ts,
                                                                                 Timestamp cur_ts) {
  (void)stop;
  (void)last_ts;
  (void)cur_ts;  // the filter measures ages on its own steady clock
  address_filter_->maintenance_step();
  co_return Result<void, std::string>{};
}

}  // namespace lumerk
