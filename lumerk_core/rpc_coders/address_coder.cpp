#include "lumerk_core/rpc_coders/address_coder.h"

#include <algorithm>

namespace lumerk {

namespace {

uint32_t be32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void put_be32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

}  // namespace

void encode_address(const Address& address, wire::Address::Builder builder) {
  builder.setAddressType(address_type_code(address.address_type()));
  const auto bytes = address.bytes();
  if (address.is_ipv4()) {
    builder.getAddress().initAs<wire::AddressIPV4>().setAddr(be32(bytes));
    return;
  }
  auto v6 = builder.getAddress().initAs<wire::AddressIPV6>();
  v6.setAddr0(be32(bytes.subspan(0, 4)));
  v6.setAddr1(be32(bytes.subspan(4, 4)));
  v6.setAddr2(be32(bytes.subspan(8, 4)));
  v6.setAddr3(be32(bytes.subspan(12, 4)));
}

RPCResult<Address> decode_address(wire::Address::Reader reader) {
  const auto type = address_type_from_code(reader.getAddressType());
  if (!type) return err(RPCError::ignore("unknown address type"));
  if (*type == AddressType::IPV4) {
    std::array<uint8_t, 4> b{};
    put_be32(b.data(), reader.getAddress().getAs<wire::AddressIPV4>().getAddr());
    return Address::ipv4(b);
  }
  const auto v6 = reader.getAddress().getAs<wire::AddressIPV6>();
  std::array<uint8_t, 16> b{};
  put_be32(b.data(), v6.getAddr0());
  put_be32(b.data() + 4, v6.getAddr1());
  put_be32(b.data() + 8, v6.getAddr2());
  put_be32(b.data() + 12, v6.getAddr3());
  return Address::ipv6(b);
}

void encode_socket_address(const SocketAddress& sa, wire::SocketAddress::Builder builder) {
  encode_address(sa.address, builder.initAddress());
  builder.setPort(sa.port);
}

RPCResult<SocketAddress> decode_socket_address(wire::SocketAddress::Reader reader) {
  if (!reader.hasAddress()) return err(RPCError::ignore("missing address"));
  auto address = decode_address(reader.getAddress());
  if (!address) return err(std::move(address.error()));
  return SocketAddress{*address, reader.getPort()};
}

void encode_sender_info(const SocketAddress& sa, wire::SenderInfo::Builder builder) {
  encode_socket_address(sa, builder.initSocketAddress());
}

RPCResult<SocketAddress> decode_sender_info(wire::SenderInfo::Reader reader) {
  if (!reader.hasSocketAddress()) return err(RPCError::ignore("missing socket_address"));
  return decode_socket_address(reader.getSocketAddress());
}

RPCResult<void> check_specified_address(const SocketAddress& sa) {
  const auto bytes = sa.address.bytes();
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
    return err(RPCError::protocol("dial info with unspecified (0.0.0.0 or ::) address not allowed"));
  return {};
}

}  // namespace lumerk
