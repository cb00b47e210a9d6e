#include "lumerk_core/core_types/values/stats_text.h"

#include <fmt/format.h>

namespace lumerk {

std::string transfer_stats_text(const TransferStats& stats, bool /*alternate*/) {
  return fmt::format("{}/s min | {}/s avg | {}/s max | {} total", stats.minimum, stats.average, stats.maximum,
                     stats.total);
}

std::string transfer_stats_down_up_text(const TransferStatsDownUp& stats, bool alternate) {
  return "Down: " + transfer_stats_text(stats.down, alternate) + "\nUp:   " + transfer_stats_text(stats.up, alternate);
}

}  // namespace lumerk
