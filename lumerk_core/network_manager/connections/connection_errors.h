// The I/O errors connection management reports inside NoConnection
// outcomes. They are of the kind "other", except "failed to send", which is
// a connection reset.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

#include "lumerk_tools/asio.h"

namespace lumerk {

enum class ConnectionErrc {
  own_address = 1,     // "refusing to connect to our own address"
  connection_timeout,  // "connection timeout"
  already_exists,      // "connection already exists"
  filtered,            // "connection filtered"
  table_full,          // "connection table is full"
  failed_to_send,      // "failed to send"
};

const boost::system::error_category& connection_category();
error_code make_error_code(ConnectionErrc e);

}  // namespace lumerk

template <>
struct boost::system::is_error_code_enum<lumerk::ConnectionErrc> : std::true_type {};
