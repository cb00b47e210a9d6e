// UDP protocol handlers on sockets made for them: one bound to a given local
// address (the outbound UDP sockets) and one on a fresh socket whose port the
// system picks (sends that use no listener's socket). Both are made on the
// current runtime.
#pragma once

#include "lumerk_core/network_manager/network/native/protocol/udp.h"

namespace lumerk {

// A handler on a new UDP socket bound to `local_address` (with address
// reuse, as every UDP socket of the node). A socket that cannot be made or
// set up gives the system's error; one that cannot be bound gives an error
// of kind AddrInUse, whatever the system said.
IoResult<RawUdpProtocolHandler> bound_udp_socket_helper(RegistryHandle registry, const SocketAddress& local_address);

// A handler on a new UDP socket bound to the unspecified address of the
// family of `remote_address` (0.0.0.0 or ::) with port 0; only the family is
// read. Failures as above.
IoResult<RawUdpProtocolHandler> udp_socket_helper(RegistryHandle registry, const SocketAddress& remote_address);

}  // namespace lumerk
