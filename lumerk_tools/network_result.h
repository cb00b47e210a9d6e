// The outcome of a low-level network operation (send, receive, connect): a
// value, or one of the expected failures time-out, service unavailable, no
// connection, already exists and invalid message. Expected network failures
// are values of this type; only other I/O failures travel as errors.
//
// I/O errors are plain system error codes. Errors that have no system code
// of their own (invalid data, unexpected end of data, write zero) are codes of
// the io_error_category; io_error_kind() classifies any code by its kind.
#pragma once

#include <boost/system/errc.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// Result of an operation that can fail with a system I/O error.
template <class T>
using IoResult = Result<T, error_code>;

// The kind of an I/O error, independent of the platform's numbers.
enum class IoErrorKind : uint8_t {
  Other = 0,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
};

// The fixed lower-case phrase of a kind ("connection refused").
std::string_view io_error_kind_text(IoErrorKind kind);
// The kind of any error code (system, generic, Asio or io_error_category).
IoErrorKind io_error_kind(const error_code& e);

// The category of errors made by io_error(): its values are IoErrorKind and
// each message is the kind's phrase.
const boost::system::error_category& io_error_category();
inline error_code io_error(IoErrorKind kind) { return error_code(static_cast<int>(kind), io_error_category()); }

// The I/O error of the kind "invalid data": input that cannot be handled as
// it stands (too long, malformed).
inline error_code invalid_data_error() { return io_error(IoErrorKind::InvalidData); }
// The I/O error of the kind "unexpected end of data": a stream that ended
// before what had to be read was in.
inline error_code unexpected_eof_error() { return io_error(IoErrorKind::UnexpectedEof); }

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

// The variants, in their declared order.
enum class NetworkResultKind : uint8_t {
  Timeout,
  ServiceUnavailable,
  NoConnection,
  AlreadyExists,
  InvalidMessage,
  Value
};

std::string_view network_result_kind_name(NetworkResultKind kind);

namespace detail {
// "IoError { kind: connection refused, message: \"...\" }"
std::string io_error_debug_text(const error_code& e);
}  // namespace detail

template <class T = void>
class NetworkResult {
 public:
  using ValueType = T;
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

  NetworkResultKind kind() const {
    switch (v_.index()) {
      case 0: return NetworkResultKind::Value;
      case 1: return NetworkResultKind::Timeout;
      case 2: return NetworkResultKind::ServiceUnavailable;
      case 3: return NetworkResultKind::NoConnection;
      case 4: return NetworkResultKind::AlreadyExists;
      default: return NetworkResultKind::InvalidMessage;
    }
  }
  bool is_value() const { return v_.index() == 0; }
  bool is_timeout() const { return v_.index() == 1; }
  bool is_service_unavailable() const { return v_.index() == 2; }
  bool is_no_connection() const { return v_.index() == 3; }
  bool is_already_exists() const { return v_.index() == 4; }
  bool is_invalid_message() const { return v_.index() == 5; }

  Value& value() & { return std::get<0>(v_); }
  const Value& value() const& { return std::get<0>(v_); }
  Value&& value() && { return std::get<0>(std::move(v_)); }
  // The text of an invalid-message outcome, or nullptr.
  const std::string* invalid_message_text() const {
    const auto* m = std::get_if<NetworkInvalidMessage>(&v_);
    return m ? &m->text : nullptr;
  }
  // The reason of a service-unavailable outcome, or nullptr.
  const std::string* service_unavailable_text() const {
    const auto* m = std::get_if<NetworkServiceUnavailable>(&v_);
    return m ? &m->text : nullptr;
  }
  // The I/O error of a no-connection or already-exists outcome, or nullptr.
  const error_code* io_error() const {
    if (const auto* m = std::get_if<NetworkNoConnection>(&v_)) return &m->error;
    if (const auto* m = std::get_if<NetworkAlreadyExists>(&v_)) return &m->error;
    return nullptr;
  }
  const Variant& variant() const { return v_; }

  // The same outcome with the value mapped by `f` (failures pass unchanged).
  template <class F>
  auto map(F&& f) const& -> NetworkResult<std::invoke_result_t<F, const Value&>> {
    using R = NetworkResult<std::invoke_result_t<F, const Value&>>;
    if (is_value()) return R::ok(f(value()));
    return failure_as<typename R::ValueType>();
  }
  template <class F>
  auto map(F&& f) && -> NetworkResult<std::invoke_result_t<F, Value&&>> {
    using R = NetworkResult<std::invoke_result_t<F, Value&&>>;
    if (is_value()) return R::ok(f(std::move(*this).value()));
    return failure_as<typename R::ValueType>();
  }
  // A failure carried over to another value type. Calling it on a value is
  // a broken invariant.
  template <class U>
  NetworkResult<U> failure_as() const {
    using R = NetworkResult<U>;
    switch (v_.index()) {
      case 1: return R::timeout();
      case 2: return R::service_unavailable(std::get<2>(v_).text);
      case 3: return R::no_connection(std::get<3>(v_).error);
      case 4: return R::already_exists(std::get<4>(v_).error);
      case 5: return R::invalid_message(std::get<5>(v_).text);
      default: raise_fatal("failure_as called on a NetworkResult value");
    }
  }

