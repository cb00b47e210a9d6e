// The storage manager's start-up and the restore of its metadata.
#include <fmt/format.h>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

namespace {

std::span<const uint8_t> key_bytes(std::string_view key) {
  return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}

// The value under `key` of the metadata table, decoded; T's default when
// the key holds nothing. Bytes that do not decode are deleted and the
// default is used; a failed deletion is logged at DEBUG and start-up goes
// on. A failed read fails the restore and keeps the key: what is stored
// there (queued offline writes, rehydration requests) may read on the next
// start.
template <class T, class Decode>
Awaitable<Result<T, ErrorReport>> restore_metadata_value(TableDB db, std::string_view key, Decode decode,
                                                         std::string log_key) {
  auto loading = db.load(StorageManager::kMetadataColumn, key_bytes(key));
  APIResult<std::optional<ByteBuffer>> loaded = co_await std::move(loading);
  if (!loaded)
    co_return err(
        ErrorReport::from_api_error(std::move(loaded.error())).with_context(fmt::format("failed to read {}", key)));
  if (!*loaded) co_return T{};
  auto decoded = decode(std::span<const uint8_t>(**loaded));
  if (decoded) co_return std::move(*decoded);
  auto deleting = db.delete_key(StorageManager::kMetadataColumn, key_bytes(key));
  APIResult<std::optional<ByteBuffer>> deleted = co_await std::move(deleting);
  if (!deleted)
    core_log(log::Level::Debug, StorageManager::kLogFacility, log_key,
             fmt::format("{} format changed, clearing: {}", key, deleted.error().to_string()));
  co_return T{};
}

}  // namespace

Awaitable<Result<void, ErrorReport>> StorageManager::startup() {
  auto guard = startup_lock_.startup();
  if (!guard) co_return err(ErrorReport(guard.error().to_string()));
  log(log::Level::Debug, "startup storage manager");

  const LumerkComponentRegistry reg = registry();
  std::shared_ptr<TableStore> table_store = registry_component<TableStore>(reg);
  auto opening = table_store->open(std::string(kMetadataTable), 1);
  APIResult<TableDB> metadata_db = co_await std::move(opening);
  if (!metadata_db) co_return err(ErrorReport::from_api_error(std::move(metadata_db.error())));

  const LumerkConfigDHT& dht = config()->network.dht;
  RecordStoreLimits local_limits = local_limits_from_config(dht);
  RecordStoreLimits remote_limits = remote_limits_from_config(dht);
  auto local_creating = LocalRecordStore::create(reg, "local", std::move(local_limits));
  Result<LocalRecordStore, ErrorReport> local = co_await std::move(local_creating);
  if (!local) co_return err(std::move(local.error()));
  auto remote_creating = RemoteRecordStore::create(reg, "remote", std::move(remote_limits));
  Result<RemoteRecordStore, ErrorReport> remote = co_await std::move(remote_creating);
  if (!remote) co_return err(std::move(remote.error()));

  {
    std::lock_guard lock(inner_mutex_);
    inner_.metadata_db = std::move(*metadata_db);
    inner_.local_record_store = std::move(*local);
    inner_.remote_record_store = std::move(*remote);
    inner_.outbound_transaction_manager.startup();
  }

  auto loading = load_metadata();
  Result<void, ErrorReport> loaded = co_await std::move(loading);
  if (!loaded) co_return err(std::move(loaded.error()));

  background_operation_processor_.init();
  std::move(*guard).success();
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> StorageManager::load_metadata() {
  std::optional<TableDB> db = with_inner([](const StorageManagerInner& inner) { return inner.metadata_db; });
  if (!db) co_return err(ErrorReport("metadata db should exist"));
  const std::string key(log_key());

  auto offline_restoring = restore_metadata_value<OfflineSubkeyWriteMap>(
      *db, kOfflineSubkeyWritesKey, &storage_metadata_offline_writes_from_json, key);
  auto offline = co_await std::move(offline_restoring);
  if (!offline) co_return err(std::move(offline.error()));
  auto watches_restoring = restore_metadata_value<OutboundWatchManagerPersisted>(
      *db, kOutboundWatchManagerKey, &storage_metadata_watch_manager_from_json, key);
  auto watches = co_await std::move(watches_restoring);
  if (!watches) co_return err(std::move(watches.error()));
  auto rehydration_restoring = restore_metadata_value<RehydrationRequestMap>(
      *db, kRehydrationRequestsKey, &storage_metadata_rehydration_from_json, key);
  auto rehydration = co_await std::move(rehydration_restoring);
  if (!rehydration) co_return err(std::move(rehydration.error()));
  auto cache_restoring = restore_metadata_value<DescriptorCacheList>(*db, kDescriptorCacheKey,
                                                                     &storage_metadata_descriptor_cache_from_json, key);
  auto cache = co_await std::move(cache_restoring);
  if (!cache) co_return err(std::move(cache.error()));

  with_inner([&](StorageManagerInner& inner) {
    inner.offline_subkey_writes = std::move(*offline);
    inner.outbound_watch_manager = OutboundWatchManager(std::move(*watches));
    inner.rehydration_requests = std::move(*rehydration);
  });
  descriptor_cache_->replace_all(*cache);
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
