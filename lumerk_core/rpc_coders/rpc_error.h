// The error of the RPC layer: one of seven kinds with a message text. The
// kind tells the consumer how to treat the failure (an own failure, a peer
// that broke the protocol, or a message to drop quietly); the message says
// what went wrong. Expected network outcomes are not errors: an
// RPCNetworkResult is an RPCError or a NetworkResult outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// Declaration order is fixed.
enum class RPCErrorKind : uint8_t {
  Unimplemented = 0,
  InvalidFormat = 1,
  Protocol = 2,
  Internal = 3,
  Network = 4,
  TryAgain = 5,
  Ignore = 6,
};

// "Unimplemented", "InvalidFormat", ... "Ignore".
std::string_view rpc_error_kind_name(RPCErrorKind kind);

// The cause text of an integer that does not fit its wire width.
inline constexpr std::string_view kOutOfRangeIntegralConversion = "out of range integral type conversion attempted";

class RPCError;

// Turns a cause into an error of a fixed kind whose message is the context,
// ": " and the cause's text.
class RPCErrorContext {
 public:
  RPCErrorContext(RPCErrorKind kind, std::string context) : kind_(kind), context_(std::move(context)) {}
  template <class C>
  RPCError operator()(const C& cause) const;

 private:
  RPCErrorKind kind_;
  std::string context_;
};

class RPCError {
 public:
  RPCError(RPCErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // One constructor per kind; the message is the text form of `m`.
  template <class M>
  static RPCError unimplemented(const M& m) {
    return RPCError(RPCErrorKind::Unimplemented, detail::error_text(m));
  }
  template <class M>
  static RPCError invalid_format(const M& m) {
    return RPCError(RPCErrorKind::InvalidFormat, detail::error_text(m));
  }
  template <class M>
  static RPCError protocol(const M& m) {
    return RPCError(RPCErrorKind::Protocol, detail::error_text(m));
  }
  template <class M>
  static RPCError internal(const M& m) {
    return RPCError(RPCErrorKind::Internal, detail::error_text(m));
  }
  template <class M>
  static RPCError network(const M& m) {
    return RPCError(RPCErrorKind::Network, detail::error_text(m));
  }
  template <class M>
  static RPCError try_again(const M& m) {
    return RPCError(RPCErrorKind::TryAgain, detail::error_text(m));
  }
  template <class M>
  static RPCError ignore(const M& m) {
    return RPCError(RPCErrorKind::Ignore, detail::error_text(m));
  }

  // Context builders: protocol_with_context("can't get node info message")(cause).
  static RPCErrorContext protocol_with_context(std::string context) {
    return {RPCErrorKind::Protocol, std::move(context)};
  }
  static RPCErrorContext internal_with_context(std::string context) {
    return {RPCErrorKind::Internal, std::move(context)};
  }
  static RPCErrorContext invalid_format_with_context(std::string context) {
    return {RPCErrorKind::InvalidFormat, std::move(context)};
  }

  RPCErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool is_ignore() const { return kind_ == RPCErrorKind::Ignore; }

  // "[RPCError: Protocol(missing data)]": the message unchanged.
  std::string to_string() const;
  // Protocol("missing data"): the message as a quoted literal.
  std::string debug_text() const;

  friend bool operator==(const RPCError&, const RPCError&) = default;

 private:
  RPCErrorKind kind_;
  std::string message_;
};

template <class C>
RPCError RPCErrorContext::operator()(const C& cause) const {
  return RPCError(kind_, context_ + ": " + detail::error_text(cause));
}

template <class T = void>
using RPCResult = Result<T, RPCError>;

// An RPC error, or the outcome of the network operation.
template <class T = void>
using RPCNetworkResult = Result<NetworkResult<T>, RPCError>;

// The API error that stands for an RPC error where RPC-layer code runs
// inside API-level code; the message is kept unchanged.
LumerkAPIError api_error_from_rpc_error(const RPCError& e);

namespace detail {
// The RPC error for an API error other than Timeout: TryAgain and
// Unimplemented keep their message, every other one becomes Internal with
// the API error's text form.
RPCError rpc_error_from_api_error(const LumerkAPIError& e);
}  // namespace detail

// The result of an API-level operation as an RPC result: a value, or a
// Timeout network outcome for the API's Timeout, or the RPC error.
template <class T>
RPCNetworkResult<T> rpc_result_from_api_result(APIResult<T> r) {
  if (r) {
    if constexpr (std::is_void_v<T>)
      return NetworkResult<T>::ok();
    else
      return NetworkResult<T>::ok(std::move(*r));
  }
  if (r.error().variant() == LumerkAPIError::Variant::Timeout) return NetworkResult<T>::timeout();
  return err(detail::rpc_error_from_api_error(r.error()));
}

}  // namespace lumerk

template <>
struct fmt::formatter<lumerk::RPCError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumerk::RPCError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
