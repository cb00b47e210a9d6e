// The node's own highest measured transfer rates, read from the statistics
// record without its full definition (for components whose sources cannot
// include the network manager's headers).
#pragma once

#include "lumerk_core/core_types/values/stats.h"

namespace lumerk {

class SharedNetworkManagerStats;

// Bytes per second over the statistics window.
struct PeakTransferRates {
  ByteCount down = 0;
  ByteCount up = 0;
};

// The `maximum` of the node's own down and up statistics, copied under the
// record's read lock.
PeakTransferRates peak_transfer_rates(const SharedNetworkManagerStats& stats);

}  // namespace lumerk
