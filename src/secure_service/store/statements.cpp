#include "src/secure_service/store/statements.h"

#include <fmt/format.h>

#include <cstring>

#include "lumerk_tools/text_checks.h"

namespace messenger {
namespace {

using lumerk::err;

DbError sqlite_error(sqlite3* db, int rc) {
  int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_OK) code = rc;
  return DbError{DbError::Kind::Database, code, sqlite3_errmsg(db)};
}

// SQLITE_TRANSIENT: the statement keeps its own copy of the value.
DbResult<void> bind_one(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  static constexpr uint8_t kEmpty = 0;
  int rc = SQLITE_OK;
  if (std::holds_alternative<Null>(value)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt, index, *d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    rc = sqlite3_bind_text64(stmt, index, s->empty() ? "" : s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    const auto& b = std::get<Blob>(value);
    // A null pointer would bind NULL: an empty blob stays a zero-length blob.
    rc = sqlite3_bind_blob64(stmt, index, b.empty() ? &kEmpty : b.data(), b.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return err(sqlite_error(sqlite3_db_handle(stmt), rc));
  return {};
}

// Steps once; a row is StatementReturnedRows, done gives the changes.
DbResult<int64_t> run_once(CachedStatement& statement) {
  sqlite3_stmt* stmt = statement.get();
  sqlite3* db = sqlite3_db_handle(stmt);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    sqlite3_reset(stmt);
    return err(DbError::of(DbError::Kind::StatementReturnedRows));
  }
  if (rc != SQLITE_DONE) {
    DbError e = sqlite_error(db, rc);
    sqlite3_reset(stmt);
    return err(std::move(e));
  }
  const int64_t changed = sqlite3_changes64(db);
  rc = sqlite3_reset(stmt);
  if (rc != SQLITE_OK) return err(sqlite_error(db, rc));
  return changed;
}

}  // namespace

DbError DbError::from(const lumerk::DatabaseError& e) {
  using Code = lumerk::DatabaseError::Code;
  switch (e.code) {
    case Code::NoRow: return of(Kind::NoRows);
    case Code::WrongNumberOfParameters: return of(Kind::WrongParameterCount);
    case Code::StatementReturnedRows: return of(Kind::StatementReturnedRows);
    case Code::InvalidColumnType:
    case Code::Utf8: return of(Kind::ColumnType);
    case Code::Sqlite: return DbError{Kind::Database, e.sqlite_code, e.message};
    default: return DbError{Kind::Database, 0, e.to_string()};
  }
}

std::string DbError::to_string() const {
  switch (kind) {
    case Kind::NoRows: return "query returned no rows";
    case Kind::WrongParameterCount: return "wrong number of parameters";
    case Kind::StatementReturnedRows: return "execute returned results";
    case Kind::MultipleStatements: return "multiple statements provided";
    case Kind::ColumnType: return "invalid column type";
    case Kind::Database: return fmt::format("{} (code {})", message, code);
  }
  return message;
}

DbResult<CachedStatement> prepare_cached_statement(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return err(DbError::from(statement.error()));
  // SQLite keeps the text of the first statement only: what follows it must
  // prepare to nothing (white space and comments).
  const std::size_t used = std::strlen(sqlite3_sql(statement->get()));
  if (used < sql.size()) {
    std::string_view rest = sql.substr(used);
    sqlite3_stmt* next = nullptr;
    int rc = sqlite3_prepare_v2(connection.handle(), rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    if (next != nullptr) {
      sqlite3_finalize(next);
      return err(DbError::of(DbError::Kind::MultipleStatements));
    }
    if (rc != SQLITE_OK) return err(sqlite_error(connection.handle(), rc));
  }
  return std::move(*statement);
}

DbResult<void> bind_values(CachedStatement& statement, const SqlValues& values) {
  const int count = statement.parameter_count();
  for (std::size_t i = 0; i < values.size() && static_cast<int>(i) < count; ++i) {
    auto bound = bind_one(statement.get(), static_cast<int>(i) + 1, values[i]);
    if (!bound) return bound;
  }
  if (static_cast<std::size_t>(count) != values.size()) return err(DbError::of(DbError::Kind::WrongParameterCount));
  return {};
}

DbResult<int64_t> execute_cached(Connection& connection, std::string_view sql, const SqlValues& values) {
  auto statement = prepare_cached_statement(connection, sql);
  if (!statement) return err(std::move(statement.error()));
  if (auto bound = bind_values(*statement, values); !bound) return err(std::move(bound.error()));
  return run_once(*statement);
}

DbResult<int64_t> execute_without_parameters(Connection& connection, std::string_view sql) {
  return execute_cached(connection, sql, {});
}

DbResult<void> execute_batch(Connection& connection, std::string_view text) {
  sqlite3* db = connection.handle();
  while (!text.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return err(sqlite_error(db, rc));
    text.remove_prefix(static_cast<std::size_t>(tail - text.data()));
    if (stmt == nullptr) continue;  // white space or a comment
    rc = sqlite3_step(stmt);
    DbError e = rc == SQLITE_ROW || rc == SQLITE_DONE ? DbError{} : sqlite_error(db, rc);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err(std::move(e));
  }
  return {};
}

// The readers take a column's value once and read it with the value calls,
// which skip the statement's checks and its connection's mutex: a Connection
// belongs to one task, and a column of the kind checked for is read as it is,
// without a conversion that could fail.
DbResult<std::string_view> read_text_view(CachedStatement& statement, int column) {
  sqlite3_value* value = sqlite3_column_value(statement.get(), column);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return err(DbError::of(DbError::Kind::ColumnType));
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const std::string_view text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (lumerk::utf8_check(text)) return err(DbError::of(DbError::Kind::ColumnType));
  return text;
}

DbResult<std::string> read_text(CachedStatement& statement, int column) {
  auto text = read_text_view(statement, column);
  if (!text) return err(std::move(text.error()));
  return std::string(*text);
}

DbResult<std::optional<std::string>> read_optional_text(CachedStatement& statement, int column) {
  if (sqlite3_value_type(sqlite3_column_value(statement.get(), column)) == SQLITE_NULL)
    return std::optional<std::string>();
  auto text = read_text(statement, column);
  if (!text) return err(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

DbResult<int64_t> read_integer(CachedStatement& statement, int column) {
  sqlite3_value* value = sqlite3_column_value(statement.get(), column);
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return err(DbError::of(DbError::Kind::ColumnType));
  return static_cast<int64_t>(sqlite3_value_int64(value));
}

DbResult<std::span<const uint8_t>> read_blob_view(CachedStatement& statement, int column) {
  sqlite3_value* value = sqlite3_column_value(statement.get(), column);
  if (sqlite3_value_type(value) != SQLITE_BLOB) return err(DbError::of(DbError::Kind::ColumnType));
  const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(value));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
  return p == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(p, n);
}

DbResult<Blob> read_blob(CachedStatement& statement, int column) {
  auto bytes = read_blob_view(statement, column);
  if (!bytes) return err(std::move(bytes.error()));
  return Blob(bytes->begin(), bytes->end());
}

DbResult<void> bind_row_query(CachedStatement& statement, const SqlValues& values) {
  return bind_values(statement, values);
}

DbResult<bool> query_next_row(CachedStatement& statement) {
  auto row = statement.step();
  if (!row) {
    DbError e = DbError::from(row.error());
    sqlite3_reset(statement.get());
    return err(std::move(e));
  }
  if (!*row) {
    if (auto reset = statement.reset(); !reset) return err(DbError::from(reset.error()));
  }
  return *row;
}

Transaction::~Transaction() {
  if (connection_ != nullptr && connection_->in_transaction())
    (void)execute_batch(*connection_, "ROLLBACK");  // nothing more to do on failure: the connection is dropped
}

DbResult<Transaction> begin_deferred_transaction(Connection& connection) {
  if (auto begun = execute_batch(connection, "BEGIN DEFERRED"); !begun) return err(std::move(begun.error()));
  return Transaction(connection);
}

DbResult<void> commit_transaction(Transaction transaction) {
  Connection& connection = *std::exchange(transaction.connection_, nullptr);
  auto committed = execute_batch(connection, "COMMIT");
  if (connection.in_transaction()) (void)execute_batch(connection, "ROLLBACK");
  return committed;
}

}  // namespace messenger
