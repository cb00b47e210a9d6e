// The routing table's saved state: its load at init behind the cache
// validity key, the restore into the buckets, and the flush that writes the
// whole table in one transaction.
#include "lumerk_core/routing_table/persistence/routing_table_persistence.h"

#include <blake3.h>

#include <array>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator_json.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/persistence/saved_routing_table.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

namespace {

// Lines of the routing table's facility; the save's two failure lines use
// the module's own target, with the instance's key all the same.
constexpr std::string_view kPersistenceFacility = "rtab";
constexpr std::string_view kSaveFailureTarget = "lumerk_core::routing_table";

std::span<const uint8_t> key_bytes(std::string_view key) {
  return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}

void hash_length_prefixed(blake3_hasher& hasher, std::span<const uint8_t> bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  const std::array<uint8_t, 4> length = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  blake3_hasher_update(&hasher, length.data(), length.size());
  if (!bytes.empty()) blake3_hasher_update(&hasher, bytes.data(), bytes.size());
}

ErrorReport persistence_error(LumerkAPIError error) { return ErrorReport::from_api_error(std::move(error)); }

}  // namespace

ByteBuffer routing_table_cache_validity_key(const LumerkConfig& config) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const std::optional<PublicKey> key = config.network.routing_table.public_keys.typed_group_get(kCryptoKindLMK0);
  hash_length_prefixed(hasher, key ? key->bytes() : std::span<const uint8_t>{});
  const std::vector<std::string>& bootstrap = config.network.routing_table.bootstrap;
  const auto count = static_cast<uint32_t>(bootstrap.size());
  const std::array<uint8_t, 4> count_bytes = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                              static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  blake3_hasher_update(&hasher, count_bytes.data(), count_bytes.size());
  for (const std::string& entry : bootstrap) hash_length_prefixed(hasher, key_bytes(entry));
  hash_length_prefixed(hasher, key_bytes(config.network.network_key_password.value_or(std::string())));
  ByteBuffer out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Awaitable<Result<void, ErrorReport>> RoutingTable::load_state() {
  const LumerkComponentRegistry reg = registry();
  const ByteBuffer validity_key = routing_table_cache_validity_key(*reg.config());
  std::shared_ptr<TableStore> table_store = registry_component<TableStore>(reg);
  const std::string table_name(kRoutingTableTableName);

  auto opening = table_store->open(table_name, 1);
  APIResult<TableDB> opened = co_await std::move(opening);
  if (!opened) co_return err(persistence_error(std::move(opened.error())));
  std::optional<TableDB> db = std::move(*opened);

  auto reading_key = db->load(kRoutingTableColumn, key_bytes(kCacheValidityKeyKey));
  auto stored_key = co_await std::move(reading_key);
  if (!stored_key) co_return err(persistence_error(std::move(stored_key.error())));
  if (!*stored_key || **stored_key != validity_key) {
    core_log(log::Level::Debug, kPersistenceFacility, log_key(), "cache validity key changed, emptying routing table");
    db.reset();  // the table is deleted only when no handle is left
    auto deleting = table_store->delete_table(table_name);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return err(persistence_error(std::move(deleted.error())));
    auto reopening = table_store->open(table_name, 1);
    APIResult<TableDB> reopened = co_await std::move(reopening);
    if (!reopened) co_return err(persistence_error(std::move(reopened.error())));
    auto storing = reopened->store(kRoutingTableColumn, key_bytes(kCacheValidityKeyKey), validity_key);
    auto stored = co_await std::move(storing);
    if (!stored) co_return err(persistence_error(std::move(stored.error())));
    co_return Result<void, ErrorReport>{};
  }

  SavedRoutingTable saved;
  auto reading_buckets = db->load(kRoutingTableColumn, key_bytes(kSerializedBucketMapKey));
  auto buckets = co_await std::move(reading_buckets);
  if (!buckets) co_return err(persistence_error(std::move(buckets.error())));
  saved.serialized_bucket_map = std::move(*buckets);
  if (saved.serialized_bucket_map) {
    auto reading_entries = db->load(kRoutingTableColumn, key_bytes(kAllEntryBytesKey));
    auto entries = co_await std::move(reading_entries);
    if (!entries) co_return err(persistence_error(std::move(entries.error())));
    saved.all_entry_bytes = std::move(*entries);
  }
  if (saved.serialized_bucket_map && saved.all_entry_bytes) {
    // An estimator that cannot be read leaves the table's own in place.
    auto reading_estimator = db->load(kRoutingTableColumn, key_bytes(kNetworkEstimatorHistoryKey));
    auto estimator = co_await std::move(reading_estimator);
    if (estimator) saved.network_estimator_history = std::move(*estimator);
  }
  // The documents are decoded here, outside the inner lock; the absent ones
  // are logged and restore nothing.
  APIResult<RestoredRoutingTable> restored = restore_routing_table(saved, deps_.entry_context);
  if (!restored) co_return err(persistence_error(std::move(restored.error())));
  if (!saved.serialized_bucket_map || !saved.all_entry_bytes) co_return Result<void, ErrorReport>{};

  if (restored->estimator)
    with_network_estimator([&](NetworkEstimator& estimator) { estimator = std::move(*restored->estimator); });
  with_inner_mut([&](RoutingTableInner& inner) { populate_from_serialized(inner, std::move(*restored)); });

  const std::size_t purged = purge_entries_without_dial_info();
  if (purged > 0)
    core_log(log::Level::Debug, kPersistenceFacility, log_key(),
             [&] { return "Purged " + std::to_string(purged) + " relay-only entries on load"; });

  if (deps_.parts.load_persisted_states) {
    auto loading = deps_.parts.load_persisted_states(*db);
    co_await std::move(loading);
  }
  co_return Result<void, ErrorReport>{};
}

