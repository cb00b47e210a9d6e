#include "lumerk_tools/log_unwrap.h"

#include "lumerk_tools/log.h"

namespace lumerk {
namespace {
constexpr std::string_view kUnwrapLog = "lumerk_tools::log_unwrap";

[[noreturn]] void log_and_raise(std::string text, SourceLocation location) {
  if (log::enabled(log::Level::Error)) {
    log::emit(log::Record{log::Level::Error,
                          std::string(kUnwrapLog),
                          text,
                          {{"message", text},
                           {"unwrap.filepath", location.file_name()},
                           {"unwrap.lineno", std::to_string(location.line())},
                           {"unwrap.columnno", std::to_string(location.column())}}});
  }
  throw FatalFault(std::move(text), location);
}
}  // namespace

void raise_fatal(std::string message, SourceLocation location) { throw FatalFault(std::move(message), location); }

namespace detail {
void unwrap_failed_option(std::string_view message, SourceLocation location) {
  log_and_raise(std::string(message), location);
}

void unwrap_failed_result(std::string_view message, const std::string& error_debug, SourceLocation location) {
  std::string text(message);
  text.append(": ");
  text.append(error_debug);
  log_and_raise(std::move(text), location);
}
}  // namespace detail

}  // namespace lumerk
