// The statement layer of the history database: positional values bound to
// "?" placeholders, single executions, single-row queries, row loops, batches
// and deferred transactions, on a kv_database Connection and its cache of 16
// prepared statements keyed by SQL text.
//
// A Connection, its statements and its transaction belong to one task; the
// layer takes no lock (lock order: none).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kv_database/connection.h"
#include "lumerk_tools/result.h"

namespace messenger {

using lumerk::CachedStatement;
using lumerk::Connection;
using lumerk::Result;

// One bound value: null, integer, real, text or blob.
struct Null {
  bool operator==(const Null&) const = default;
};
using Blob = std::vector<uint8_t>;
using SqlValue = std::variant<Null, int64_t, double, std::string, Blob>;
using SqlValues = std::vector<SqlValue>;

// An outcome of the layer other than success.
struct DbError {
  enum class Kind : uint8_t {
    NoRows,                 // a single-row query found no row
    WrongParameterCount,    // placeholders and values differ in number; nothing ran
    StatementReturnedRows,  // an execution produced a row
    MultipleStatements,     // the SQL text holds more than one statement
    ColumnType,             // a column does not hold the kind asked for
    Database,               // SQLite failed: `code` and `message`
  };
  Kind kind = Kind::Database;
  int code = 0;  // SQLite's extended result code, for Kind::Database
  std::string message;

  static DbError of(Kind kind) { return DbError{kind, 0, {}}; }
  static DbError from(const lumerk::DatabaseError& e);
  bool is_no_rows() const { return kind == Kind::NoRows; }
  // The cause's own message, as it follows an error prefix.
  std::string to_string() const;
};

template <class T>
using DbResult = Result<T, DbError>;

// --- Statements ---

// The cached statement for `sql`, prepared on first use. Text after the first
// statement other than white space and comments is MultipleStatements.
DbResult<CachedStatement> prepare_cached_statement(Connection& connection, std::string_view sql);

// Binds `values` to positions 1..n; WrongParameterCount unless the statement
// takes exactly that many. The statement keeps copies of texts and blobs.
DbResult<void> bind_values(CachedStatement& statement, const SqlValues& values);

// Prepares, binds and steps once; the number of rows changed.
DbResult<int64_t> execute_cached(Connection& connection, std::string_view sql, const SqlValues& values);
DbResult<int64_t> execute_without_parameters(Connection& connection, std::string_view sql);

// Runs every statement of `text` in turn, each to its first step, ignoring
// rows.
DbResult<void> execute_batch(Connection& connection, std::string_view text);

// Column readers for a statement that stands on a row (index 0 first).
DbResult<std::string> read_text(CachedStatement& statement, int column);
DbResult<std::optional<std::string>> read_optional_text(CachedStatement& statement, int column);
DbResult<int64_t> read_integer(CachedStatement& statement, int column);
DbResult<Blob> read_blob(CachedStatement& statement, int column);
// The same checks without a copy: the views stay valid until the statement
// steps, resets or converts the column.
DbResult<std::string_view> read_text_view(CachedStatement& statement, int column);
DbResult<std::span<const uint8_t>> read_blob_view(CachedStatement& statement, int column);

// Prepares, binds and steps once: the reader's value for the first row, or
// NoRows. Further rows are not read.
template <class RowReader>
auto query_row(Connection& connection, std::string_view sql, const SqlValues& values, RowReader&& reader)
    -> decltype(reader(std::declval<CachedStatement&>())) {
  auto statement = prepare_cached_statement(connection, sql);
  if (!statement) return lumerk::err(std::move(statement.error()));
  if (auto bound = bind_values(*statement, values); !bound) return lumerk::err(std::move(bound.error()));
  auto row = statement->step();
  if (!row) return lumerk::err(DbError::from(row.error()));
  if (!*row) return lumerk::err(DbError::of(DbError::Kind::NoRows));
  auto value = reader(*statement);
  if (!value) return value;
  if (auto reset = statement->reset(); !reset) return lumerk::err(DbError::from(reset.error()));
  return value;
}

// A statement bound for a row loop. Each step gives true for a row, false at
// the end, or the error; the statement is reset when the loop object ends.
DbResult<void> bind_row_query(CachedStatement& statement, const SqlValues& values);
DbResult<bool> query_next_row(CachedStatement& statement);

// --- Transactions ---

// A deferred transaction on a connection. Abandoned without a commit, it runs
// "ROLLBACK" when it ends.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Transaction(Transaction&& o) noexcept : connection_(std::exchange(o.connection_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Connection& connection() const { return *connection_; }

 private:
  friend DbResult<void> commit_transaction(Transaction transaction);
  Connection* connection_;
};

DbResult<Transaction> begin_deferred_transaction(Connection& connection);
// Executes "COMMIT"; when the connection is still inside a transaction after
// it (the commit failed), executes "ROLLBACK". The result is COMMIT's.
DbResult<void> commit_transaction(Transaction transaction);

}  // namespace messenger
