#include "lumerk_core/routing_table/routing_domains/address_scope.h"

namespace lumerk {

namespace {

bool in_v4(const asio::ip::address_v4& a, uint32_t net, unsigned prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == net;
}

bool is_v4_multicast(const asio::ip::address_v4& a) { return in_v4(a, 0xE0000000, 4); }

}  // namespace

bool ip_is_publicly_routable(const IpAddr& a) {
  if (a.is_v4()) return ipv4_is_global(a.to_v4()) && !is_v4_multicast(a.to_v4());
  return ipv6_is_global(a.to_v6());
}

bool address_is_publicly_routable(const Address& a) { return ip_is_publicly_routable(a.to_ip()); }

bool ip_is_local_scope(const IpAddr& a) {
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return ipv4_is_private(v4) || in_v4(v4, 0xA9FE0000, 16) || in_v4(v4, 0xC0000000, 24) || in_v4(v4, 0x64400000, 10);
  }
  const auto b = a.to_v6().to_bytes();
  return (b[0] == 0xFE && (b[1] & 0x80) == 0x80) ||  // fe80::/9
         (b[0] & 0xFE) == 0xFC;                      // fc00::/7
}

bool dial_info_is_valid(const DialInfo& d) {
  if (d.port() == 0) return false;
  const IpAddr ip = d.address().to_ip();
  return ip_is_publicly_routable(ip) || ip_is_local_scope(ip);
}

}  // namespace lumerk
