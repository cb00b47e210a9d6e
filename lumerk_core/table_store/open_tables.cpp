// Opening, creating and deleting tables, with the key check at first open
// and the wipe of the namespace's files.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <system_error>

#include "kv_database/key_encoding.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

namespace {

// The files that belong to a table file besides it (SQLite's WAL).
constexpr std::array<std::string_view, 3> kFileSuffixes = {"", "-wal", "-shm"};

// Whether `file` is a table file of the namespace (storage name or name
// map), and nothing else: another namespace's files never match.
bool is_namespace_table_file(std::string_view file, const std::string& ns) {
  std::string_view rest = file;
  if (!ns.empty()) {
    if (!rest.starts_with(ns) || rest.size() <= ns.size() || rest[ns.size()] != '_') return false;
    rest.remove_prefix(ns.size() + 1);
  }
  return rest == TableStore::kAllTablesName || is_storage_name(rest);
}

}  // namespace

Awaitable<APIResult<TableDB>> TableStore::open(std::string name, uint32_t column_count, uint64_t connections) {
  if (column_count == 0)
    co_return err(LumerkAPIError::invalid_argument("column count must be greater than zero", "column_count", 0u));
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  auto serial = co_await async_lock_.lock();
  co_return co_await open_locked(std::move(name), column_count, connections);
}

Awaitable<APIResult<TableDB>> TableStore::open_locked(std::string name, uint32_t column_count, uint64_t connections) {
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.all_tables_db) co_return err(LumerkAPIError::not_initialized());
  }
  auto known = name_get(name);
  if (!known) co_return err(std::move(known.error()));
  const bool created = !known->has_value();
  auto storage = name_get_or_create(name);
  if (!storage) co_return err(std::move(storage.error()));
  const std::string& s = *storage;

  std::shared_ptr<TableDBUnlockedInner> live;
  {
    std::lock_guard lock(inner_mutex_);
    auto it = inner_.opened.find(s);
    if (it != inner_.opened.end()) live = it->second.lock();
  }
  if (live) {
    // Shared with the open handles: no key check, nothing saved. The strong
    // reference keeps the state while its count is read.
    auto handle = co_await TableDB::from_unlocked_inner(std::move(live), column_count);
    if (!handle) co_return err(std::move(handle.error()));
    auto stored = co_await handle->database_column_count();
    if (!stored) co_return err(std::move(stored.error()));
    if (*stored >= column_count) co_return std::move(*handle);
    co_return err(LumerkAPIError::generic(
        fmt::format("database must be closed before increasing column count {} -> {}", *stored, column_count)));
  }

  auto database = co_await open_database(s, column_count, connections);
  if (!database) {
    co_await forget_new_name(name, created);
    co_return err(std::move(database.error()));
  }
  co_await save_name_table();
  std::optional<KeyValueDatabase> db = std::move(*database);
  auto stored = co_await database_stored_column_count(*db);
  if (!stored) co_return err(std::move(stored.error()));
  if (*stored > column_count) {
    // Reopened with every stored column; the handle still addresses only
    // the columns asked for.
    db.reset();
    auto all_columns = co_await open_database(s, *stored, connections);
    if (!all_columns) {
      co_await forget_new_name(name, created);
      co_return err(std::move(all_columns.error()));
    }
    db = std::move(*all_columns);
  }

  std::optional<TableDB> table;
  {
    auto made = co_await make_table(s, std::move(*db), column_count);
    if (!made) co_return err(std::move(made.error()));
    table = std::move(*made);
  }

  std::optional<std::pair<uint32_t, std::string>> failed;
  for (uint32_t c = 0; c < column_count; ++c) {
    auto keys = co_await table->get_keys(c);
    if (keys) continue;
    const std::string text = keys.error().to_string();
    log_warn(fmt::format("table {}({}) col {}: get_keys failed: {}", name, s, c, text));
    if (!failed) failed.emplace(c, text);
  }
  if (!failed) {
    std::lock_guard lock(inner_mutex_);
    inner_.opened[s] = table->unlocked_inner();
    co_return std::move(*table);
  }
  table.reset();  // its database closes before any wipe
  co_return co_await wipe_and_open(std::move(name), s, column_count, connections, failed->first,
                                   std::move(failed->second));
}

Awaitable<APIResult<TableDB>> TableStore::make_table(std::string storage_name, KeyValueDatabase database,
                                                     uint32_t column_count) {
  std::optional<SharedSecret> encryption_key;
  std::optional<SharedSecret> decryption_key;
  {
    std::lock_guard lock(inner_mutex_);
    encryption_key = inner_.encryption_key;
    decryption_key = inner_.encryption_key;
  }
  co_return co_await TableDB::create(std::move(storage_name), registry_, std::move(database), std::move(encryption_key),
                                     std::move(decryption_key), column_count);
}

Awaitable<void> TableStore::forget_new_name(const std::string& name, bool created) {
  // A name the map held before keeps its storage name, and so its data.
  if (!created) co_return;
  (void)name_delete(name);
  co_await save_name_table();
}

