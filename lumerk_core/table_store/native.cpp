// Table names, storage names, the name map and the table files.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/lumerk_config/utf8.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace {

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

constexpr CodePointRange kAlphanumeric[] = {
#include "lumerk_core/table_store/alnum_table.inc"
};

// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(uint32_t cp) {
  const auto* end = std::end(kAlphanumeric);
  const auto* it = std::upper_bound(std::begin(kAlphanumeric), end, cp,
                                    [](uint32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(kAlphanumeric) && cp <= (it - 1)->last;
}

bool valid_table_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    auto cp = utf8::next_code_point(name, i);
    if (!cp) return false;
    if (*cp != '-' && *cp != '_' && !is_alphanumeric(*cp)) return false;
  }
  return true;
}

}  // namespace

bool is_storage_name(std::string_view name) {
  if (name.size() != 43) return false;
  auto bytes = decode_base64url_bytes(name);
  return bytes && bytes->size() == 32;
}

Result<std::unordered_map<std::string, std::string>, std::string> parse_name_map(std::span<const uint8_t> bytes) {
  return read_json_bytes<std::unordered_map<std::string, std::string>>(bytes);
}

APIResult<std::string> TableStore::namespaced_name(std::string_view table) const {
  if (!valid_table_name(table)) return err(LumerkAPIError::invalid_argument("table name is invalid", "table", table));
  const auto cfg = config();
  if (cfg->namespace_.empty()) return std::string(table);
  return "_ns_" + cfg->namespace_ + "_" + std::string(table);
}

APIResult<std::string> TableStore::name_get_or_create(std::string_view table) {
  auto name = namespaced_name(table);
  if (!name) return err(std::move(name.error()));
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.all_table_names.find(*name);
  if (it != inner_.all_table_names.end()) return it->second;
  std::array<uint8_t, 32> random{};
  random_bytes(random);
  std::string storage = display_base64url(random);
  inner_.all_table_names.emplace(std::move(*name), storage);
  return storage;
}

APIResult<std::optional<std::string>> TableStore::name_get(std::string_view table) {
  auto name = namespaced_name(table);
  if (!name) return err(std::move(name.error()));
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.all_table_names.find(*name);
  if (it == inner_.all_table_names.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

APIResult<std::optional<std::string>> TableStore::name_delete(std::string_view table) {
  auto name = namespaced_name(table);
  if (!name) return err(std::move(name.error()));
  std::lock_guard lock(inner_mutex_);
  auto node = inner_.all_table_names.extract(*name);
  if (!node) return std::optional<std::string>();
  return std::optional<std::string>(std::move(node.mapped()));
}

Awaitable<void> TableStore::save_name_table() {
  // Snapshot and write under one lock: a save that took an older snapshot
  // can never land after a newer one.
  auto serial = co_await save_lock_.lock();
  std::string json;
  std::optional<KeyValueDatabase> db;
  {
    std::lock_guard lock(inner_mutex_);
    // Absent before start-up, after shut-down and while a wipe replaces it:
    // then there is nothing to write to.
    if (!inner_.all_tables_db) co_return;
    json = serialize_json(inner_.all_table_names);
    db = *inner_.all_tables_db;
  }
  DBTransaction batch;
  batch.put(0, as_bytes(kAllTableNamesKey), as_bytes(json));
  auto written = co_await db->write(std::move(batch));
  if (!written) log_error("failed to write all tables db: " + written.error().to_string());
}

APIResult<std::filesystem::path> TableStore::get_table_path(std::string_view storage_name) const {
  const auto cfg = config();
  const std::filesystem::path dir(cfg->table_store.directory);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(LumerkAPIError::from_io_error(ec));
  std::string file = cfg->namespace_.empty() ? std::string(storage_name)
                                             : cfg->namespace_ + "_" + std::string(storage_name);
  return dir / file;
}

Awaitable<APIResult<KeyValueDatabase>> TableStore::open_database(std::string storage_name, uint32_t column_count,
                                                                 uint64_t connections) {
  auto path = get_table_path(storage_name);
  if (!path) co_return err(std::move(path.error()));
  auto open = [file = path->string(), column_count, connections] {
    KeyValueDatabaseConfig config;
    config.connections = connections;
    return KeyValueDatabase::open(file, KeyValueDatabase::config_with_columns(config, column_count));
  };
  auto db = co_await run_blocking("open table database", std::move(open));
  if (!db) co_return err(api_error_from_io(db.error()));
  log_trace(fmt::format("opened table store '{}' at path '{:?}' with {} columns", storage_name, path->string(),
                        column_count));
  co_return std::move(*db);
}

Awaitable<APIResult<bool>> TableStore::delete_database(std::string storage_name) {
  auto path = get_table_path(storage_name);
  if (!path) co_return err(std::move(path.error()));
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(status)) {
    log_debug(fmt::format("TableStore::delete '{}' at path '{:?}' not deleted", storage_name, path->string()));
    co_return false;
  }
  log_trace(fmt::format("TableStore::delete '{}' at path '{:?}' deleted", storage_name, path->string()));
  std::filesystem::remove(*path, ec);
  if (ec) co_return err(LumerkAPIError::from_io_error(ec));
  co_return true;
}

}  // namespace lumerk
