#include "lumerk_core/storage_manager/tasks/check_outbound_transactions.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

bool outbound_transaction_expired(const OutboundTransactionState& state, Timestamp now, TimestampDuration ttl) {
  std::optional<Timestamp> earliest;
  std::optional<Timestamp> newest_stage_change;
  for (const OutboundTransactionRecordState& record : state.record_states) {
    const ConsensusExpiration expiration = record.consensus_expiration();
    if (expiration.kind == ConsensusExpiration::Kind::Insufficient) return true;
    if (expiration.kind == ConsensusExpiration::Kind::At)
      earliest = earliest ? std::min(*earliest, expiration.at) : expiration.at;
    for (const auto& [lnxid, node] : record.node_transactions_by_id)
      newest_stage_change = newest_stage_change ? std::max(*newest_stage_change, node.stage_ts) : node.stage_ts;
  }
  if (earliest) return *earliest < now;
  // Nothing reports an expiration: such a transaction would hold its
  // records for good, so it goes once it has been idle past the horizon.
  return newest_stage_change && now > *newest_stage_change && now - *newest_stage_change > ttl;
}

Awaitable<Result<void, ErrorReport>> check_outbound_transactions_task(StorageManager& storage_manager, StopToken,
                                                                      Timestamp, Timestamp cur_ts) {
  const TimestampDuration ttl = static_cast<TimestampDuration>(internal_config().network.rpc.timeout_ms) * 2000;
  const StorageManagerRecordLockTable& lock_table = storage_manager.record_lock_table();
  const std::string log_key(storage_manager.registry().log_key());
  struct Dropped {
    OutboundTransactionState state;
    std::vector<StorageManagerRecordLock> records_lock;
  };
  std::vector<Dropped> dropped;
  storage_manager.with_inner([&](StorageManagerInner& inner) {
    OutboundTransactionManager& manager = inner.outbound_transaction_manager;
    std::vector<OutboundTransactionHandle> handles;
    for (const auto& [handle, state] : manager.transactions()) handles.push_back(handle);
    std::sort(handles.begin(), handles.end());

    std::vector<std::pair<OutboundTransactionHandle, std::vector<StorageManagerRecordLock>>> drops;
    for (const OutboundTransactionHandle& handle : handles) {
      if (!outbound_transaction_expired(manager.transactions().at(handle), cur_ts, ttl)) continue;
      std::optional<std::vector<StorageManagerRecordLock>> locked =
          lock_table.try_lock_records(manager.transaction_record_keys(handle).value_or(std::vector<OpaqueRecordKey>{}),
                                      StorageManagerLockPurpose::TransactDrop);
      // A record in use elsewhere: a later tick tries again.
      if (!locked) continue;
      core_log(log::Level::Debug, StorageManager::kLogFacility, log_key,
               "Dropping expired transaction: " + handle.to_string());
      drops.emplace_back(handle, std::move(*locked));
    }
    for (auto& [handle, records_lock] : drops) {
      std::optional<OutboundTransactionState> state = manager.drop_transaction(handle);
      if (!state) continue;  // its records lock goes with the entry
      dropped.push_back(Dropped{std::move(*state), std::move(records_lock)});
    }
  });
  for (Dropped& d : dropped) {
    std::vector<OutboundTransactionBackgroundToken> tokens = outbound_transaction_take(std::move(d.state));
    // Not running: the job is dropped unrun and the records are free now.
    (void)storage_manager.background_operation_processor().add_future(
        expired_transaction_cleanup_job(std::move(tokens), std::move(d.records_lock)));
  }
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
