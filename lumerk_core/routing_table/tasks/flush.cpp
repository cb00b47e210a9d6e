// The flush task's routine: the table's whole save. The core's save logs its
// own failures and reports success; what a flush part reports is the run's
// result.
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

Awaitable<Result<void, ErrorReport>> RoutingTable::flush_task_routine() {
  if (deps_.parts.flush) {
    auto flushing = deps_.parts.flush(shared_from_this());
    co_return co_await std::move(flushing);
  }
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
