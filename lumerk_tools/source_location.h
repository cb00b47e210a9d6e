// The caller's source location, taken implicitly through a default argument.
// Our own small type: Clang 14 with libstdc++ 12 has no std::source_location.
#pragma once

#include <cstdint>
#if !defined(__clang__)
#include <source_location>
#endif

namespace lumerk {

class SourceLocation {
 public:
#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                          uint32_t column = __builtin_COLUMN(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, column, function);
  }
#else
  static constexpr SourceLocation current(std::source_location l = std::source_location::current()) noexcept {
    return SourceLocation(l.file_name(), l.line(), l.column(), l.function_name());
  }
#endif
  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint32_t line() const noexcept { return line_; }
  constexpr uint32_t column() const noexcept { return column_; }
  // The enclosing function: its bare name with Clang, its whole signature
  // with GCC.
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, uint32_t line, uint32_t column, const char* function) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}
  const char* file_ = "";
  const char* function_ = "";
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};

}  // namespace lumerk