void RoutingTable::populate_from_serialized(RoutingTableInner& inner, RestoredRoutingTable&& restored) const {
  for (auto& [kind, buckets] : restored.buckets)
    for (std::size_t n = 0; n < buckets.size(); ++n) inner.bucket_mut(BucketIndex{kind, n}) = std::move(buckets[n]);
  for (const SharedBucketEntry& entry : restored.entries) inner.insert_entry(entry);
}

Awaitable<Result<void, ErrorReport>> RoutingTable::save_state() {
  // Every snapshot is taken before the first wait on the table store.
  SerializedBuckets snapshot = serialize_buckets();
  const NetworkEstimator estimator = with_network_estimator([](const NetworkEstimator& e) { return e; });
  const std::array<std::pair<std::string_view, ByteBuffer>, 3> documents = {{
      {kSerializedBucketMapKey, routing_table_buckets_to_json(snapshot.serialized_bucket_map)},
      {kAllEntryBytesKey, routing_table_entries_to_json(snapshot.all_entry_bytes)},
      {kNetworkEstimatorHistoryKey, network_estimator_to_json(estimator)},
  }};
  snapshot = {};

  std::shared_ptr<TableStore> table_store = registry_component<TableStore>(registry());
  auto opening = table_store->open(std::string(kRoutingTableTableName), 1);
  APIResult<TableDB> db = co_await std::move(opening);
  if (!db) co_return err(persistence_error(std::move(db.error())));

  TableDBTransaction transaction = db->begin_transaction();
  for (const auto& [key, value] : documents) {
    auto storing = transaction.store(kRoutingTableColumn, key_bytes(key), value);
    auto stored = co_await std::move(storing);
    if (!stored) {
      std::move(transaction).rollback();
      co_return err(persistence_error(std::move(stored.error())));
    }
  }
  if (deps_.parts.save_persisted_states) {
    auto saving = deps_.parts.save_persisted_states(transaction);
    Result<void, ErrorReport> saved = co_await std::move(saving);
    if (!saved) {
      std::move(transaction).rollback();
      co_return saved;
    }
  }
  auto committing = std::move(transaction).commit();
  auto committed = co_await std::move(committing);
  if (!committed) co_return err(persistence_error(std::move(committed.error())));
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> RoutingTable::flush() {
  // Without this, an older snapshot could commit after a newer one.
  auto locking = flush_mutex_.lock();
  AsyncMutexGuard<std::monostate> flushing = co_await std::move(locking);
  auto saving = save_state();
  Result<void, ErrorReport> saved = co_await std::move(saving);
  if (!saved)
    core_log(log::Level::Error, kSaveFailureTarget, log_key(),
             "failed to save routing table state: " + saved.error().to_string());
  // The route store's content, written apart from the table's transaction
  // ("couldn't save route spec store: " on failure) under the same flush.
  auto saving_routes = save_route_spec_store();
  co_await std::move(saving_routes);
}

}  // namespace lumerk
