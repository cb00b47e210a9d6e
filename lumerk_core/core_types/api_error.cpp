#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

namespace detail {

std::string hex_text(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string api_error_display(const LumerkAPIError& e) { return e.to_string(); }

}  // namespace detail

namespace {

using V = LumerkAPIError::Variant;

constexpr std::string_view variant_name(V v) {
  switch (v) {
    case V::NotInitialized: return "NotInitialized";
    case V::AlreadyInitialized: return "AlreadyInitialized";
    case V::Timeout: return "Timeout";
    case V::TryAgain: return "TryAgain";
    case V::InvalidTarget: return "InvalidTarget";
    case V::NoConnection: return "NoConnection";
    case V::Shutdown: return "Shutdown";
    case V::KeyNotFound: return "KeyNotFound";
    case V::Internal: return "Internal";
    case V::Unimplemented: return "Unimplemented";
    case V::ParseError: return "ParseError";
    case V::InvalidArgument: return "InvalidArgument";
    case V::MissingArgument: return "MissingArgument";
    case V::Generic: return "Generic";
    case V::TransactionNotFound: return "TransactionNotFound";
  }
  return "Unknown";
}

// Variants with one message field and the phrase before it.
constexpr std::string_view message_prefix(V v) {
  switch (v) {
    case V::TryAgain: return "TryAgain: ";
    case V::InvalidTarget: return "Invalid target: ";
    case V::NoConnection: return "No connection: ";
    case V::Internal: return "Internal: ";
    case V::Unimplemented: return "Unimplemented: ";
    case V::Generic: return "Generic: ";
    case V::TransactionNotFound: return "Transaction not found: ";
    default: return {};
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

const std::string kEmpty;

}  // namespace

LumerkAPIError LumerkAPIError::make(Variant v, std::string f0, std::string f1, std::string f2) {
  LumerkAPIError e(v);
  e.fields_ = std::make_shared<const Fields>(Fields{std::move(f0), std::move(f1), std::move(f2)});
  return e;
}

LumerkAPIError LumerkAPIError::key_not_found(const OpaqueRecordKey& key) {
  LumerkAPIError e(Variant::KeyNotFound);
  e.key_ = std::make_shared<const OpaqueRecordKey>(key);
  return e;
}

std::string_view LumerkAPIError::message() const {
  if (!fields_) return {};
  switch (variant_) {
    case V::InvalidArgument:
    case V::MissingArgument: return {};
    default: return fields_->f0;
  }
}

std::string_view LumerkAPIError::value() const {
  if (!fields_) return {};
  if (variant_ == V::ParseError) return fields_->f1;
  if (variant_ == V::InvalidArgument) return fields_->f2;
  return {};
}

std::string_view LumerkAPIError::context() const {
  if (fields_ && (variant_ == V::InvalidArgument || variant_ == V::MissingArgument)) return fields_->f0;
  return {};
}

std::string_view LumerkAPIError::argument() const {
  if (fields_ && (variant_ == V::InvalidArgument || variant_ == V::MissingArgument)) return fields_->f1;
  return {};
}

std::string LumerkAPIError::to_string() const {
  const std::string& f0 = fields_ ? fields_->f0 : kEmpty;
  const std::string& f1 = fields_ ? fields_->f1 : kEmpty;
  const std::string& f2 = fields_ ? fields_->f2 : kEmpty;
  switch (variant_) {
    case V::NotInitialized: return "Not initialized";
    case V::AlreadyInitialized: return "Already initialized";
    case V::Timeout: return "Timeout";
    case V::Shutdown: return "Shutdown";
    case V::KeyNotFound: return "Key not found: " + (key_ ? key_->to_string() : std::string());
    case V::ParseError: return "Parse error: '" + f0 + "' with value '" + f1 + "'";
    case V::InvalidArgument: return "Invalid argument: '" + f0 + "' for '" + f1 + "' with value '" + f2 + "'";
    case V::MissingArgument: return "Missing argument: '" + f0 + "' for '" + f1 + "'";
    default: return std::string(message_prefix(variant_)) + f0;
  }
}

std::string LumerkAPIError::debug_text() const {
  const std::string name(variant_name(variant_));
  const std::string& f0 = fields_ ? fields_->f0 : kEmpty;
  const std::string& f1 = fields_ ? fields_->f1 : kEmpty;
  const std::string& f2 = fields_ ? fields_->f2 : kEmpty;
  switch (variant_) {
    case V::NotInitialized:
    case V::AlreadyInitialized:
    case V::Timeout:
    case V::Shutdown: return name;
    case V::KeyNotFound: return name + " { key: " + (key_ ? key_->debug_text() : std::string()) + " }";
    case V::ParseError: return name + " { message: " + debug_quoted(f0) + ", value: " + debug_quoted(f1) + " }";
    case V::InvalidArgument:
      return name + " { context: " + debug_quoted(f0) + ", argument: " + debug_quoted(f1) +
             ", value: " + debug_quoted(f2) + " }";
    case V::MissingArgument: return name + " { context: " + debug_quoted(f0) + ", argument: " + debug_quoted(f1) + " }";
    default: return name + " { message: " + debug_quoted(f0) + " }";
  }
}

bool operator==(const LumerkAPIError& a, const LumerkAPIError& b) {
  if (a.variant_ != b.variant_) return false;
  if (a.variant_ == V::KeyNotFound) return a.key_ && b.key_ ? *a.key_ == *b.key_ : a.key_ == b.key_;
  const LumerkAPIError::Fields empty;
  const auto& fa = a.fields_ ? *a.fields_ : empty;
  const auto& fb = b.fields_ ? *b.fields_ : empty;
  return fa.f0 == fb.f0 && fa.f1 == fb.f1 && fa.f2 == fb.f2;
}

LumerkAPIError LumerkAPIError::from_io_error(const std::error_code& error) {
  const std::string text = error.message();
  const std::error_condition c = error.default_error_condition();
  auto is = [&](std::errc e) { return c == std::make_error_condition(e); };
  if (is(std::errc::timed_out)) return timeout();
  if (is(std::errc::connection_refused) || is(std::errc::connection_reset) || is(std::errc::connection_aborted) ||
      is(std::errc::not_connected) || is(std::errc::address_in_use) || is(std::errc::address_not_available))
    return no_connection(text);
  if (is(std::errc::not_supported) || is(std::errc::operation_not_supported) || is(std::errc::not_enough_memory))
    return internal(text);
  return generic(text);
}

LumerkAPIError api_error_from_network_failure(const NetworkFailure& failure) {
  switch (failure.kind) {
    case NetworkFailureKind::Timeout: return LumerkAPIError::timeout();
    case NetworkFailureKind::ServiceUnavailable: return LumerkAPIError::invalid_target(failure.text);
    case NetworkFailureKind::NoConnection: return LumerkAPIError::no_connection(failure.text);
    case NetworkFailureKind::AlreadyExists: return LumerkAPIError::no_connection("Already exists: " + failure.text);
    case NetworkFailureKind::InvalidMessage: return LumerkAPIError::parse_error("Invalid message", failure.text);
  }
  return LumerkAPIError::generic(failure.text);
}

}  // namespace lumerk
