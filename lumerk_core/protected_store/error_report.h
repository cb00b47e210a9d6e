// The failure value of a component step: a message and the chain of causes
// that led to it, shown as "message: cause: cause ...".
//
// Kept here until the component layer, which owns this type, lands.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lumerk {

class ErrorReport {
 public:
  explicit ErrorReport(std::string message) : message_(std::move(message)) {}

  // `cause` is any error with a to_string(); its text becomes the cause.
  template <class E>
  static ErrorReport wrap(std::string context, const E& cause) {
    ErrorReport r(std::move(context));
    r.causes_.push_back(cause.to_string());
    return r;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  std::string to_string() const {
    std::string s = message_;
    for (const auto& c : causes_) s += ": " + c;
    return s;
  }
  std::string debug_text() const { return "ErrorReport(" + to_string() + ")"; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace lumerk
