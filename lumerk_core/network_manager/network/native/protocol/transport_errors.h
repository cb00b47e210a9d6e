// The I/O errors the transports raise themselves, as system error codes of
// one category so that they travel beside the socket's own errors.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <type_traits>

#include "lumerk_core/core_types/error_report.h"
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
  own_address_send,
};

const boost::system::error_category& transport_category();
error_code make_error_code(TransportErrc e);

}  // namespace lumerk

template <>
struct boost::system::is_error_code_enum<lumerk::TransportErrc> : std::true_type {};
