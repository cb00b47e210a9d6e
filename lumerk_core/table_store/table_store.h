// The table store: the network core's named tables (table_db.h), all of
// them encrypted under one device encryption key (DEK).
//
// The DEK is kept by the protected store under "device_encryption_key":
// "LMK0" and its 32 bytes (36 bytes), or, under a password, "LMK0", the key
// sealed with XChaCha20-Poly1305 (48 bytes) and the 24-byte nonce that is
// also the Argon2 salt of the password's key (76 bytes).
//
// Table names are mapped to random 43-character storage names; the map is
// kept as JSON under "all_table_names" in the unencrypted one-column table
// "__lumerk_all_tables". A table's file is named by the namespace, "_" and
// its storage name (the storage name alone without a namespace).
//
// Component steps, in the registry's order (after the protected store and
// the crypto component, which it looks up in the registry):
// - init: reads, creates or re-seals the DEK, opens and loads the name map
//   (an unreadable map fails start-up), then deletes every listed table
//   when the "delete" setting is on. Fails with an ErrorReport.
// - post_init: subscribes the tick handler (flush and cleanup tasks).
// - pre_terminate: removes the subscription and waits for the runs in flight.
// - terminate: stops the tasks, saves the name map, reports tables left
//   open, and forgets the DEK and the map. Never fails.
// Operations (open, delete_table) fail with NotInitialized outside
// init..terminate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kv_database/key_value_database.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk {

// How the table store reaches the core's periodic tick: `subscribe` runs the
// given handler on every tick event and returns the subscription,
// `unsubscribe` removes it. `on<TickEvent>(bus)` wires both to an event bus.
struct TickEvents {
  using Handler = std::function<Awaitable<void>()>;
  std::function<EventBusSubscription(Handler)> subscribe;
  std::function<void(const EventBusSubscription&)> unsubscribe;

  template <class TickEvent>
  static TickEvents on(std::shared_ptr<EventBus> bus) {
    TickEvents t;
    t.subscribe = [bus](Handler handler) {
      return bus->subscribe<TickEvent>(
          [handler = std::move(handler)](std::shared_ptr<const TickEvent>) { return handler(); });
    };
    t.unsubscribe = [bus](const EventBusSubscription& sub) { bus->unsubscribe(sub); };
    return t;
  }
};

struct TableStoreInner {
  std::optional<EventBusSubscription> tick_subscription;
  std::unordered_map<std::string, std::weak_ptr<TableDBUnlockedInner>> opened;  // by storage name
  std::unordered_map<std::string, std::string> all_table_names;                 // namespaced name -> storage name
  std::optional<SharedSecret> encryption_key;
  std::optional<KeyValueDatabase> all_tables_db;
};

class TableStore : public std::enable_shared_from_this<TableStore> {
 public:
  static constexpr std::string_view kName = "TableStore";
  static constexpr std::string_view kLogFacility = "tstore";
  static constexpr std::string_view kDeviceKeyName = "device_encryption_key";
  static constexpr std::string_view kAllTablesName = "__lumerk_all_tables";
  static constexpr std::string_view kAllTableNamesKey = "all_table_names";
  static constexpr uint32_t kFlushPeriodSec = 60;
  static constexpr uint32_t kCleanupPeriodSec = 600;

  // Creates the store with its two tasks. `ticks` may be empty; post_init
  // then subscribes nothing.
  TableStore(TableRegistryHandle registry, TickEvents ticks);
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  // Builds the store and registers it in the registry, where its tasks and
  // tick handler look it up.
  static std::shared_ptr<TableStore> create_registered(TableRegistryHandle registry, TickEvents ticks = {});

  std::string_view name() const { return kName; }
  std::vector<LogFacilityDecl> log_facilities() const { return {{std::string(kLogFacility), {"#common"}}}; }

  Awaitable<Result<void, ErrorReport>> init();
  Awaitable<void> post_init();
  Awaitable<void> pre_terminate();
  Awaitable<void> terminate();

  // A handle on the named table with `column_count` columns (at least 1).
  // A table already open is shared; a first open checks that every key of
  // the table decodes under the DEK and, when not, fails (NotInitialized)
  // or, with "wipe_on_invalid_device_encryption_key", wipes the namespace's
  // table files and opens the table empty. A first open gives the table's
  // database `connections` worker connections (0 counts as 1); a shared
  // open keeps the ones it has.
  Awaitable<APIResult<TableDB>> open(std::string name, uint32_t column_count, uint64_t connections = 1);
  // Removes a table that is not open, with its file: true when its name was
  // known, false when not.
  Awaitable<APIResult<bool>> delete_table(std::string name);