  // "Timeout", "ServiceUnavailable(reason)", "NoConnection(connection
  // refused)", "AlreadyExists(address in use)", "InvalidMessage(reason)",
  // "Value" (whatever the value).
  std::string to_string() const {
    switch (v_.index()) {
      case 0: return "Value";
      case 1: return "Timeout";
      case 2: return "ServiceUnavailable(" + std::get<2>(v_).text + ")";
      case 3: return "NoConnection(" + std::string(io_error_kind_text(io_error_kind(std::get<3>(v_).error))) + ")";
      case 4: return "AlreadyExists(" + std::string(io_error_kind_text(io_error_kind(std::get<4>(v_).error))) + ")";
      default: return "InvalidMessage(" + std::get<5>(v_).text + ")";
    }
  }
  // The variant name and, for the variants with a payload, its debug form.
  std::string debug_text() const {
    switch (v_.index()) {
      case 0:
        if constexpr (std::is_void_v<T>)
          return "Value(())";
        else
          return "Value(" + lumerk::debug_text(std::get<0>(v_)) + ")";
      case 1: return "Timeout";
      case 2: return fmt::format("ServiceUnavailable({:?})", std::get<2>(v_).text);
      case 3: return "NoConnection(" + detail::io_error_debug_text(std::get<3>(v_).error) + ")";
      case 4: return "AlreadyExists(" + detail::io_error_debug_text(std::get<4>(v_).error) + ")";
      default: return fmt::format("InvalidMessage({:?})", std::get<5>(v_).text);
    }
  }

  bool operator==(const NetworkResult&) const = default;

 private:
  Variant v_;
};

// An I/O error as a network outcome, or kept as the I/O error:
// - host unreachable, network unreachable and network reset (the platform
//   codes that mean the peer cannot be reached now) and the kinds connection
//   refused, connection reset, connection aborted, not connected, broken
//   pipe, invalid input and unexpected end of data: NoConnection;
// - timed out: Timeout;
// - address in use, address not available: AlreadyExists;
// - invalid data: InvalidMessage with the error's text;
// - anything else stays an I/O error.
IoResult<NetworkResult<>> network_outcome_of_io_error(const error_code& e);

template <class T = void>
IoResult<NetworkResult<T>> network_result_from_io_error(const error_code& e) {
  auto r = network_outcome_of_io_error(e);
  if (!r) return err(r.error());
  return r->template failure_as<T>();
}

// An I/O result turned into a network result: the value, or its error
// converted by network_result_from_io_error.
template <class T>
IoResult<NetworkResult<T>> into_network_result(IoResult<T> r) {
  if (r) {
    if constexpr (std::is_void_v<T>)
      return NetworkResult<T>::ok();
    else
      return NetworkResult<T>::ok(std::move(*r));
  }
  return network_result_from_io_error<T>(r.error());
}

namespace detail {
std::string network_result_log_text(NetworkResultKind kind, std::string_view payload, std::string_view operation,
                                    std::string_view context, const SourceLocation& location);
}  // namespace detail

// The debug line of an outcome other than a value that an operation passes
// on or drops, under the target "network_result": "Timeout at FILE:LINE in
// OPERATION" or "No connection(PAYLOAD) at FILE:LINE in OPERATION" (the
// labels "ServiceUnavailable", "No connection", "Already exists", "Invalid
// message"), followed at once by `context`. Built only when debug lines are
// logged; nothing for a value.
template <class T>
void log_network_result(const NetworkResult<T>& r, std::string_view operation, std::string_view context = {},
                        SourceLocation location = SourceLocation::current()) {
  if (r.is_value() || !log::enabled(log::Level::Debug)) return;
  std::string payload;
  if (const auto* text = r.service_unavailable_text()) payload = *text;
  if (const auto* text = r.invalid_message_text()) payload = *text;
  if (const auto* e = r.io_error()) payload = e->message();
  log::debug("network_result", detail::network_result_log_text(r.kind(), payload, operation, context, location));
}

}  // namespace lumerk
