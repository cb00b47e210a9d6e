// Which addresses belong to which routing domain: the interface addresses
// each domain keeps, the addresses the public internet may contain, and
// which dial info may be registered at all.
#pragma once

#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_tools/network_interfaces.h"

namespace lumerk {

// Globally routable and, for IPv4, not multicast (224.0.0.0/4).
bool address_is_publicly_routable(const Address& a);
bool ip_is_publicly_routable(const IpAddr& a);

// Private (10/8, 172.16/12, 192.168/16), 169.254/16, 192.0.0.0/24 and
// 100.64/10 for IPv4; fe80::/9 and fc00::/7 for IPv6. Loopback is neither
// public nor local.
bool ip_is_local_scope(const IpAddr& a);

// Registrable: a port other than 0 on a publicly routable or a local-scope
// address. Loopback, unspecified, multicast and the other special
// addresses are not.
bool dial_info_is_valid(const DialInfo& d);

}  // namespace lumerk
