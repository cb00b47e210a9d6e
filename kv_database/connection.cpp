#include "kv_database/connection.h"

#include <fmt/format.h>

#include <memory>

namespace lumerk {
namespace {

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using OwnedStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Result<OwnedStmt, DatabaseError> prepare_once(const Connection& c, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(c.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return err(c.error(rc));
  if (stmt == nullptr) return err(DatabaseError::sqlite(SQLITE_MISUSE, "empty statement"));
  return OwnedStmt(stmt);
}

// Any non-null pointer: SQLite binds a null blob pointer as NULL.
constexpr uint8_t kEmpty = 0;

}  // namespace

// --- CachedStatement ---

CachedStatement::~CachedStatement() {
  if (stmt_ == nullptr) return;
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

Result<void, DatabaseError> CachedStatement::expect_parameters(int n) const {
  if (parameter_count() != n) return err(DatabaseError::of(DatabaseError::Code::WrongNumberOfParameters));
  return {};
}

Result<void, DatabaseError> CachedStatement::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(connection_->error(rc));
  return {};
}

Result<void, DatabaseError> CachedStatement::bind_blob(int index, std::span<const uint8_t> bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) return err(connection_->error(rc));
  return {};
}

Result<bool, DatabaseError> CachedStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(connection_->error(rc));
}

Result<void, DatabaseError> CachedStatement::run_for_effect() {
  auto row = step();
  if (!row) return err(std::move(row.error()));
  if (*row) return err(DatabaseError::of(DatabaseError::Code::StatementReturnedRows));
  return {};
}

Result<void, DatabaseError> CachedStatement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return err(connection_->error(rc));
  return {};
}

// --- Connection ---

Result<std::unique_ptr<Connection>, DatabaseError> Connection::open(const std::string& path, int flags) {
  // SQLite counts its memory by default, under one lock of the whole
  // process taken on every allocation and free: connections on different
  // threads (the incoming dispatcher's writes, the buddy list's reads) then
  // wait on each other in every statement. Nothing here reads the counts.
  // Set before the library's first use; where something in the process
  // used it first, the call is refused and changes nothing.
  static const int memory_counts_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memory_counts_off;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DatabaseError e = DatabaseError::sqlite(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // Another connection to the file (a handle being closed, which
  // checkpoints, or a second handle) may hold its lock for a moment: wait
  // for it instead of failing at once with "database is locked".
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  for (auto& e : lru_) sqlite3_finalize(e.stmt);  // none is in use: the connection goes last
  sqlite3_close(db_);
}

DatabaseError Connection::error(int rc) const {
  int code = sqlite3_extended_errcode(db_);
  if (code == SQLITE_OK) code = rc;
  return DatabaseError::sqlite(code, sqlite3_errmsg(db_));
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  capacity_ = capacity;
  evict();
}

void Connection::evict() {
  for (auto it = lru_.end(); lru_.size() > capacity_ && it != lru_.begin();) {
    --it;
    if (it->in_use) continue;
    index_.erase(it->sql);
    sqlite3_finalize(it->stmt);
    it = lru_.erase(it);
  }
}

Result<CachedStatement, DatabaseError> Connection::prepare_cached(std::string_view sql) {
  auto found = index_.find(sql);
  if (found != index_.end() && !found->second->in_use) {
    auto entry = found->second;
    lru_.splice(lru_.begin(), lru_, entry);
    entry->in_use = true;
    return CachedStatement(*this, entry->stmt, &entry->in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return err(error(rc));
  if (stmt == nullptr) return err(DatabaseError::sqlite(SQLITE_MISUSE, "empty statement"));
  // A second use of a statement that is in use, or no cache: used once.
  if (found != index_.end() || capacity_ == 0) return CachedStatement(*this, stmt, nullptr);
  lru_.push_front(Entry{std::string(sql), stmt, true});
  index_.emplace(lru_.front().sql, lru_.begin());
  evict();
  return CachedStatement(*this, stmt, &lru_.front().in_use);
}

Result<void, DatabaseError> Connection::execute(std::string_view sql) {
  auto stmt = prepare_once(*this, sql);
  if (!stmt) return err(std::move(stmt.error()));
  if (sqlite3_bind_parameter_count(stmt->get()) != 0)
    return err(DatabaseError::of(DatabaseError::Code::WrongNumberOfParameters));
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return err(DatabaseError::of(DatabaseError::Code::StatementReturnedRows));
  if (rc != SQLITE_DONE) return err(error(rc));
  return {};
}

Result<void, DatabaseError> Connection::execute_ignoring_rows(std::string_view sql) {
  auto stmt = prepare_once(*this, sql);
  if (!stmt) return err(std::move(stmt.error()));
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return err(error(rc));
  }
}

Result<int64_t, DatabaseError> Connection::pragma_query_int(std::string_view name) {
  auto stmt = prepare_once(*this, fmt::format("PRAGMA {}", name));
  if (!stmt) return err(std::move(stmt.error()));
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt->get(), 0);
  if (rc == SQLITE_DONE) return err(DatabaseError::of(DatabaseError::Code::NoRow));
  return err(error(rc));
}

}  // namespace lumerk
