// Reads of a key-value database: one value by key, and every key of a column.
#include <memory>

#include "kv_database/database_inner.h"

namespace lumerk {

namespace detail {

std::unique_ptr<Connection> ReaderPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto opened = Connection::open(path_, open_flags_);
  if (!opened) return nullptr;
  // Point reads only: no LIKE, no pragma of the workers' set-up matters here.
  (*opened)->set_statement_cache_capacity(kReaderStatementCacheCapacity);
  return std::move(*opened);
}

void ReaderPool::give_back(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(c));
}

Result<std::optional<ByteBuffer>, DatabaseError> step_key_for_blob(CachedStatement& stmt, const std::string& key) {
  if (auto r = stmt.expect_parameters(1); !r) return err(std::move(r.error()));
  if (auto r = stmt.bind_text(1, key); !r) return err(std::move(r.error()));
  auto row = stmt.step();
  if (!row) return err(std::move(row.error()));
  if (!*row) return std::optional<ByteBuffer>();
  sqlite3_stmt* st = stmt.get();
  if (sqlite3_column_type(st, 0) != SQLITE_BLOB) return err(DatabaseError::of(DatabaseError::Code::InvalidColumnType));
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
  return std::optional<ByteBuffer>(ByteBuffer(data, data + size));
}
}  // namespace detail

namespace {

constexpr std::string_view kKeyConvertError = "SQLite row get column 0 text convert error: ()";

Result<std::optional<ByteBuffer>, DatabaseError> select_value(Connection& c, const TableStatements& t,
                                                              const std::string& key) {
  auto stmt = c.prepare_cached(t.select_value);
  if (!stmt) return err(std::move(stmt.error()));
  return detail::step_key_for_blob(*stmt, key);
}

// The scan's own failure: a database error, or a stored key text that is no
// key text form.
using ScanResult = Result<std::vector<ByteBuffer>, IoError>;

ScanResult select_keys(Connection& c, const TableStatements& t) {
  auto stmt = c.prepare_cached(t.select_keys);
  if (!stmt) return err(detail::to_io(std::move(stmt.error())));
  if (auto r = stmt->expect_parameters(0); !r) return err(detail::to_io(std::move(r.error())));
  std::vector<ByteBuffer> keys;
  sqlite3_stmt* st = stmt->get();
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(detail::to_io(std::move(row.error())));
    if (!*row) break;
    if (sqlite3_column_type(st, 0) != SQLITE_TEXT)
      return err(detail::to_io(DatabaseError::of(DatabaseError::Code::InvalidColumnType)));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    if (!is_valid_utf8(text)) return err(detail::to_io(DatabaseError::of(DatabaseError::Code::Utf8)));
    auto key = decode_key(text);
    if (!key) return err(IoError::other(std::string(kKeyConvertError)));
    keys.push_back(std::move(*key));
  }
  if (auto r = stmt->reset(); !r) return err(detail::to_io(std::move(r.error())));
  return keys;
}

Awaitable<Result<std::optional<ByteBuffer>, IoError>> get_awaited(std::shared_ptr<detail::KeyValueDatabaseInner> inner,
                                                                  uint32_t col, std::string encoded) {
  if (col >= inner->schema->config.columns) co_return err(detail::to_io(DatabaseError::invalid_column_index(col)));
  if (inner->readers && !inner->changes_pending()) {
    if (auto c = inner->readers->take()) {
      auto r = select_value(*c, inner->schema->columns[col], encoded);
      inner->readers->give_back(std::move(c));
      if (!r) co_return err(detail::to_io(std::move(r.error())));
      co_return std::move(*r);
    }
  }
  auto work = [schema = inner->schema, col, encoded = std::move(encoded)](Connection& c) {
    return select_value(c, schema->columns[col], encoded);
  };
  auto rx = inner->choose().send(std::move(work));
  auto r = detail::closed_or(co_await rx.receive(detail::kQuickAnswerSpin));
  if (!r) co_return err(detail::to_io(std::move(r.error())));
  co_return std::move(*r);
}

Awaitable<Result<std::vector<ByteBuffer>, IoError>> get_keys_awaited(
    std::shared_ptr<detail::KeyValueDatabaseInner> inner, uint32_t col) {
  if (col >= inner->schema->config.columns) co_return err(IoError::not_found());
  auto work = [schema = inner->schema, col](Connection& c) { return select_keys(c, schema->columns[col]); };
  auto rx = inner->choose().send(std::move(work));
  auto reply = co_await rx.receive();
  if (!reply) co_return err(detail::to_io(DatabaseError::of(DatabaseError::Code::ConnectionClosed)));
  co_return std::move(*reply);
}

}  // namespace

Awaitable<Result<std::optional<ByteBuffer>, IoError>> KeyValueDatabase::get(uint32_t col,
                                                                            std::span<const uint8_t> key) const {
  return get_awaited(inner_, col, encode_key(key));
}

Awaitable<Result<std::vector<ByteBuffer>, IoError>> KeyValueDatabase::get_keys(uint32_t col) const {
  return get_keys_awaited(inner_, col);
}

}  // namespace lumerk
