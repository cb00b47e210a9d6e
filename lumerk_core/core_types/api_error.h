// The one error type of the network core's public API, also used by every
// component whose results reach the API. A plain value: a variant tag and
// owned texts, with a display text and a debug text.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// A half-open range of positions, shown as "start..end".
struct IndexRange {
  uint64_t start;
  uint64_t end;
};

class LumerkAPIError;
class RPCError;

namespace detail {

template <class T>
concept PlainText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasPublicText = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasMaskedText = requires(const T& v) {
  { v.masked_text() } -> std::convertible_to<std::string>;
};

template <class T>
concept ByteString = std::is_convertible_v<const T&, std::span<const uint8_t>> && !PlainText<T>;

std::string hex_text(std::span<const uint8_t> bytes);
std::string api_error_display(const LumerkAPIError& e);

// The text an error field stores for a value. Secret-bearing values only
// ever contribute their masked form.
template <class T>
std::string error_text(const T& v) {
  if constexpr (std::is_same_v<T, LumerkAPIError>) {
    return api_error_display(v);
  } else if constexpr (PlainText<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, IndexRange>) {
    return std::to_string(v.start) + ".." + std::to_string(v.end);
  } else if constexpr (HasPublicText<T>) {
    return v.to_string();
  } else if constexpr (HasMaskedText<T>) {
    return v.masked_text();
  } else {
    static_assert(sizeof(T) == 0, "this value has no text form for an error field");
  }
}

}  // namespace detail

// The failure forms of a low-level network operation and the text each
// carries (a message, or an I/O error's text form).
enum class NetworkFailureKind : uint8_t { Timeout, ServiceUnavailable, NoConnection, AlreadyExists, InvalidMessage };
struct NetworkFailure {
  NetworkFailureKind kind;
  std::string text;
};

class LumerkAPIError {
 public:
  // Declaration order is the variant index and is fixed.
  enum class Variant : uint8_t {
    NotInitialized = 0,
    AlreadyInitialized = 1,
    Timeout = 2,
    TryAgain = 3,
    InvalidTarget = 4,
    NoConnection = 5,
    Shutdown = 6,
    KeyNotFound = 7,
    Internal = 8,
    Unimplemented = 9,
    ParseError = 10,
    InvalidArgument = 11,
    MissingArgument = 12,
    Generic = 13,
    TransactionNotFound = 14,
  };

  static LumerkAPIError not_initialized() { return LumerkAPIError(Variant::NotInitialized); }
  static LumerkAPIError already_initialized() { return LumerkAPIError(Variant::AlreadyInitialized); }
  static LumerkAPIError timeout() { return LumerkAPIError(Variant::Timeout); }
  static LumerkAPIError shutdown() { return LumerkAPIError(Variant::Shutdown); }

  template <class M>
  static LumerkAPIError try_again(const M& message) {
    return with_message(Variant::TryAgain, detail::error_text(message));
  }
  template <class M>
  static LumerkAPIError invalid_target(const M& message) {
    return with_message(Variant::InvalidTarget, detail::error_text(message));
  }
  template <class M>
  static LumerkAPIError no_connection(const M& message) {
    return with_message(Variant::NoConnection, detail::error_text(message));
  }
  static LumerkAPIError key_not_found(const OpaqueRecordKey& key);
  // Wrapping another error makes its whole display text the message.
  template <class M>
  static LumerkAPIError internal(const M& message) {
    return with_message(Variant::Internal, detail::error_text(message));
  }
  template <class M>
  static LumerkAPIError unimplemented(const M& message) {
    return with_message(Variant::Unimplemented, detail::error_text(message));
  }
  template <class M>
  static LumerkAPIError generic(const M& message) {
    return with_message(Variant::Generic, detail::error_text(message));
  }
  template <class M>
  static LumerkAPIError transaction_not_found(const M& message) {
    return with_message(Variant::TransactionNotFound, detail::error_text(message));
  }

