#include "kv_database/key_value_database.h"

#include <fmt/format.h>

#include "kv_database/database_inner.h"
#include "lumerk_tools/runtime.h"

namespace lumerk {

namespace detail {

void ensure_blocking_allowed(std::string_view operation) {
  if (Runtime::current() != nullptr)
    kv_invariant_failed(fmt::format("{} blocks its thread and must not run on a runtime thread", operation));
}

Result<uint32_t, DatabaseError> read_control_u32(Connection& c, const TableStatements& control, std::string_view key,
                                                 uint32_t fallback) {
  auto stmt = c.prepare_cached(control.select_value);
  if (!stmt) return err(std::move(stmt.error()));
  if (!stmt->expect_parameters(1) || !stmt->bind_text(1, key)) return fallback;
  auto row = stmt->step();
  if (!row || !*row || sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) return fallback;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0));
  return parse_control_u32(std::string_view(text, size)).value_or(fallback);
}

Result<void, DatabaseError> run_one_key_write(Connection& c, CachedStatement& stmt) {
  if (auto r = stmt.run_for_effect(); !r) return r;
  auto changes = sqlite3_changes64(c.handle());
  if (changes == 0) return err(DatabaseError::of(DatabaseError::Code::NoRow));
  if (changes > 1) kv_invariant_failed("multiple changes to unique key should not occur");
  return {};
}

Result<void, DatabaseError> write_control_u32(Connection& c, const TableStatements& control, std::string_view key,
                                              uint32_t value) {
  auto stmt = c.prepare_cached(control.insert_or_replace);
  if (!stmt) return err(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(2); !r) return r;
  std::string digits = std::to_string(value);
  if (auto r = stmt->bind_text(1, key); !r) return r;
  if (auto r = stmt->bind_text(2, digits); !r) return r;
  return run_one_key_write(c, *stmt);
}

}  // namespace detail

namespace {

constexpr std::size_t kStatementCacheCapacity = 256;
constexpr std::string_view kColumnsKey = "columns";

// The per-connection settings, and the file's auto-vacuum mode. Run on every
// connection, so that all of them match SQL alike (case-sensitive LIKE).
Result<void, DatabaseError> configure_connection(Connection& c, VacuumMode mode) {
  c.set_statement_cache_capacity(kStatementCacheCapacity);
  if (auto r = c.pragma_update("case_sensitive_like", "ON"); !r) return r;
  if (auto r = c.pragma_update("journal_mode", "WAL"); !r) return r;
  if (auto r = c.pragma_update("synchronous", "normal"); !r) return r;
  if (auto r = c.pragma_update("journal_size_limit", "6144000"); !r) return r;
  if (auto r = c.pragma_update("wal_checkpoint", "TRUNCATE"); !r) return r;

  const int64_t wanted = mode == VacuumMode::Incremental ? 2 : 0;
  auto current = c.pragma_query_int("auto_vacuum");
  if (!current) return err(std::move(current.error()));
  if (*current == wanted) return {};
  // SQLite applies a changed auto_vacuum mode to a file that holds tables
  // only at the next VACUUM, so the mode is set first.
  if (auto r = c.pragma_update("auto_vacuum", mode == VacuumMode::Incremental ? "2" : "0"); !r) return r;
  return c.execute("VACUUM");
}

Result<void, DatabaseError> load_columns(Connection& c, const detail::DatabaseSchema& schema) {
  if (auto r = c.execute("CREATE TABLE IF NOT EXISTS control "
                         "(id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, value TEXT)");
      !r)
    return r;
  auto stored = detail::read_control_u32(c, schema.control, kColumnsKey, 0);
  if (!stored) return err(std::move(stored.error()));
  const uint32_t columns = schema.config.columns;
  if (*stored >= columns) return {};
  for (uint32_t n = *stored; n < columns; ++n) {
    auto r = c.execute(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, value BLOB)",
        schema.columns[n].table_name));
    if (!r) return r;
  }
  return detail::write_control_u32(c, schema.control, kColumnsKey, columns);
}

}  // namespace

TableStatements::TableStatements(std::string name)
    : table_name(std::move(name)),
      select_value(fmt::format("SELECT value FROM {} WHERE [key] = ? LIMIT 1", table_name)),
      insert_or_replace(fmt::format("INSERT OR REPLACE INTO {} ([key], value) VALUES(?, ?)", table_name)),
      delete_key(fmt::format("DELETE FROM {} WHERE [key] = ?", table_name)),
      delete_key_returning(fmt::format("DELETE FROM {} WHERE [key] = ? RETURNING value", table_name)),
      delete_prefix(fmt::format("DELETE FROM {} WHERE [key] LIKE ? ESCAPE '\\'", table_name)),
      select_keys(fmt::format("SELECT key FROM {}", table_name)) {}

KeyValueDatabaseConfig KeyValueDatabase::config_with_columns(KeyValueDatabaseConfig config, uint32_t columns) {
  if (columns == 0) kv_invariant_failed("the number of columns must not be zero");
  config.columns = columns;
  return config;
}

Result<KeyValueDatabase, IoError> KeyValueDatabase::open(const std::string& path,
                                                         const KeyValueDatabaseConfig& config) {
  if (config.columns == 0) kv_invariant_failed("number of columns must be >= 1");
  detail::ensure_blocking_allowed("KeyValueDatabase::open");

  auto schema = std::make_shared<detail::DatabaseSchema>();
  schema->path = path;
  schema->config = config;
  schema->columns.reserve(config.columns);
  for (uint32_t n = 0; n < config.columns; ++n) schema->columns.emplace_back(fmt::format("column_{}", n));

  auto inner = std::make_shared<detail::KeyValueDatabaseInner>();
  inner->schema = schema;
  const uint64_t count = std::max<uint64_t>(1, config.connections);
  inner->workers.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    auto worker = Worker::start(path, static_cast<int>(config.open_flags));
    if (!worker) return err(detail::to_io(std::move(worker.error())));
    inner->workers.push_back(std::move(*worker));
  }

  for (auto& worker : inner->workers) {
    auto r = detail::call_blocking(
        *worker, [mode = config.vacuum_mode](Connection& c) { return configure_connection(c, mode); });
    if (!r) return err(detail::to_io(std::move(r.error())));
  }
  auto loaded = detail::call_blocking(inner->choose(), [schema](Connection& c) { return load_columns(c, *schema); });
  if (!loaded) return err(detail::to_io(std::move(loaded.error())));
  // A memory or temporary database is private to its connection: its reads
  // stay on the workers.
  if (!path.empty() && path != ":memory:") {
    inner->readers.emplace(path, static_cast<int>(config.open_flags));
    // The first reader is opened here, not by a caller's first read.
    if (auto first = inner->readers->take()) inner->readers->give_back(std::move(first));
  }
  return KeyValueDatabase(std::move(inner));
}

Result<uint32_t, IoError> KeyValueDatabase::stored_column_count() const {
  detail::ensure_blocking_allowed("KeyValueDatabase::stored_column_count");
  auto r = detail::call_blocking(inner_->choose(), [schema = inner_->schema](Connection& c) {
    return detail::read_control_u32(c, schema->control, kColumnsKey, 0);
  });
  if (!r) return err(detail::to_io(std::move(r.error())));
  return *r;
}

const std::string& KeyValueDatabase::path() const { return inner_->schema->path; }
const KeyValueDatabaseConfig& KeyValueDatabase::config() const { return inner_->schema->config; }

}  // namespace lumerk
