// The text forms of transfer statistics, for the texts that print them.
#pragma once

#include <string>

#include "lumerk_core/core_types/values/stats.h"

namespace lumerk {

// "<minimum>/s min | <average>/s avg | <maximum>/s max | <total> total",
// byte counts in decimal; the alternate form is the same.
std::string transfer_stats_text(const TransferStats& stats, bool alternate = false);
// "Down: <down>\nUp:   <up>", both sides in the form asked for.
std::string transfer_stats_down_up_text(const TransferStatsDownUp& stats, bool alternate = false);

}  // namespace lumerk
