// The ordered stop of a component's tick tasks at shut-down, each with its
// own log lines.
#pragma once

#include <span>
#include <string_view>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk {

struct TickTaskStop {
  TickTask<ErrorReport>* task;
  // Logged (debug) before the stop.
  std::string_view stopping;
  // Logged (warning) with the error of a run that failed; the next task
  // is stopped all the same.
  std::string_view not_stopped;
};

// One task after the other, each waited for; lines of `facility` with the
// instance's log key.
Awaitable<void> stop_tick_tasks(std::span<const TickTaskStop> stops, std::string_view facility,
                                std::string_view log_key);

}  // namespace lumerk
