// The source-address probe: which local address the system would send from
// towards a public address of a family. A UDP socket is bound to the
// family's unspecified address and connected (nothing is sent; connecting a
// datagram socket only picks the route), then its local address is read.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// Where the probe stopped.
enum class SourceAddressProbeStep : uint8_t { Bind, Connect, LocalAddress };

struct SourceAddressProbeError {
  SourceAddressProbeStep step;
  error_code error;
};

// Towards 1.2.3.4 (IPv4) or 2222::1 (IPv6) at `port`. Fails at Connect when
// the family has no route out.
Result<asio::ip::address, SourceAddressProbeError> probe_source_address(bool ipv4, uint16_t port);

}  // namespace lumerk
