// Refusals of the send paths that carry their own text: a NoConnection
// outcome whose I/O error is of the kind "other error" and whose message is
// exactly the given text ("node was punished", "reverse connection dropped
// from " and the node, ...).
#pragma once

#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// An I/O error of the kind Other whose message() is `text`. Error codes
// refer to their category for as long as they live, so each distinct text
// gets one category that is kept for the life of the process; past a few
// thousand distinct texts the error carries the kind's own text instead.
error_code io_error_with_message(std::string_view text);

template <class T>
NetworkResult<T> no_connection_with_message(std::string_view text) {
  return NetworkResult<T>::no_connection(io_error_with_message(text));
}

}  // namespace lumerk
