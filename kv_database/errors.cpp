#include "kv_database/errors.h"

#include <fmt/format.h>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

std::string DatabaseError::to_string() const {
  switch (code) {
    case Code::Sqlite: return fmt::format("SQLite failure {}: {}", sqlite_code, message);
    case Code::InvalidColumnIndex: return fmt::format("invalid column index: {}", column);
    case Code::InvalidColumnType: return "invalid column type";
    case Code::StatementReturnedRows: return "statement returned rows";
    case Code::NoRow: return "no row";
    case Code::WrongNumberOfParameters: return "wrong number of parameters";
    case Code::ConnectionClosed: return "connection closed";
    case Code::Utf8: return "invalid UTF-8 in column text";
  }
  return "unknown database error";
}

std::string IoError::to_string() const {
  if (cause) return cause->to_string();
  if (!message.empty()) return message;
  return kind == DatabaseIoErrorKind::NotFound ? "entity not found" : "other error";
}

std::string IoError::debug_text() const {
  return fmt::format("IoError({}, {})", kind == DatabaseIoErrorKind::NotFound ? "NotFound" : "Other", to_string());
}

void kv_invariant_failed(std::string_view message, SourceLocation location) {
  log::error("kv_database", std::string(message),
             {{"unwrap.filepath", location.file_name()}, {"unwrap.lineno", std::to_string(location.line())}});
  raise_fatal(std::string(message), location);
}

}  // namespace lumerk
