// The outcome of a low-level network operation: a value, or one of the
// failures time-out, service unavailable, no connection, already exists and
// invalid message. Only the part the toolkit's datagram assembly needs lives
// here; I/O errors of the operations beneath are plain system error codes.
#pragma once

#include <boost/system/errc.hpp>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// Result of an operation that can fail with a system I/O error.
template <class T>
using IoResult = Result<T, error_code>;

// The I/O error of the kind "invalid data": input that cannot be handled as
// it stands (too long, malformed).
inline error_code invalid_data_error() { return make_error_code(boost::system::errc::invalid_argument); }

struct NetworkTimeout {
  bool operator==(const NetworkTimeout&) const = default;
};
struct NetworkServiceUnavailable {
  std::string text;
  bool operator==(const NetworkServiceUnavailable&) const = default;
};
struct NetworkNoConnection {
  error_code error;
  bool operator==(const NetworkNoConnection&) const = default;
};
struct NetworkAlreadyExists {
  error_code error;
  bool operator==(const NetworkAlreadyExists&) const = default;
};
struct NetworkInvalidMessage {
  std::string text;
  bool operator==(const NetworkInvalidMessage&) const = default;
};

template <class T = void>
class NetworkResult {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Variant = std::variant<Value, NetworkTimeout, NetworkServiceUnavailable, NetworkNoConnection,
                               NetworkAlreadyExists, NetworkInvalidMessage>;

  NetworkResult(Variant v) : v_(std::move(v)) {}

  static NetworkResult ok(Value v = {}) { return NetworkResult(Variant(std::in_place_index<0>, std::move(v))); }
  static NetworkResult timeout() { return NetworkResult(NetworkTimeout{}); }
  static NetworkResult service_unavailable(std::string text) {
    return NetworkResult(NetworkServiceUnavailable{std::move(text)});
  }
  static NetworkResult no_connection(error_code e) { return NetworkResult(NetworkNoConnection{e}); }
  static NetworkResult already_exists(error_code e) { return NetworkResult(NetworkAlreadyExists{e}); }
  static NetworkResult invalid_message(std::string text) {
    return NetworkResult(NetworkInvalidMessage{std::move(text)});
  }

  bool is_value() const { return v_.index() == 0; }
  Value& value() & { return std::get<0>(v_); }
  const Value& value() const& { return std::get<0>(v_); }
  Value&& value() && { return std::get<0>(std::move(v_)); }
  // The text of an invalid-message outcome, or nullptr.
  const std::string* invalid_message_text() const {
    const auto* m = std::get_if<NetworkInvalidMessage>(&v_);
    return m ? &m->text : nullptr;
  }
  const Variant& variant() const { return v_; }

  bool operator==(const NetworkResult&) const = default;

 private:
  Variant v_;
};

}  // namespace lumerk
