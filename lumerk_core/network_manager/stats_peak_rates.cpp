#include "lumerk_core/network_manager/stats_peak_rates.h"

#include "lumerk_core/network_manager/transfer_stats.h"

namespace lumerk {

PeakTransferRates peak_transfer_rates(const SharedNetworkManagerStats& stats) {
  return stats.read([](const NetworkManagerStats& s) {
    return PeakTransferRates{s.self_stats.transfer_stats.down.maximum, s.self_stats.transfer_stats.up.maximum};
  });
}

}  // namespace lumerk
