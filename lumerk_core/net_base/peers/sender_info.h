// The socket address a node says it saw our message come from: carried by a
// status answer, and kept on the node's routing-table entry per routing
// domain and transport.
#pragma once

#include "lumerk_core/net_base/types/address.h"

namespace lumerk {

struct SenderInfo {
  SocketAddress socket_address;
  friend bool operator==(const SenderInfo&, const SenderInfo&) = default;
};

}  // namespace lumerk
