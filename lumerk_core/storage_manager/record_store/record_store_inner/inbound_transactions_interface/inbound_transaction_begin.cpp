#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transaction_begin.h"

namespace lumerk {

std::vector<std::optional<ValueSeqNum>> inbound_begin_seqs(const SharedRecordSnapshot& snapshot,
                                                           uint64_t subkey_count) {
  if (!snapshot) return std::vector<std::optional<ValueSeqNum>>(subkey_count);
  std::vector<std::optional<ValueSeqNum>> seqs;
  seqs.reserve(snapshot->all_value_data.size());
  // seq() is none for the reserved all-ones number.
  for (const auto& slot : snapshot->all_value_data) seqs.push_back(slot ? (*slot)->value_data().seq() : std::nullopt);
  return seqs;
}

}  // namespace lumerk
