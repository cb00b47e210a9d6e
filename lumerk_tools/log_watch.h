// One target watched beyond the max level: its records are built and
// written up to a level of its own, for a sink that reads that target's
// records alone, while the other targets' records above the max level are
// not built at all. The facade's forms in log.h and log_lazy.h look at the
// max level only: a watched record is made under `enabled(level, target)`
// and handed to `emit` whole.
#pragma once

#include <string_view>

#include "lumerk_tools/log.h"

namespace lumerk::log {

// Watches `target` up to `level` (Level{0}: none); a later call replaces
// the target.
void watch_target(std::string_view target, Level level);

// Whether a record of `level` under `target` is built: up to the max level,
// and the watched target's up to its own level.
bool enabled(Level level, std::string_view target);

}  // namespace lumerk::log
