// The save of the storage manager's metadata: the offline write queue, the
// outbound watch manager's per-node states, the rehydration requests and
// the descriptor cache's keys, written together in one transaction of the
// metadata table.
#include <array>
#include <string>
#include <utility>

#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"

namespace lumerk {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Awaitable<Result<void, ErrorReport>> StorageManager::save_metadata() const {
  // Copied first, under the cache's own lock alone; copying is no use.
  DescriptorCacheList cache_keys = descriptor_cache_->keys();

  std::optional<TableDB> db;
  std::array<std::pair<std::string_view, std::string>, 4> values;
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.metadata_db) co_return Result<void, ErrorReport>{};
    db = inner_.metadata_db;
    std::array<Result<std::string, std::string>, 4> texts = {
        storage_metadata_offline_writes_to_json(inner_.offline_subkey_writes),
        storage_metadata_watch_manager_to_json(inner_.outbound_watch_manager.persisted()),
        storage_metadata_rehydration_to_json(inner_.rehydration_requests),
        storage_metadata_descriptor_cache_to_json(cache_keys)};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i]) co_return err(ErrorReport::from_api_error(LumerkAPIError::internal(texts[i].error())));
      values[i] = {kStorageMetadataKeys[i], std::move(*texts[i])};
    }
  }
  cache_keys.clear();

  // Nothing reaches the table unless all four are stored and committed.
  TableDBTransaction tx = db->begin_transaction();
  for (const auto& [key, text] : values) {
    auto storing = tx.store(kMetadataColumn, bytes_of(key), bytes_of(text));
    APIResult<void> stored = co_await std::move(storing);
    if (!stored) {
      std::move(tx).rollback();
      co_return err(ErrorReport::from_api_error(std::move(stored.error())));
    }
  }
  auto committing = std::move(tx).commit();
  APIResult<void> committed = co_await std::move(committing);
  if (!committed)
    co_return err(ErrorReport::from_api_error(std::move(committed.error())).with_context("failed to commit"));
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
