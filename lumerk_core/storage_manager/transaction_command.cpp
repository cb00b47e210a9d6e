// The server half of TransactCommand: the storage manager's entry, which
// finds the remote record store, admits the command by its transaction id
// and origin, and hands it to the store's operation for the command.
#include <string>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

using TxDispatchOutcome = APIResult<NetworkResult<InboundTransactCommandResult>>;

// The check of a value before it is staged: the writer's right to the
// subkey and the size under the schema, then the descriptor's and the
// value's signatures on the CPU pool.
InboundTransactionValueCheck tx_value_check(ComponentDirectoryHandle directory, std::shared_ptr<const Crypto> crypto) {
  return [directory = std::move(directory), crypto = std::move(crypto)](
             OpaqueRecordKey key, std::shared_ptr<const SignedValueDescriptor> descriptor,
             std::shared_ptr<const SignedValueData> value, uint32_t subkey) -> Awaitable<bool> {
    APIResult<DHTSchema> schema = DHTSchema::decode(descriptor->schema_data);
    if (!schema || !check_subkey_value_data(*crypto, *schema, descriptor->owner, subkey, value->value_data))
      co_return false;
    auto validating = validate_set_value(directory, std::move(key), std::move(descriptor), std::move(value), subkey);
    NetworkResult<void> valid = co_await std::move(validating);
    co_return valid.is_value();
  };
}

}  // namespace

Awaitable<TxDispatchOutcome> StorageManager::inbound_transact_command(
    OpaqueRecordKey record_key, InboundTransactionId transaction_id, TransactCommandKind command,
    std::optional<std::vector<std::optional<ValueSeqNum>>> opt_seqs, std::optional<uint32_t> opt_subkey,
    std::shared_ptr<const SignedValueData> opt_value, InboundTransactionOrigin origin) const {
  using Outcome = NetworkResult<InboundTransactCommandResult>;
  opt_seqs.reset();  // not used
  // Only the handle is copied under the inner mutex, never with a record lock.
  std::optional<RemoteRecordStore> store = remote_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());

  // Before any record lock: an unknown id, or one of another asker's
  // transaction, goes no further (and does not keep that transaction alive).
  APIResult<bool> admitted = store->with_inner([&](const RemoteRecordStore::Inner& inner) {
    return inbound_transaction_admits(inner.inbound_transactions, transaction_id, origin);
  });
  if (!admitted) co_return err(std::move(admitted.error()));
  if (!*admitted)
    co_return TxDispatchOutcome(Outcome::ok(InboundTransactCommandResult{InboundTransactCommandResult::Invalid{}}));

  APIResult<InboundTransactCommandResult> result = err(LumerkAPIError::internal("unknown transact command"));
  switch (command) {
    case TransactCommandKind::End: {
      auto ending = store->end_inbound_transaction(std::move(record_key), transaction_id);
      result = co_await std::move(ending);
      break;
    }
    case TransactCommandKind::Commit: {
      auto committing = store->commit_inbound_transaction(std::move(record_key), transaction_id);
      result = co_await std::move(committing);
      break;
    }
    case TransactCommandKind::Rollback: {
      auto rolling = store->rollback_inbound_transaction(std::move(record_key), transaction_id);
      result = co_await std::move(rolling);
      break;
    }
    case TransactCommandKind::Get: {
      auto getting = store->inbound_transaction_get(std::move(record_key), transaction_id, opt_subkey);
      result = co_await std::move(getting);
      break;
    }
    case TransactCommandKind::Set: {
      if (!opt_subkey) co_return TxDispatchOutcome(Outcome::invalid_message(std::string(kTransactSetMissingSubkey)));
      if (!opt_value) co_return TxDispatchOutcome(Outcome::invalid_message(std::string(kTransactSetMissingValue)));
      auto setting = store->inbound_transaction_set(
          std::move(record_key), transaction_id, *opt_subkey, std::move(opt_value),
          tx_value_check(registry().component_directory(), registry_component<Crypto>(registry())));
      result = co_await std::move(setting);
      break;
    }
  }
  if (!result) co_return err(std::move(result.error()));
  co_return TxDispatchOutcome(Outcome::ok(std::move(*result)));
}

}  // namespace lumerk
