// The timed sections of the sends: a section's slow-run reports go to
// DEBUG under "net", each text prefixed with the section's label (the
// qualified operation and the inner one, "NetworkManager::send_data_cm_direct
// send_data_to_existing_flow: ").
#pragma once

#include <string_view>

#include "lumerk_core/logging/duration_recorder.h"

namespace lumerk {

// `label` must live for the process (a literal).
DurationLimitLog labelled_net_debug(std::string_view label);

}  // namespace lumerk
