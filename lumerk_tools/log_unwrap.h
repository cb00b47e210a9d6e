// Broken invariants: unwrap_or_log hands out the value or logs one ERROR event
// with the caller's location and raises a FatalFault. A FatalFault is not a
// std::exception on purpose: boundary code that turns library exceptions into
// error values (catch std::exception) can never swallow it.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include "lumerk_tools/source_location.h"
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lumerk_tools/result.h"

namespace lumerk {

class FatalFault {
 public:
  FatalFault(std::string message, SourceLocation location) : message_(std::move(message)), location_(location) {}

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }
  const SourceLocation& location() const noexcept { return location_; }

 private:
  std::string message_;
  SourceLocation location_;
};

// Raises a FatalFault without logging (the caller has logged, or the fault is
// re-raised from elsewhere).
[[noreturn]] void raise_fatal(std::string message, SourceLocation location = SourceLocation::current());

// Developer-oriented text of a value, used after ": " in result faults.
// Types customise it with a member `std::string debug_text() const`.
template <class T>
std::string debug_text(const T& value) {
  if constexpr (requires {
                  { value.debug_text() } -> std::convertible_to<std::string>;
                }) {
    return value.debug_text();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return fmt::format("\"{}\"", std::string_view(value));
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    return "<value>";
  }
}

namespace detail {
[[noreturn, gnu::cold, gnu::noinline]] void unwrap_failed_option(std::string_view message, SourceLocation location);
[[noreturn, gnu::cold, gnu::noinline]] void unwrap_failed_result(std::string_view message,
                                                                 const std::string& error_debug,
                                                                 SourceLocation location);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<tl::expected<T, E>> : std::true_type {};

inline constexpr std::string_view kNoneText = "called `Option::unwrap_or_log()` on a `None` value";
inline constexpr std::string_view kErrText = "called `Result::unwrap_or_log()` on an `Err` value";
}  // namespace detail

template <class O>
requires detail::is_optional<std::remove_cvref_t<O>>::value ||
    detail::is_expected<std::remove_cvref_t<O>>::value decltype(auto)
    unwrap_or_log_with_message(O&& o, std::string_view message, SourceLocation location = SourceLocation::current()) {
  using D = std::remove_cvref_t<O>;
  if constexpr (detail::is_optional<D>::value) {
    if (!o.has_value()) [[unlikely]]
      detail::unwrap_failed_option(message, location);
    return typename D::value_type(std::forward<O>(o).value());
  } else {
    if (!o.has_value()) [[unlikely]]
      detail::unwrap_failed_result(message, debug_text(o.error()), location);
    if constexpr (std::is_void_v<typename D::value_type>) {
      return;
    } else {
      return typename D::value_type(std::forward<O>(o).value());
    }
  }
}

template <class O>
requires detail::is_optional<std::remove_cvref_t<O>>::value ||
    detail::is_expected<std::remove_cvref_t<O>>::value decltype(auto)
    unwrap_or_log(O&& o, SourceLocation location = SourceLocation::current()) {
  using D = std::remove_cvref_t<O>;
  if constexpr (detail::is_optional<D>::value) {
    if (!o.has_value()) [[unlikely]]
      detail::unwrap_failed_option(detail::kNoneText, location);
    return typename D::value_type(std::forward<O>(o).value());
  } else {
    if (!o.has_value()) [[unlikely]]
      detail::unwrap_failed_result(detail::kErrText, debug_text(o.error()), location);
    if constexpr (std::is_void_v<typename D::value_type>) {
      return;
    } else {
      return typename D::value_type(std::forward<O>(o).value());
    }
  }
}

}  // namespace lumerk
