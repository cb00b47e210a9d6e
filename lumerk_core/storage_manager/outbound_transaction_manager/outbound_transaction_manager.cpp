#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"

#include <algorithm>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"

namespace lumerk {

OutboundTransactionManager OutboundTransactionManager::create(const LumerkComponentRegistry& registry) {
  return OutboundTransactionManager(TransactionRegistry::of(registry));
}

void OutboundTransactionManager::log_debug(std::string message) const {
  core_log(log::Level::Debug, kOutboundTransactionLogFacility, registry_.log_key, std::move(message));
}

void OutboundTransactionManager::startup() {
  const Timestamp now = raw_timestamp();
  std::optional<LumerkComponentRegistry> registry = registry_.registry.upgrade();
  if (!registry) return;  // the core is going away
  if (!transactions_.empty()) {
    const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(*registry);
    const TransactionRegistry attached = TransactionRegistry::of(*registry);
    for (auto& [handle, state] : transactions_) {
      state.opt_registry = attached;
      for (OutboundTransactionRecordState& record : state.record_states) record.reattach(attached, *routing_table, now);
    }
  }
  auto processor = OutboundTransactionKeepaliveProcessor::create(*registry, keepalive_exchange_);
  processor->start();
  opt_keepalive_processor_ = std::move(processor);
}

Awaitable<void> OutboundTransactionManager::shutdown() {
  return [](std::shared_ptr<OutboundTransactionKeepaliveProcessor> processor) -> Awaitable<void> {
    if (!processor) co_return;
    auto stopping = processor->stop();
    co_await std::move(stopping);
  }(std::exchange(opt_keepalive_processor_, nullptr));
}

APIResult<OutboundTransactionHandle> OutboundTransactionManager::new_transaction(
    std::vector<OutboundTransactionRecordParams> records, OutboundTransactionKind kind) {
  std::vector<OpaqueRecordKey> keys;
  keys.reserve(records.size());
  for (const OutboundTransactionRecordParams& params : records) {
    OpaqueRecordKey key = params.opaque_record_key();
    if (handles_by_key_.contains(key))
      return err(LumerkAPIError::generic("Record " + key.to_string() + " already has a transaction open"));
    keys.push_back(std::move(key));
  }

  const uint64_t start_txid = next_txid_;
  OutboundTransactionHandle handle;
  for (;;) {
    const uint64_t candidate = next_txid_;
    next_txid_ = advance(candidate);
    if (!transactions_.contains(OutboundTransactionHandle{candidate})) {
      handle = OutboundTransactionHandle{candidate};
      break;
    }
    if (next_txid_ == start_txid) {
      log_debug("DEBUGWARN: no free transaction handles available, wrapped around to start_txid=" +
                std::to_string(start_txid));
      return err(LumerkAPIError::try_again("no free transaction handles available"));
    }
  }

  OutboundTransactionState state(registry_, raw_timestamp(), kind);
  for (OutboundTransactionRecordParams& params : records) {
    APIResult<void> added = state.add_record(std::move(params));
    if (!added) return err(std::move(added.error()));
  }
  for (OpaqueRecordKey& key : keys) handles_by_key_.insert_or_assign(std::move(key), handle);
  transactions_.emplace(handle, std::move(state));
  return handle;
}

std::optional<OutboundTransactionState> OutboundTransactionManager::drop_transaction(OutboundTransactionHandle handle) {
  auto found = transactions_.find(handle);
  if (found == transactions_.end()) {
    log_debug("DEBUGWARN: Dropping non-existent transaction: " + handle.debug_text());
    return std::nullopt;
  }
  OutboundTransactionState state = std::move(found->second);
  transactions_.erase(found);
  log_debug("Dropping transaction: " + handle.debug_text());

  std::vector<LocalNodeTransactionId> dropped_ids;
  for (const OutboundTransactionRecordState& record : state.record_states) {
    for (const auto& [lnxid, node] : record.node_transactions_by_id) {
      if (local_node_transaction_mappings_.erase(lnxid) == 0)
        log_debug("Missing mapping for node transaction " + lnxid.to_string() + " for transaction " +
                  handle.to_string() + " in drop");
      dropped_ids.push_back(lnxid);
    }
    handles_by_key_.erase(record.opaque_record_key());
  }
  if (opt_keepalive_processor_) {
    std::sort(dropped_ids.begin(), dropped_ids.end());
    for (LocalNodeTransactionId lnxid : dropped_ids)
      opt_keepalive_processor_->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& deadlines) {
        remove_node_transaction_keepalives(deadlines, lnxid);
      });
  }
  return state;
}

APIResult<const OutboundTransactionState*> OutboundTransactionManager::transaction_state_lookup(
    OutboundTransactionHandle handle) const {
  auto found = transactions_.find(handle);
  if (found == transactions_.end()) return err(LumerkAPIError::transaction_not_found("missing transaction"));
  return &found->second;
}

APIResult<OutboundTransactionState*> OutboundTransactionManager::transaction_state_lookup_mut(
    OutboundTransactionHandle handle) {
  auto found = transactions_.find(handle);
  if (found == transactions_.end()) return err(LumerkAPIError::transaction_not_found("missing transaction"));
  return &found->second;
}

std::optional<std::vector<OpaqueRecordKey>> OutboundTransactionManager::transaction_record_keys(
    OutboundTransactionHandle handle) const {
  auto found = transactions_.find(handle);
  if (found == transactions_.end()) return std::nullopt;
  return transaction_record_keys_sorted(found->second.record_states);
}

