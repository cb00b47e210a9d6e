#include "lumerk_tools/source_address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/udp.hpp>

namespace lumerk {

namespace {
error_code probe_errno() { return error_code(errno, boost::system::system_category()); }

// Closes the probe's descriptor on every path.
struct ProbeSocket {
  int fd;
  ~ProbeSocket() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<asio::ip::address, SourceAddressProbeError> probe_source_address(bool ipv4, uint16_t port) {
  namespace ip = asio::ip;
  using Step = SourceAddressProbeStep;
  const ip::udp::endpoint local(ipv4 ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()), 0);
  const ip::udp::endpoint remote(
      ipv4 ? ip::address(ip::make_address_v4("1.2.3.4")) : ip::address(ip::make_address_v6("2222::1")), port);
  ProbeSocket s{::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (s.fd < 0) return err(SourceAddressProbeError{Step::Bind, probe_errno()});
  if (::bind(s.fd, local.data(), static_cast<socklen_t>(local.size())) != 0)
    return err(SourceAddressProbeError{Step::Bind, probe_errno()});
  if (::connect(s.fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0)
    return err(SourceAddressProbeError{Step::Connect, probe_errno()});
  ip::udp::endpoint out;
  socklen_t len = static_cast<socklen_t>(out.capacity());
  if (::getsockname(s.fd, out.data(), &len) != 0)
    return err(SourceAddressProbeError{Step::LocalAddress, probe_errno()});
  out.resize(len);
  return out.address();
}

}  // namespace lumerk
