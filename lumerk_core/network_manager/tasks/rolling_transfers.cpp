// Once a second: the transfer statistics of the node and of every remote
// address are rolled into rates, silent addresses leave the table, and the
// change is announced on the event bus and to the application.
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"

namespace lumerk {

Awaitable<Result<void, std::string>> NetworkManager::rolling_transfers_task_routine(StopToken stop, Timestamp last_ts,
                                                                                    Timestamp cur_ts) {
  (void)stop;
  stats_->write([&](NetworkManagerStats& s) { s.roll_transfers(last_ts, cur_ts); });

  NetworkManagerStatsChangeEvent event{stats_};
  if (auto posted = event_bus_.post(std::move(event)); !posted)
    log::debug("net", "failed to post network stats change event: " + posted.error().to_string());

  send_network_update();
  co_return Result<void, std::string>{};
}

}  // namespace lumerk
