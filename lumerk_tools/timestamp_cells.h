// The process's memory of the monotonic and unique timestamps it handed out.
#pragma once

namespace lumerk {

// Forgets what monotonic_timestamp and unique_timestamp returned so far, so
// that they follow a clock swapped in by a test from its own start rather
// than stay at where an earlier clock of the process left them. Only for a
// test's clock.
void reset_timestamp_cells();

}  // namespace lumerk
