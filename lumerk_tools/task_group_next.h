// The next output of a task group, waited for while racing a stop token.
#pragma once

#include <optional>

#include "lumerk_tools/race.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

enum class GroupWait : uint8_t { Output, Empty, Stopped };

// Waits for a member to finish and moves its output into `out`. Empty: no
// member is running and none is left to take. Call on the group's strand.
template <class T>
Awaitable<GroupWait> next_group_output(TaskGroup<T>& group, const StopToken& stop, std::optional<ValueSlot<T>>& out) {
  for (;;) {
    out = group.try_next();
    if (out) co_return GroupWait::Output;
    if (group.size() == 0) co_return GroupWait::Empty;
    if (stop.is_stopped()) co_return GroupWait::Stopped;
    auto waiting = race_first(group.wait_activity(), stop.async_wait(asio::deferred));
    auto woke = co_await std::move(waiting);
    if (!woke) co_return GroupWait::Stopped;
  }
}

}  // namespace lumerk
