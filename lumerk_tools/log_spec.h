// The levels LUMERK_LOG asks for: entries separated by commas, each a level
// name for every facility ("debug") or a facility and its own level
// ("net=debug"), as in "info,attach=debug,net=debug". A later entry wins
// over an earlier one for the same facility; facilities named alone keep
// the others at info. Level names are read in any case (error, warn, info,
// debug, trace), facility names as written. An entry that reads as neither
// is named on standard error at start and left out; the rest applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_tools/log.h"

namespace lumerk::log {

struct LogSpec {
  // The level of every facility that has none of its own.
  std::optional<Level> all;
  // In the order given, each facility once (its last entry).
  std::vector<std::pair<std::string, Level>> facilities;
  // Each entry left out, as written, with why.
  struct Bad {
    std::string entry;
    std::string reason;
    bool operator==(const Bad&) const = default;
  };
  std::vector<Bad> bad;
};

LogSpec parse_log_spec(std::string_view text);

// Standard error's line for a left-out entry.
std::string bad_entry_line(const LogSpec::Bad& bad);

// Sets the facilities' own levels from `spec` (a facility with none goes
// by the all level, info when none is given) and the max level to the
// highest of them; a spec without facilities leaves every facility to the
// max level, which it sets when it gives an all level. The sink is left as
// it is.
void apply_log_spec(const LogSpec& spec);

}  // namespace lumerk::log
