// The storage manager's admission of network value operations and the
// raising of its byte budgets.
#include "lumerk_core/storage_manager/storage_manager.h"

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/stats_peak_rates.h"

namespace lumerk {

Awaitable<GetSetAdmission> StorageManager::get_set_prologue(std::optional<uint64_t> upload_estimate,
                                                            std::optional<uint64_t> download_estimate) const {
  return take_get_set_admission(get_set_limit_, upload_budget_, download_budget_,
                                internal_config().network.rpc.timeout_ms, upload_estimate, download_estimate);
}

void StorageManager::on_network_stats_change(const NetworkManagerStatsChangeEvent& event) const {
  if (!event.stats) return;
  const PeakTransferRates rates = peak_transfer_rates(*event.stats);
  raise_transfer_budgets(rates.up, rates.down);
}

void StorageManager::raise_transfer_budgets(uint64_t up_maximum, uint64_t down_maximum) const {
  lumerk::raise_transfer_budgets(upload_budget_, download_budget_, up_maximum, down_maximum,
                                 internal_config().network.rpc.timeout_ms);
}

}  // namespace lumerk