Awaitable<APIResult<TableDB>> TableStore::wipe_and_open(std::string name, std::string storage_name,
                                                        uint32_t column_count, uint64_t connections,
                                                        uint32_t failed_column, std::string failure) {
  const auto cfg = config();
  const std::string& ns = cfg->namespace_;
  const std::string what = fmt::format("table {}({}) has invalid encryption key (col {} failed: {})", name,
                                       storage_name, failed_column, failure);
  if (!cfg->table_store.wipe_on_invalid_device_encryption_key) {
    log_error(
        fmt::format("{}; wipe_on_invalid_device_encryption_key=false, refusing to wipe namespace '{}'", what, ns));
    co_return err(LumerkAPIError::not_initialized());
  }
  // Files under live handles are never removed: while any table of the
  // store is open, the wipe is refused.
  std::vector<std::string> still_open;
  {
    std::lock_guard lock(inner_mutex_);
    for (const auto& [storage, weak] : inner_.opened)
      if (!weak.expired()) still_open.push_back(storage);
  }
  if (!still_open.empty()) {
    const std::string message =
        fmt::format("{}; not wiping namespace '{}' while tables are open: {}", what, ns, fmt::join(still_open, ", "));
    log_error(message);
    co_return err(LumerkAPIError::generic(message));
  }
  log_warn(fmt::format("{}; wiping all tables in namespace '{}' and starting fresh", what, ns));

  {
    // No save runs while the name map's file is replaced.
    auto saving = co_await save_lock_.lock();
    std::optional<KeyValueDatabase> names_db;
    {
      std::lock_guard lock(inner_mutex_);
      names_db = std::exchange(inner_.all_tables_db, std::nullopt);
      inner_.all_table_names.clear();
      inner_.opened.clear();
    }
    names_db.reset();
    const uint64_t removed = co_await delete_all_in_namespace();
    log_warn(fmt::format("wiped {} table file(s) from namespace '{}'", removed, ns));
    std::string names_table(kAllTablesName);
    auto reopened = co_await open_database(std::move(names_table), 1);
    if (!reopened) co_return err(std::move(reopened.error()));
    std::lock_guard lock(inner_mutex_);
    inner_.all_tables_db = std::move(*reopened);
  }

  auto fresh = name_get_or_create(name);
  if (!fresh) co_return err(std::move(fresh.error()));
  co_await save_name_table();
  auto database = co_await open_database(*fresh, column_count, connections);
  if (!database) co_return err(std::move(database.error()));
  auto table = co_await make_table(*fresh, std::move(*database), column_count);
  if (!table) co_return err(std::move(table.error()));
  std::lock_guard lock(inner_mutex_);
  inner_.opened[*fresh] = table->unlocked_inner();
  co_return std::move(*table);
}

Awaitable<uint64_t> TableStore::delete_all_in_namespace() {
  const auto cfg = config();
  const std::filesystem::path dir(cfg->table_store.directory);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) co_return 0;
  std::vector<std::filesystem::path> matching;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    if (!is_valid_utf8(file)) continue;
    for (std::string_view suffix : kFileSuffixes) {
      if (!file.ends_with(suffix)) continue;
      const std::string_view base = std::string_view(file).substr(0, file.size() - suffix.size());
      if (is_namespace_table_file(base, cfg->namespace_)) {
        matching.push_back(it->path());
        break;
      }
    }
  }
  uint64_t count = 0;
  for (const auto& path : matching) {
    const std::string file = path.filename().string();
    std::filesystem::remove(path, ec);
    if (ec) {
      log_warn(fmt::format("delete_all_in_namespace: failed to remove '{}': {}", file, ec.message()));
      continue;
    }
    log_debug(fmt::format("delete_all_in_namespace: removed '{}'", file));
    // The WAL files go with their table; only table files are counted.
    if (!file.ends_with("-wal") && !file.ends_with("-shm")) ++count;
  }
  co_return count;
}

Awaitable<APIResult<bool>> TableStore::delete_table(std::string name) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  auto serial = co_await async_lock_.lock();
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_.all_tables_db) co_return err(LumerkAPIError::not_initialized());
  }
  auto storage = name_get(name);
  if (!storage) co_return err(std::move(storage.error()));
  if (!*storage) co_return false;
  const std::string s = **storage;
  {
    std::lock_guard lock(inner_mutex_);
    auto it = inner_.opened.find(s);
    if (it != inner_.opened.end() && !it->second.expired())
      co_return err(LumerkAPIError::generic("Not deleting table that is still opened"));
  }
  auto deleted = co_await delete_database(s);
  if (!deleted) co_return err(std::move(deleted.error()));
  if (!*deleted) log_warn(fmt::format("table existed in name table but not in storage: {} : {}", name, s));
  (void)name_delete(name);
  co_await save_name_table();
  co_return true;
}

}  // namespace lumerk