std::optional<OutboundTransactionKind> OutboundTransactionManager::transaction_kind(
    OutboundTransactionHandle handle) const {
  auto found = transactions_.find(handle);
  if (found == transactions_.end()) return std::nullopt;
  return found->second.kind;
}

std::optional<OutboundTransactionHandle> OutboundTransactionManager::transaction_handle_for_record(
    const OpaqueRecordKey& key) const {
  auto found = handles_by_key_.find(key);
  if (found == handles_by_key_.end()) return std::nullopt;
  return found->second;
}

APIResult<void> OutboundTransactionManager::new_local_node_transaction_id(NodeTransactionParams params) {
  const uint64_t start_lnxid = next_lnxid_;
  LocalNodeTransactionId lnxid;
  for (;;) {
    const uint64_t candidate = next_lnxid_;
    next_lnxid_ = advance(candidate);
    if (!local_node_transaction_mappings_.contains(LocalNodeTransactionId{candidate})) {
      lnxid = LocalNodeTransactionId{candidate};
      break;
    }
    if (next_lnxid_ == start_lnxid) {
      log_debug("DEBUGWARN: no free local node transaction ids available, wrapped around to start_lnxid=" +
                std::to_string(start_lnxid));
      return err(LumerkAPIError::try_again("no free local node transaction ids available"));
    }
  }

  auto state = transactions_.find(params.transaction_handle);
  if (state == transactions_.end()) return err(LumerkAPIError::transaction_not_found("missing transaction"));
  OutboundTransactionRecordState* record = state->second.record_state(params.opaque_record_key);
  if (record == nullptr) return err(LumerkAPIError::internal("missing record state"));
  APIResult<NodeTransaction*> added = record->add_node_transaction(lnxid, params);
  if (!added) return err(std::move(added.error()));
  const RemoteNodeTransactionId rnxid = (*added)->rnxid;

  local_node_transaction_mappings_.insert_or_assign(
      lnxid, LocalNodeTransactionMapping{params.transaction_handle, params.opaque_record_key});
  if (opt_keepalive_processor_)
    opt_keepalive_processor_->add_keepalive(
        OutboundTransactionKeepaliveParams{lnxid, params.opaque_record_key, rnxid, std::move(params.dest),
                                           std::move(params.descriptor)},
        params.expiration);
  return {};
}

OutboundTransactionRecordState* OutboundTransactionManager::record_state_for_node_transaction(
    OutboundTransactionHandle handle, LocalNodeTransactionId lnxid) {
  const std::string ids = lnxid.to_string() + " for transaction " + handle.to_string() + " in background drop";
  auto mapping = local_node_transaction_mappings_.find(lnxid);
  if (mapping == local_node_transaction_mappings_.end()) {
    log_debug("Missing local node transaction mapping " + ids);
    return nullptr;
  }
  auto state = transactions_.find(mapping->second.transaction_handle);
  if (state == transactions_.end()) {
    log_debug("Missing transaction state for node transaction " + ids);
    return nullptr;
  }
  if (mapping->second.transaction_handle != handle) {
    log_debug("Mismatched transaction handle " + mapping->second.transaction_handle.to_string() +
              " for node transaction " + ids);
    return nullptr;
  }
  OutboundTransactionRecordState* record = state->second.record_state(mapping->second.opaque_record_key);
  if (record == nullptr) log_debug("Missing record state for node transaction " + ids);
  return record;
}

APIResult<bool> OutboundTransactionManager::update_node_keepalive(LocalNodeTransactionId lnxid, Timestamp expiration,
                                                                  std::optional<TimestampDuration> rtt) {
  auto mapping = local_node_transaction_mappings_.find(lnxid);
  if (mapping == local_node_transaction_mappings_.end()) return false;
  const OutboundTransactionHandle handle = mapping->second.transaction_handle;
  OutboundTransactionRecordState* record = record_state_for_node_transaction(handle, lnxid);
  if (record == nullptr)
    return err(LumerkAPIError::internal("record state not found for node transaction " + lnxid.to_string() +
                                        " in transaction " + handle.to_string()));
  auto node = record->node_transactions_by_id.find(lnxid);
  if (node == record->node_transactions_by_id.end())
    return err(LumerkAPIError::internal("node transaction " + lnxid.to_string() + " not found for record state " +
                                        record->opaque_record_key().to_string() + " in transaction " +
                                        handle.to_string()));
  NodeTransaction& n = node->second;
  if (rtt) n.opt_last_rtt = rtt;
  if (n.stage == OutboundTransactionStage::Begin || n.stage == OutboundTransactionStage::End)
    n.opt_expiration = expiration;
  return n.stage == OutboundTransactionStage::Begin;
}

std::string OutboundTransactionManager::debug_text() const {
  std::vector<OutboundTransactionHandle> handles;
  for (const auto& [handle, state] : transactions_) handles.push_back(handle);
  std::sort(handles.begin(), handles.end());
  std::string open;
  for (const OutboundTransactionHandle& h : handles) {
    if (!open.empty()) open += ", ";
    open += h.to_string();
  }
  return "OutboundTransactionManager { transactions: {" + open + "}, next_txid: " + std::to_string(next_txid_) +
         ", local_node_transaction_mappings: " + std::to_string(local_node_transaction_mappings_.size()) +
         ", next_lnxid: " + std::to_string(next_lnxid_) +
         ", opt_keepalive_processor: " + (opt_keepalive_processor_ ? "Some(..)" : "None") + " }";
}

}  // namespace lumerk
