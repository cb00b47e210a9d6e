#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"

#include <algorithm>
#include <utility>

namespace lumerk {

OutboundTransactionCleanupList outbound_transaction_take(OutboundTransactionState state) {
  OutboundTransactionCleanupList cleanup;
  for (OutboundTransactionBackgroundToken& token : std::exchange(state.background_tokens, {}))
    if (token.is_future()) cleanup.push_back(std::move(token));
  // Dropping a reference releases the route; the state, let go below, then
  // has nothing left to report.
  std::exchange(state.route_refs, {}).clear();
  return cleanup;
}

std::vector<OpaqueRecordKey> transaction_record_keys_sorted(
    const std::vector<OutboundTransactionRecordState>& record_states) {
  std::vector<OpaqueRecordKey> keys;
  keys.reserve(record_states.size());
  for (const OutboundTransactionRecordState& record : record_states) keys.push_back(record.opaque_record_key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace lumerk