  // The tick handler: ticks the flush task, then (when that went well) the
  // cleanup task; errors are logged.
  Awaitable<void> tick();

  // --- table names and files ---
  // The name checked (letters and digits of any script, "-" and "_") and
  // prefixed with "_ns_" + namespace + "_" when there is a namespace.
  APIResult<std::string> namespaced_name(std::string_view table) const;
  APIResult<std::string> name_get_or_create(std::string_view table);
  APIResult<std::optional<std::string>> name_get(std::string_view table);
  APIResult<std::optional<std::string>> name_delete(std::string_view table);
  // Writes the whole name map; failures are logged. Saves run one at a time,
  // each writing the map as it is when its turn comes.
  Awaitable<void> save_name_table();
  // Creates the table directory when missing.
  APIResult<std::filesystem::path> get_table_path(std::string_view storage_name) const;
  Awaitable<APIResult<KeyValueDatabase>> open_database(std::string storage_name, uint32_t column_count,
                                                       uint64_t connections = 1);
  // True when a file was found and removed.
  Awaitable<APIResult<bool>> delete_database(std::string storage_name);

  // --- device encryption key ---
  Awaitable<Result<std::optional<SharedSecret>, ErrorReport>> read_device_key();
  Awaitable<Result<SharedSecret, ErrorReport>> open_device_key_blob(std::vector<uint8_t> blob, std::string password);
  Awaitable<Result<std::vector<uint8_t>, ErrorReport>> seal_device_key_blob(SharedSecret key, std::string password);
  Awaitable<Result<void, ErrorReport>> write_device_key(SharedSecret key);

  // --- tasks ---
  Awaitable<void> flush_tables();
  Awaitable<void> cleanup_tables();

  const TableRegistryHandle& registry() const { return registry_; }
  // A copy of the in-memory name map.
  std::unordered_map<std::string, std::string> all_table_names() const;

 private:
  using Task = TickTask<LumerkAPIError>;

  void setup_tasks();
  Awaitable<void> cancel_tasks();
  Awaitable<void> purge_all_tables();
  // Removes the namespace's table files (name map included); the count of
  // table files removed.
  Awaitable<uint64_t> delete_all_in_namespace();
  // The start-up phase under the async lock: key and name map.
  Awaitable<Result<void, ErrorReport>> init_key_and_names();
  Awaitable<APIResult<TableDB>> open_locked(std::string name, uint32_t column_count, uint64_t connections);
  Awaitable<APIResult<TableDB>> wipe_and_open(std::string name, std::string storage_name, uint32_t column_count,
                                              uint64_t connections, uint32_t failed_column, std::string failure);
  Awaitable<APIResult<TableDB>> make_table(std::string storage_name, KeyValueDatabase database, uint32_t column_count);
  // Undoes a name this open created, after its database failed to open.
  Awaitable<void> forget_new_name(const std::string& name, bool created);
  std::shared_ptr<const LumerkConfig> config() const { return registry_->config(); }

  void log_error(std::string message) const;
  void log_warn(std::string message) const;
  void log_debug(std::string message) const;
  void log_trace(std::string message) const;

  static Awaitable<void> tick_handler(TableRegistryHandle registry);
  static Awaitable<Result<void, LumerkAPIError>> flush_routine(TableRegistryHandle registry);
  static Awaitable<Result<void, LumerkAPIError>> cleanup_routine(TableRegistryHandle registry);

  const TableRegistryHandle registry_;
  const TickEvents ticks_;
  Task flush_tables_task_;
  Task cleanup_tables_task_;
  StartupLock startup_lock_;
  AsyncMutex<> async_lock_;
  AsyncMutex<> save_lock_;  // one name-map save at a time
  mutable std::mutex inner_mutex_;
  TableStoreInner inner_;
};

// The name map's stored form: a JSON object of texts. Nothing when the
// bytes are not one.
Result<std::unordered_map<std::string, std::string>, std::string> parse_name_map(std::span<const uint8_t> bytes);

// Whether `name` is a storage name: 43 characters of the base64url alphabet.
bool is_storage_name(std::string_view name);

// The parts of a stored DEK, by the form chosen by whether a password is
// set: the kind, and the key (36-byte form) or the sealed key and its nonce
// (76-byte form). Errors are the start-up texts.
struct DeviceKeyBlob {
  CryptoKind kind;
  std::vector<uint8_t> body;   // 32 key bytes, or 48 sealed bytes
  std::vector<uint8_t> nonce;  // empty, or 24 bytes
};
Result<DeviceKeyBlob, std::string> split_device_key_blob(std::span<const uint8_t> blob, bool password_protected);

}  // namespace lumerk
