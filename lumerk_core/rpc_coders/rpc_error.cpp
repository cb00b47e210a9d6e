#include "lumerk_core/rpc_coders/rpc_error.h"

#include <fmt/format.h>

namespace lumerk {

std::string_view rpc_error_kind_name(RPCErrorKind kind) {
  switch (kind) {
    case RPCErrorKind::Unimplemented: return "Unimplemented";
    case RPCErrorKind::InvalidFormat: return "InvalidFormat";
    case RPCErrorKind::Protocol: return "Protocol";
    case RPCErrorKind::Internal: return "Internal";
    case RPCErrorKind::Network: return "Network";
    case RPCErrorKind::TryAgain: return "TryAgain";
    case RPCErrorKind::Ignore: return "Ignore";
  }
  return "Internal";
}

std::string RPCError::to_string() const {
  std::string out = "[RPCError: ";
  out += rpc_error_kind_name(kind_);
  out += '(';
  out += message_;
  out += ")]";
  return out;
}

std::string RPCError::debug_text() const { return fmt::format("{}({:?})", rpc_error_kind_name(kind_), message_); }

LumerkAPIError api_error_from_rpc_error(const RPCError& e) {
  switch (e.kind()) {
    case RPCErrorKind::Unimplemented: return LumerkAPIError::unimplemented(e.message());
    case RPCErrorKind::InvalidFormat:
    case RPCErrorKind::Protocol:
    case RPCErrorKind::Network: return LumerkAPIError::no_connection(e.message());
    case RPCErrorKind::Internal: return LumerkAPIError::internal(e.message());
    case RPCErrorKind::TryAgain: return LumerkAPIError::try_again(e.message());
    case RPCErrorKind::Ignore: return LumerkAPIError::generic(e.message());
  }
  return LumerkAPIError::internal(e.message());
}

LumerkAPIError LumerkAPIError::from_rpc_error(const RPCError& error) { return api_error_from_rpc_error(error); }

namespace detail {

RPCError rpc_error_from_api_error(const LumerkAPIError& e) {
  switch (e.variant()) {
    case LumerkAPIError::Variant::TryAgain: return RPCError::try_again(e.message());
    case LumerkAPIError::Variant::Unimplemented: return RPCError::unimplemented(e.message());
    default: return RPCError::internal(e);
  }
}

}  // namespace detail
}  // namespace lumerk