  // A byte string value shows as lowercase hexadecimal.
  template <class M, class V>
  static LumerkAPIError parse_error(const M& message, const V& value) {
    if constexpr (detail::ByteString<V>)
      return make(Variant::ParseError, detail::error_text(message), detail::hex_text(value));
    else
      return make(Variant::ParseError, detail::error_text(message), detail::error_text(value));
  }
  // A byte string value shows as unpadded base64url.
  template <class C, class A, class V>
  static LumerkAPIError invalid_argument(const C& context, const A& argument, const V& value) {
    std::string v;
    if constexpr (detail::ByteString<V>)
      v = display_base64url(std::span<const uint8_t>(value));
    else
      v = detail::error_text(value);
    return make(Variant::InvalidArgument, detail::error_text(context), detail::error_text(argument), std::move(v));
  }
  template <class C, class A>
  static LumerkAPIError missing_argument(const C& context, const A& argument) {
    return make(Variant::MissingArgument, detail::error_text(context), detail::error_text(argument));
  }

  // A platform I/O error (file, socket or database), by its kind.
  static LumerkAPIError from_io_error(const std::error_code& error);
  // An error of the RPC layer, its message kept: Unimplemented and Internal
  // stay, InvalidFormat, Protocol and Network become NoConnection, TryAgain
  // stays and Ignore becomes Generic. Defined with the RPC error type, so
  // only code that links the RPC layer calls it.
  static LumerkAPIError from_rpc_error(const RPCError& error);

  Variant variant() const { return variant_; }
  // The message of the message-bearing variants (and of ParseError).
  std::string_view message() const;
  std::string_view value() const;                            // ParseError, InvalidArgument
  std::string_view context() const;                          // InvalidArgument, MissingArgument
  std::string_view argument() const;                         // InvalidArgument, MissingArgument
  const OpaqueRecordKey* key() const { return key_.get(); }  // KeyNotFound

  // One line: "Generic: failed to decode", "Parse error: 'm' with value 'v'".
  std::string to_string() const;
  // Variant name and named fields: Generic { message: "failed to decode" }.
  std::string debug_text() const;

  friend bool operator==(const LumerkAPIError& a, const LumerkAPIError& b);

 private:
  explicit LumerkAPIError(Variant v) : variant_(v) {}
  static LumerkAPIError with_message(Variant v, std::string message) { return make(v, std::move(message)); }
  static LumerkAPIError make(Variant v, std::string f0 = {}, std::string f1 = {}, std::string f2 = {});

  // Fields in their listed order (message; message, value; context,
  // argument, value; context, argument), behind one shared allocation so
  // that results carrying an error stay small.
  struct Fields {
    std::string f0, f1, f2;
  };
  Variant variant_;
  std::shared_ptr<const Fields> fields_;
  std::shared_ptr<const OpaqueRecordKey> key_;
};

// The API error of a failed low-level network operation.
LumerkAPIError api_error_from_network_failure(const NetworkFailure& failure);

// The failure form of a low-level network outcome, or nothing for a value.
template <class T>
std::optional<NetworkFailure> network_failure_of(const NetworkResult<T>& result) {
  struct Visit {
    std::optional<NetworkFailure> operator()(const typename NetworkResult<T>::Value&) const { return std::nullopt; }
    std::optional<NetworkFailure> operator()(const NetworkTimeout&) const {
      return NetworkFailure{NetworkFailureKind::Timeout, {}};
    }
    std::optional<NetworkFailure> operator()(const NetworkServiceUnavailable& f) const {
      return NetworkFailure{NetworkFailureKind::ServiceUnavailable, f.text};
    }
    std::optional<NetworkFailure> operator()(const NetworkNoConnection& f) const {
      return NetworkFailure{NetworkFailureKind::NoConnection, f.error.message()};
    }
    std::optional<NetworkFailure> operator()(const NetworkAlreadyExists& f) const {
      return NetworkFailure{NetworkFailureKind::AlreadyExists, f.error.message()};
    }
    std::optional<NetworkFailure> operator()(const NetworkInvalidMessage& f) const {
      return NetworkFailure{NetworkFailureKind::InvalidMessage, f.text};
    }
  };
  return std::visit(Visit{}, result.variant());
}

// The API error of a failed low-level network outcome; nothing for a value.
template <class T>
std::optional<LumerkAPIError> api_error_from_network_result(const NetworkResult<T>& result) {
  auto failure = network_failure_of(result);
  if (!failure) return std::nullopt;
  return api_error_from_network_failure(*failure);
}

template <class T>
using APIResult = Result<T, LumerkAPIError>;

// A low-level network outcome as an API result: its value, or the API error
// of its failure.
template <class T>
APIResult<T> api_result_from_network_result(NetworkResult<T> result) {
  if (std::optional<LumerkAPIError> e = api_error_from_network_result(result)) return err(std::move(*e));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(result).value();
}

}  // namespace lumerk
