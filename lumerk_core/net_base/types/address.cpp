#include "lumerk_core/net_base/types/address.h"

#include <boost/container_hash/hash.hpp>

#include <algorithm>

namespace lumerk {

namespace ip = boost::asio::ip;

Address Address::from_ip(const ip::address& addr) {
  if (addr.is_v4()) return ipv4(addr.to_v4().to_bytes());
  return ipv6(addr.to_v6().to_bytes());
}

std::optional<Address> Address::parse(std::string_view text) {
  // The platform parser accepts a zone ("fe80::1%eth0"), which an address
  // of ours cannot hold.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return from_ip(addr);
}

bool Address::is_unspecified() const {
  const auto b = bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool Address::is_loopback() const {
  if (is_ipv4()) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

bool Address::is_ipv4_mapped() const {
  if (!is_ipv6()) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

Address Address::to_canonical() const {
  if (!is_ipv4_mapped()) return *this;
  return ipv4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

ip::address Address::to_ip() const {
  if (is_ipv4()) return ip::address_v4(ipv4_bytes());
  return ip::address_v6(bytes_);
}

std::string Address::to_string() const { return to_ip().to_string(); }

std::string Address::debug_text() const { return std::string(address_type_name(type_)) + "(" + to_string() + ")"; }

std::size_t Address::hash() const {
  std::size_t seed = static_cast<std::size_t>(type_);
  boost::hash_range(seed, bytes_.begin(), bytes_.end());
  return seed;
}

namespace {
template <class Endpoint>
SocketAddress exact_of(const Endpoint& ep) {
  return SocketAddress{Address::from_ip(ep.address()), ep.port()};
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}
}  // namespace

SocketAddress SocketAddress::from_endpoint_exact(const ip::udp::endpoint& ep) { return exact_of(ep); }
SocketAddress SocketAddress::from_endpoint_exact(const ip::tcp::endpoint& ep) { return exact_of(ep); }
SocketAddress SocketAddress::from_endpoint(const ip::udp::endpoint& ep) { return exact_of(ep).to_canonical(); }
SocketAddress SocketAddress::from_endpoint(const ip::tcp::endpoint& ep) { return exact_of(ep).to_canonical(); }

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto a = Address::parse(host);
    if (!a || !a->is_ipv6()) return std::nullopt;
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    return SocketAddress{*a, *p};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = Address::parse(text.substr(0, colon));
  if (!a || !a->is_ipv4()) return std::nullopt;
  auto p = parse_port(text.substr(colon + 1));
  if (!p) return std::nullopt;
  return SocketAddress{*a, *p};
}

ip::udp::endpoint SocketAddress::to_udp_endpoint() const { return {address.to_ip(), port}; }
ip::tcp::endpoint SocketAddress::to_tcp_endpoint() const { return {address.to_ip(), port}; }

std::string SocketAddress::to_string() const {
  if (address.is_ipv4()) return address.to_string() + ":" + std::to_string(port);
  return "[" + address.to_string() + "]:" + std::to_string(port);
}

std::string SocketAddress::debug_text() const {
  return "SocketAddress { address: " + address.debug_text() + ", port: " + std::to_string(port) + " }";
}

std::size_t SocketAddress::hash() const {
  std::size_t seed = address.hash();
  boost::hash_combine(seed, port);
  return seed;
}

std::string_view to_string(AddressType t) { return address_type_name(t); }

Address ip_block_helper(std::size_t prefix_len, const Address& address) {
  if (address.is_ipv4() || prefix_len >= 128) return address;
  std::array<uint8_t, 16> b = address.ipv6_bytes();
  for (std::size_t bit = prefix_len; bit < 128; ++bit) b[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  return Address::ipv6(b);
}

}  // namespace lumerk
