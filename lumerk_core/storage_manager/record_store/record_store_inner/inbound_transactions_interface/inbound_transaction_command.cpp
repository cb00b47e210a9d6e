#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transaction_command.h"

namespace lumerk {

std::optional<std::vector<std::optional<ValueSeqNum>>> inbound_snapshot_seqs(const SharedRecordSnapshot& snapshot) {
  if (!snapshot) return std::nullopt;
  std::vector<std::optional<ValueSeqNum>> seqs;
  seqs.reserve(snapshot->all_value_data.size());
  // seq() is none for the reserved all-ones number.
  for (const auto& slot : snapshot->all_value_data) seqs.push_back(slot ? (*slot)->value_data().seq() : std::nullopt);
  return seqs;
}

APIResult<bool> inbound_transaction_admits(const InboundTransactions& table, InboundTransactionId id,
                                           const InboundTransactionOrigin& origin) {
  auto live = table.transaction_id_allocator().contains(id);
  if (!live) return err(std::move(live.error()));
  if (!live->second) return false;
  const auto& ids = table.transaction_id_allocator().all_transaction_ids();
  const auto bound = ids.find(id);
  if (bound == ids.end()) return false;
  const InboundTransactionList* list = table.record_transactions_get(bound->second);
  const InboundTransaction* transaction = list ? list->find(id) : nullptr;
  return transaction != nullptr && transaction->origin == origin;
}

}  // namespace lumerk
