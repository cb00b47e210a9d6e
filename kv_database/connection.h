// One SQLite connection with its prepared-statement cache, and the few
// statement helpers the database's operations share. A Connection is used by
// one thread only (its worker).
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kv_database/errors.h"
#include "kv_database/key_encoding.h"
#include "lumerk_tools/result.h"

namespace lumerk {

class Connection;

// A prepared statement borrowed from a connection's cache. It goes back to
// the cache, reset and with its bindings cleared, when this object ends.
class CachedStatement {
 public:
  // `in_use` is the flag of the cache entry the statement belongs to, or
  // null for a statement that is finalized after use.
  CachedStatement(Connection& connection, sqlite3_stmt* stmt, bool* in_use)
      : connection_(&connection), stmt_(stmt), in_use_(in_use) {}
  CachedStatement(CachedStatement&& o) noexcept
      : connection_(o.connection_), stmt_(std::exchange(o.stmt_, nullptr)), in_use_(o.in_use_) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  sqlite3_stmt* get() const { return stmt_; }
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  // Fails with WrongNumberOfParameters unless the statement takes `n`.
  Result<void, DatabaseError> expect_parameters(int n) const;
  // Binds a text (never NULL, also when empty) / a blob (a zero-length blob
  // when empty). The bound memory must outlive the statement's run.
  Result<void, DatabaseError> bind_text(int index, std::string_view text);
  Result<void, DatabaseError> bind_blob(int index, std::span<const uint8_t> bytes);
  // One step: true for a row, false when done.
  Result<bool, DatabaseError> step();
  // Steps to the end; a row is the error StatementReturnedRows.
  Result<void, DatabaseError> run_for_effect();
  // Resets the statement now (it is also reset on return to the cache).
  Result<void, DatabaseError> reset();

 private:
  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
};

class Connection {
 public:
  static constexpr std::size_t kDefaultCacheCapacity = 16;

  // Opens `path` with the SQLite open flags `flags`.
  static Result<std::unique_ptr<Connection>, DatabaseError> open(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  // The current SQLite error of the connection for the result code `rc`.
  DatabaseError error(int rc) const;
  // True while a transaction is open (SQLite's autocommit flag is off).
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // Sets how many prepared statements the cache keeps (least recently used
  // ones are finalized first).
  void set_statement_cache_capacity(std::size_t capacity);
  // A prepared statement for `sql`, from the cache when it holds one.
  Result<CachedStatement, DatabaseError> prepare_cached(std::string_view sql);

  // Prepares `sql` once (without the cache) and runs it as a statement for
  // its effect: no parameters, no rows.
  Result<void, DatabaseError> execute(std::string_view sql);
  // Runs `sql` to its end, ignoring the rows it yields.
  Result<void, DatabaseError> execute_ignoring_rows(std::string_view sql);
  // Runs a pragma statement; the rows it reports back are ignored.
  Result<void, DatabaseError> pragma_update(std::string_view name, std::string_view value) {
    return execute_ignoring_rows(fmt::format("PRAGMA {} = {}", name, value));
  }
  // Reads a pragma's integer value.
  Result<int64_t, DatabaseError> pragma_query_int(std::string_view name);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Finalizes least recently used statements not in use beyond the capacity.
  void evict();

  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use = false;
  };
  sqlite3* db_;
  std::size_t capacity_ = kDefaultCacheCapacity;
  // Most recently used first. Entries are never moved in memory, so the
  // index may point into them.
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace lumerk
