// The routing table's side of the ping validation processor: the status
// caller it is started with, and its body.
#include <memory>
#include <utility>

#include "lumerk_core/routing_table/pings/ping_validator.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

void RoutingTable::set_ping_status_caller(std::shared_ptr<PingStatusCaller> caller) {
  std::shared_ptr<PingStatusCaller> old;
  std::lock_guard lock(ping_status_caller_mutex_);
  old = std::exchange(ping_status_caller_, std::move(caller));
}

std::shared_ptr<PingStatusCaller> RoutingTable::ping_status_caller() const {
  std::lock_guard lock(ping_status_caller_mutex_);
  return ping_status_caller_;
}

Awaitable<void> RoutingTable::ping_validation_processor(StopToken stop,
                                                        UnboundedReceiver<PingValidationBatch> receiver) const {
  std::shared_ptr<PingStatusCaller> status = ping_status_caller();
  auto running = run_ping_validation_processor(std::move(stop), std::move(receiver), std::move(status), log_key());
  co_await std::move(running);
}

}  // namespace lumerk
