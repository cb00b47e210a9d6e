#include "lumerk_core/network_manager/network/native/protocol/udp_socket_helpers.h"

#include <utility>

#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"

namespace lumerk {

IoResult<RawUdpProtocolHandler> bound_udp_socket_helper(RegistryHandle registry, const SocketAddress& local_address) {
  auto socket = new_udp_socket(current_executor(), to_udp_endpoint(local_address));
  if (!socket) return err(socket.error());
  if (!*socket) return err(io_error(IoErrorKind::AddrInUse));
  return RawUdpProtocolHandler(std::move(registry), std::move(**socket), local_address.address.is_ipv6());
}

IoResult<RawUdpProtocolHandler> udp_socket_helper(RegistryHandle registry, const SocketAddress& remote_address) {
  const Address unspecified = remote_address.address.is_ipv6() ? Address::ipv6({}) : Address();
  return bound_udp_socket_helper(std::move(registry), SocketAddress{unspecified, 0});
}

}  // namespace lumerk
