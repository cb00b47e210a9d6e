// The I/O errors the transports raise themselves, as system error codes of
// one category so that they travel beside the socket's own errors, and the
// error report of the operations that add context on the way up.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <type_traits>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

enum class TransportErrc {
  already_closed = 1,
  tcp_message_too_large,
  ws_message_too_large,
  udp_message_too_large,
  punished,
  udp_partial_send,
  wrong_size_send,
  ws_incoming_too_large,
  ws_closeframe,
  ws_unexpected_text,
  ws_ended,
  invalid_ws_dial_info,
  invalid_ws_url,
  no_udp_handler,
};

const boost::system::error_category& transport_category();
error_code make_error_code(TransportErrc e);

// An error with the texts of the steps it passed: "context: cause".
struct ErrorReport {
  std::string message;

  static ErrorReport from_io(const error_code& ec, std::string_view context);
  static ErrorReport text(std::string message) { return ErrorReport{std::move(message)}; }
  ErrorReport with_context(std::string_view context) const;
  std::string to_string() const { return message; }
  std::string debug_text() const { return message; }
  bool operator==(const ErrorReport&) const = default;
};

}  // namespace lumerk

template <>
struct boost::system::is_error_code_enum<lumerk::TransportErrc> : std::true_type {};
