#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transactions_interface.h"

#include <algorithm>
#include <limits>
#include <string>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

Timestamp inbound_transaction_expiration(uint64_t transaction_timeout) {
  const Timestamp now = monotonic_timestamp();
  return transaction_timeout > std::numeric_limits<Timestamp>::max() - now ? std::numeric_limits<Timestamp>::max()
                                                                           : now + transaction_timeout;
}

APIResult<void> InboundTransactionList::lock_for(InboundTransactionId id) {
  if (lock)
    return err(LumerkAPIError::internal("request to lock inbound transaction list by xid " + std::to_string(id) +
                                        " when it was already locked by " + std::to_string(*lock)));
  lock = id;
  return {};
}

InboundTransaction* InboundTransactionList::find(InboundTransactionId id) {
  auto it = std::find_if(transactions.begin(), transactions.end(), [&](const auto& t) { return t.id == id; });
  return it == transactions.end() ? nullptr : &*it;
}

const InboundTransaction* InboundTransactionList::find(InboundTransactionId id) const {
  return const_cast<InboundTransactionList*>(this)->find(id);
}

APIResult<InboundTransactionId> InboundTransactions::add_transaction(
    const OpaqueRecordKey& record_key, Timestamp expiration, MemberId signing_member_id,
    InboundTransactionOrigin origin, std::shared_ptr<const SignedValueDescriptor> descriptor,
    SharedRecordSnapshot opt_snapshot) {
  auto id = transaction_id_allocator_.allocate(record_key);
  if (!id) return err(std::move(id.error()));
  ++origin_counts_[origin];
  ++transaction_count_;
  record_transactions_[record_key].transactions.push_back(InboundTransaction{*id,
                                                                             expiration,
                                                                             std::move(signing_member_id),
                                                                             std::move(origin),
                                                                             std::move(descriptor),
                                                                             std::move(opt_snapshot),
                                                                             {}});
  return *id;
}

void InboundTransactions::count_removed(const InboundTransactionOrigin& origin) {
  if (auto it = origin_counts_.find(origin); it != origin_counts_.end() && --it->second == 0) origin_counts_.erase(it);
  --transaction_count_;
}

APIResult<bool> InboundTransactions::free_inbound_transaction_id(InboundTransactionList& list,
                                                                 InboundTransactionId id) {
  auto& ts = list.transactions;
  for (auto it = ts.begin(); it != ts.end();) {
    if (it->id != id) {
      ++it;
      continue;
    }
    count_removed(it->origin);
    it = ts.erase(it);
  }
  if (list.lock == id) list.lock.reset();
  if (auto released = transaction_id_allocator_.release(id); !released) return err(std::move(released.error()));
  return !ts.empty();
}

APIResult<bool> InboundTransactions::remove(InboundTransactionId id, bool strict) {
  const auto& ids = transaction_id_allocator_.all_transaction_ids();
  auto owner = ids.find(id);
  if (owner == ids.end()) {
    if (strict) return err(LumerkAPIError::internal("transaction id does not exist"));
    return false;
  }
  auto entry = record_transactions_.find(owner->second);
  if (entry == record_transactions_.end())
    return err(LumerkAPIError::internal("record does not exist for transaction id"));
  auto still_used = free_inbound_transaction_id(entry->second, id);
  // A list left empty goes even when freeing the id failed: a record has
  // an entry only while it has transactions.
  if (entry->second.transactions.empty()) record_transactions_.erase(entry);
  if (!still_used) return err(std::move(still_used.error()));
  return true;
}

APIResult<void> InboundTransactions::drop_transaction(InboundTransactionId id) {
  if (auto removed = remove(id, true); !removed) return err(std::move(removed.error()));
  return {};
}

APIResult<bool> InboundTransactions::try_drop_transaction(InboundTransactionId id) { return remove(id, false); }

void InboundTransactions::drop_expired_transactions(Timestamp now, std::string_view log_key) {
  for (auto entry = record_transactions_.begin(); entry != record_transactions_.end();) {
    InboundTransactionList& list = entry->second;
    std::erase_if(list.transactions, [&](const InboundTransaction& t) {
      if (t.expiration > now) return false;
      if (list.lock == t.id) list.lock.reset();
      if (auto released = transaction_id_allocator_.release(t.id); !released)
        core_log(log::Level::Error, "stor", log_key,
                 "error in drop_expired_transactions: " + released.error().to_string());
      core_log(log::Level::Debug, "stor", log_key,
               [&] { return "dropped expired transaction: " + std::to_string(t.id); });
      count_removed(t.origin);
      return true;
    });
    entry = list.transactions.empty() ? record_transactions_.erase(entry) : std::next(entry);
  }
}

InboundTransactionList* InboundTransactions::record_transactions_get(const OpaqueRecordKey& record_key) {
  auto it = record_transactions_.find(record_key);
  return it == record_transactions_.end() ? nullptr : &it->second;
}

const InboundTransactionList* InboundTransactions::record_transactions_get(const OpaqueRecordKey& record_key) const {
  auto it = record_transactions_.find(record_key);
  return it == record_transactions_.end() ? nullptr : &it->second;
}

std::size_t InboundTransactions::origin_transaction_count(const InboundTransactionOrigin& origin) const {
  auto it = origin_counts_.find(origin);
  return it == origin_counts_.end() ? 0 : it->second;
}

}  // namespace lumerk
