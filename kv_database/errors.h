// Error values of the key-value database. Every failing operation returns an
// I/O-style error (kind "other", or "not found" for a key listing of a column
// the handle does not have) that carries the database error beneath it.
#pragma once

#include <cstdint>
#include <optional>
#include "lumerk_tools/source_location.h"
#include <string>
#include <string_view>

namespace lumerk {

// What went wrong beneath an I/O error of the database.
struct DatabaseError {
  enum class Code : uint8_t {
    Sqlite,                   // SQLite failed: `sqlite_code` and `message`
    InvalidColumnIndex,       // a column number the handle does not have: `column`
    InvalidColumnType,        // a stored value of another storage class than expected
    StatementReturnedRows,    // a statement run for its effect produced a row
    NoRow,                    // a one-key write changed no row
    WrongNumberOfParameters,  // a statement takes another number of parameters than bound
    ConnectionClosed,         // the connection's worker is gone
    Utf8,                     // a stored text is not valid UTF-8
  };

  Code code = Code::Sqlite;
  int sqlite_code = 0;  // extended result code, for Code::Sqlite
  uint32_t column = 0;  // for Code::InvalidColumnIndex
  std::string message;  // SQLite's message, for Code::Sqlite

  static DatabaseError sqlite(int code, std::string message) {
    return DatabaseError{Code::Sqlite, code, 0, std::move(message)};
  }
  static DatabaseError invalid_column_index(uint32_t column) {
    return DatabaseError{Code::InvalidColumnIndex, 0, column, {}};
  }
  static DatabaseError of(Code code) { return DatabaseError{code, 0, 0, {}}; }

  std::string to_string() const;
  std::string debug_text() const { return to_string(); }
  bool operator==(const DatabaseError&) const = default;
};

enum class DatabaseIoErrorKind : uint8_t { NotFound, Other };

struct IoError {
  DatabaseIoErrorKind kind = DatabaseIoErrorKind::Other;
  std::optional<DatabaseError> cause;
  std::string message;  // the error's own text when it has no cause

  // Kind "other" carrying a database error.
  static IoError other(DatabaseError cause) { return IoError{DatabaseIoErrorKind::Other, std::move(cause), {}}; }
  // Kind "other" with a text of its own.
  static IoError other(std::string message) {
    return IoError{DatabaseIoErrorKind::Other, std::nullopt, std::move(message)};
  }
  // Kind "not found" without a cause.
  static IoError not_found() { return IoError{DatabaseIoErrorKind::NotFound, std::nullopt, {}}; }

  // The cause's text, else the error's own text, else the kind's text
  // ("entity not found", "other error").
  std::string to_string() const;
  std::string debug_text() const;
  bool operator==(const IoError&) const = default;
};

// Stops the program on a broken invariant of the database: logs `message` at
// ERROR and raises a FatalFault with it.
[[noreturn]] void kv_invariant_failed(std::string_view message, SourceLocation location = SourceLocation::current());

}  // namespace lumerk
