// Coders of IP addresses, socket addresses and the status answer's sender
// info, and the code tables of address types, protocol types and dial info
// classes (four-character codes, see typed_key_coder.h).
//
// Decoders take a struct reader and run inside a wire_boundary
// (wire_message.h); encoders fill a builder the caller allocated with the
// struct's size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"

namespace lumerk {

inline constexpr std::array<std::pair<AddressType, uint32_t>, 2> kAddressTypeCodes = {{
    {AddressType::IPV4, fourcc("ipV4")},
    {AddressType::IPV6, fourcc("ipV6")},
}};

inline constexpr std::array<std::pair<ProtocolType, uint32_t>, 3> kProtocolTypeCodes = {{
    {ProtocolType::UDP, fourcc("pUDP")},
    {ProtocolType::TCP, fourcc("pTCP")},
    {ProtocolType::WS, fourcc("p_WS")},
}};

inline constexpr std::array<std::pair<DialInfoClass, uint32_t>, 6> kDialInfoClassCodes = {{
    {DialInfoClass::Direct, fourcc("dicD")},
    {DialInfoClass::Mapped, fourcc("dicM")},
    {DialInfoClass::FullConeNAT, fourcc("dicF")},
    {DialInfoClass::Blocked, fourcc("dicB")},
    {DialInfoClass::AddressRestrictedNAT, fourcc("dicA")},
    {DialInfoClass::PortRestrictedNAT, fourcc("dicP")},
}};

namespace detail {
template <class E, std::size_t N>
constexpr uint32_t code_of(const std::array<std::pair<E, uint32_t>, N>& table, E value) {
  for (const auto& [v, code] : table)
    if (v == value) return code;
  return 0;
}
template <class E, std::size_t N>
constexpr std::optional<E> value_of(const std::array<std::pair<E, uint32_t>, N>& table, uint32_t code) {
  for (const auto& [v, c] : table)
    if (c == code) return v;
  return std::nullopt;
}
}  // namespace detail

constexpr uint32_t address_type_code(AddressType t) { return detail::code_of(kAddressTypeCodes, t); }
constexpr std::optional<AddressType> address_type_from_code(uint32_t code) {
  return detail::value_of(kAddressTypeCodes, code);
}
constexpr uint32_t protocol_type_code(ProtocolType p) { return detail::code_of(kProtocolTypeCodes, p); }
constexpr std::optional<ProtocolType> protocol_type_from_code(uint32_t code) {
  return detail::value_of(kProtocolTypeCodes, code);
}
constexpr uint32_t dial_info_class_code(DialInfoClass c) { return detail::code_of(kDialInfoClassCodes, c); }
constexpr std::optional<DialInfoClass> dial_info_class_from_code(uint32_t code) {
  return detail::value_of(kDialInfoClassCodes, code);
}

// Writes the type code and a new AddressIPV4 or AddressIPV6 at pointer 0.
void encode_address(const Address& address, wire::Address::Builder builder);
// Unknown or absent type code: Ignore "unknown address type". Address
// fields beyond the received data section read as 0.
RPCResult<Address> decode_address(wire::Address::Reader reader);

// A new Address at pointer 0, then the port.
void encode_socket_address(const SocketAddress& sa, wire::SocketAddress::Builder builder);
// No address: Ignore "missing address". Not made canonical.
RPCResult<SocketAddress> decode_socket_address(wire::SocketAddress::Reader reader);

void encode_sender_info(const SocketAddress& sa, wire::SenderInfo::Builder builder);
// No socket address: Ignore "missing socket_address".
RPCResult<SocketAddress> decode_sender_info(wire::SenderInfo::Reader reader);

// Refuses 0.0.0.0 and :: (any port) with Protocol.
RPCResult<void> check_specified_address(const SocketAddress& sa);

}  // namespace lumerk
