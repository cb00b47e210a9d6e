// The failure value of a component step and of network start-up: a message,
// the chain of causes that led to it (shown as "message: cause: cause ..."),
// the place where it was raised, and possibly the API error it wraps. At the
// API boundary a wrapped API error passes unchanged and any other report
// becomes Internal with the report's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/source_location.h"

namespace lumerk {

class ErrorReport {
 public:
  explicit ErrorReport(std::string message, SourceLocation location = SourceLocation::current())
      : message_(std::move(message)), location_(location) {}

  // `cause` is any error with a to_string(); its text becomes the cause.
  template <class E>
  static ErrorReport wrap(std::string context, const E& cause, SourceLocation location = SourceLocation::current()) {
    ErrorReport r(std::move(context), location);
    r.causes_.push_back(cause.to_string());
    return r;
  }

  // A failed I/O step: "context: <the error's message>".
  static ErrorReport from_io(const error_code& ec, std::string_view context,
                             SourceLocation location = SourceLocation::current()) {
    ErrorReport r(std::string(context), location);
    r.causes_.push_back(ec.message());
    return r;
  }

  // This report as the cause of a step further up: "context: message: ...".
  ErrorReport with_context(std::string_view context) const {
    ErrorReport r(*this);
    r.causes_.insert(r.causes_.begin(), r.message_);
    r.message_ = std::string(context);
    return r;
  }

  // A report that carries an API error; its text is the error's text.
  static ErrorReport from_api_error(LumerkAPIError error, SourceLocation location = SourceLocation::current()) {
    ErrorReport r(error.to_string(), location);
    r.api_error_ = std::move(error);
    return r;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const SourceLocation& location() const { return location_; }
  const std::optional<LumerkAPIError>& api_error() const { return api_error_; }

  // The API error of this report: the wrapped one unchanged, else Internal
  // with the report's text.
  LumerkAPIError to_api_error() const {
    if (api_error_) return *api_error_;
    return LumerkAPIError::internal(to_string());
  }

  std::string to_string() const {
    std::string s = message_;
    for (const auto& c : causes_) s += ": " + c;
    return s;
  }
  std::string debug_text() const { return "ErrorReport(" + to_string() + ")"; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  SourceLocation location_;
  std::optional<LumerkAPIError> api_error_;
};

}  // namespace lumerk
