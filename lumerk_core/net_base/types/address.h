// IP addresses and socket addresses of the network core: plain values,
// totally ordered (every IPv6 address before every IPv4 address, then by the
// address bytes), hashed and printed in the platform's standard text.
//
// The canonical form of an address turns an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) into the IPv4 address a.b.c.d; nothing else changes
// family (an IPv4-compatible ::a.b.c.d stays IPv6).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_core/lumerk_config/network_types.h"

namespace lumerk {

// Both address families, in their order.
inline constexpr std::array<AddressType, 2> kAddressTypes = {AddressType::IPV6, AddressType::IPV4};

// A set of enumeration values, bit number = value.
template <class E, uint8_t AllBits>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> values) {
    for (E v : values) insert(v);
  }
  static constexpr EnumSet all() { return from_bits(AllBits); }
  // Bits that name no value are dropped.
  static constexpr EnumSet from_bits(uint8_t bits) {
    EnumSet s;
    s.bits_ = bits & AllBits;
    return s;
  }
  constexpr uint8_t bits() const { return bits_; }
  constexpr bool contains(E v) const { return (bits_ >> static_cast<uint8_t>(v)) & 1; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr void insert(E v) { bits_ |= static_cast<uint8_t>(1u << static_cast<uint8_t>(v)); }
  constexpr void erase(E v) { bits_ &= static_cast<uint8_t>(~(1u << static_cast<uint8_t>(v))); }
  constexpr EnumSet operator|(EnumSet o) const { return from_bits(bits_ | o.bits_); }
  constexpr EnumSet operator&(EnumSet o) const { return from_bits(bits_ & o.bits_); }
  constexpr bool is_subset_of(EnumSet o) const { return (bits_ & ~o.bits_) == 0; }
  friend constexpr bool operator==(EnumSet, EnumSet) = default;

 private:
  uint8_t bits_ = 0;
};

using AddressTypeSet = EnumSet<AddressType, 0x03>;

class Address {
 public:
  // The unspecified IPv4 address 0.0.0.0.
  constexpr Address() = default;
  static constexpr Address ipv4(std::array<uint8_t, 4> b) {
    Address a;
    a.type_ = AddressType::IPV4;
    for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = b[i];
    return a;
  }
  static constexpr Address ipv6(std::array<uint8_t, 16> b) {
    Address a;
    a.type_ = AddressType::IPV6;
    a.bytes_ = b;
    return a;
  }
  // The same family and bytes; not made canonical. A scope id is dropped.
  static Address from_ip(const boost::asio::ip::address& ip);
  // Dotted IPv4 or IPv6 text (no brackets, no zone); nothing otherwise.
  static std::optional<Address> parse(std::string_view text);

  constexpr AddressType address_type() const { return type_; }
  constexpr bool is_ipv4() const { return type_ == AddressType::IPV4; }
  constexpr bool is_ipv6() const { return type_ == AddressType::IPV6; }
  // The address bytes in network order: 4 or 16.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), is_ipv4() ? 4u : 16u}; }
  std::array<uint8_t, 4> ipv4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const std::array<uint8_t, 16>& ipv6_bytes() const { return bytes_; }

  bool is_unspecified() const;
  bool is_loopback() const;
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is_ipv4_mapped() const;
  Address to_canonical() const;

  boost::asio::ip::address to_ip() const;
  // Dotted decimal for IPv4, the compressed colon notation for IPv6.
  std::string to_string() const;
  // "IPV4(192.0.2.7)"
  std::string debug_text() const;

  friend constexpr bool operator==(const Address&, const Address&) = default;
  // Family first (IPv6 before IPv4), then the bytes.
  friend constexpr std::strong_ordering operator<=>(const Address&, const Address&) = default;

  std::size_t hash() const;

 private:
  AddressType type_ = AddressType::IPV4;
  std::array<uint8_t, 16> bytes_{};  // IPv4: the first four, the rest zero
};

struct SocketAddress {
  Address address;
  uint16_t port = 0;

  // The platform form without canonical conversion: IPv6 keeps flow
  // information and scope out (both 0).
  static SocketAddress from_endpoint_exact(const boost::asio::ip::udp::endpoint& ep);
  static SocketAddress from_endpoint_exact(const boost::asio::ip::tcp::endpoint& ep);
  // The platform form, made canonical.
  static SocketAddress from_endpoint(const boost::asio::ip::udp::endpoint& ep);
  static SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& ep);
  // "192.0.2.7:5150" or "[2001:db8::7]:5150"; nothing for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);

  AddressType address_type() const { return address.address_type(); }
  SocketAddress to_canonical() const { return {address.to_canonical(), port}; }
  SocketAddress with_port(uint16_t p) const { return {address, p}; }

  boost::asio::ip::udp::endpoint to_udp_endpoint() const;
  boost::asio::ip::tcp::endpoint to_tcp_endpoint() const;

  // "192.0.2.7:5150", "[2001:db8::7]:5150"
  std::string to_string() const;
  // "SocketAddress { address: IPV4(192.0.2.7), port: 5150 }"
  std::string debug_text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  // The address, then the port.
  friend std::strong_ordering operator<=>(const SocketAddress&, const SocketAddress&) = default;

  std::size_t hash() const;
};

std::string_view to_string(AddressType t);

// The block under which an address is counted and punished: an IPv4
// address is its own block; an IPv6 address keeps its first `prefix_len`
// bits and has every later bit set to one (the highest address of the
// prefix). A prefix of 128 or more leaves it as it is.
Address ip_block_helper(std::size_t prefix_len, const Address& address);

}  // namespace lumerk

template <>
struct std::hash<lumerk::Address> {
  std::size_t operator()(const lumerk::Address& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<lumerk::SocketAddress> {
  std::size_t operator()(const lumerk::SocketAddress& a) const noexcept { return a.hash(); }
};

namespace lumerk::detail {
// The text form of a value: its to_string() member or the free to_string.
template <class T>
std::string text_form(const T& v) {
  if constexpr (requires { v.to_string(); }) {
    return v.to_string();
  } else {
    return std::string(to_string(v));
  }
}
}  // namespace lumerk::detail

// fmt: "{}" gives the text form of these values.
#define LUMERK_TEXT_FORMATTER(Type)                                                       \
  template <>                                                                             \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {                        \
    template <class Ctx>                                                                  \
    auto format(const Type& v, Ctx& ctx) const {                                          \
      return fmt::formatter<std::string_view>::format(lumerk::detail::text_form(v), ctx); \
    }                                                                                     \
  }

LUMERK_TEXT_FORMATTER(lumerk::Address);
LUMERK_TEXT_FORMATTER(lumerk::SocketAddress);
LUMERK_TEXT_FORMATTER(lumerk::AddressType);
