// A stage's record commands all at once inside the caller's task: one
// timed record command per parameter set, each outcome handed on in the
// order the commands finish. The rollback, the rollback guard's
// background work and the end and commit stages run their commands so.
//
// Locks: none of its own; `on_outcome` runs between the awaits and must
// not wait.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

// Every command of `params` under `limit_us` (slow ones logged behind
// `prefix`); `on_outcome` sees each outcome as it finishes.
template <class OnOutcome>
Awaitable<void> run_timed_record_commands(std::shared_ptr<StorageManager> storage_manager,
                                          const std::vector<SharedOutboundTransactCommandParams>& params,
                                          TimestampDuration limit_us, std::string_view prefix, OnOutcome on_outcome) {
  if (params.empty()) co_return;
  const std::string log_key(storage_manager->registry().log_key());
  TaskGroup<APIResult<OutboundTransactCommandResult>> group(co_await asio::this_coro::executor);
  for (const SharedOutboundTransactCommandParams& p : params)
    group.add(transaction_duration_recorder(storage_manager, p, limit_us, transaction_command_log(log_key, prefix)));
  for (;;) {
    auto next = group.try_next();
    if (!next) {
      if (group.size() == 0) break;
      auto activity = group.wait_activity();
      co_await std::move(activity);
      continue;
    }
    on_outcome(std::move(*next));
  }
  auto ending = group.shutdown();
  co_await std::move(ending);
}

}  // namespace lumerk
