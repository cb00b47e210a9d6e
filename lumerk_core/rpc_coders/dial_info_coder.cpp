#include "lumerk_core/rpc_coders/dial_info_coder.h"

#include <string>
#include <string_view>

#include "lumerk_core/rpc_coders/address_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk {

namespace {

constexpr std::string_view kWsScheme = "ws://";

template <class Detail>
RPCResult<SocketAddress> decode_detail_socket_address(Detail detail) {
  if (!detail.hasSocketAddress()) return err(RPCError::ignore("missing socket_address"));
  return decode_socket_address(detail.getSocketAddress());
}

RPCResult<DialInfo> decode_ws(wire::DialInfoWS::Reader ws, const SocketAddress& sa) {
  if (!ws.hasRequest()) return err(RPCError::ignore("missing request"));
  const capnp::Text::Reader text = ws.getRequest();
  const std::string_view url(text.cStr(), text.size());
  if (auto bad = utf8_check(url)) return err(RPCError::protocol_with_context("invalid WS request string")(*bad));
  auto dial_info = DialInfo::try_ws(sa, std::string(url));
  if (!dial_info) return err(RPCError::protocol_with_context("invalid WS dial info")(dial_info.error()));
  return std::move(*dial_info);
}

}  // namespace

RPCResult<void> encode_dial_info(const DialInfo& dial_info, wire::DialInfo::Builder builder) {
  builder.setProtocolType(protocol_type_code(dial_info.protocol_type()));
  builder.getDetail().clear();
  switch (dial_info.protocol_type()) {
    case ProtocolType::UDP:
      encode_socket_address(dial_info.socket_address(),
                            builder.getDetail().initAs<wire::DialInfoUDP>().initSocketAddress());
      return {};
    case ProtocolType::TCP:
      encode_socket_address(dial_info.socket_address(),
                            builder.getDetail().initAs<wire::DialInfoTCP>().initSocketAddress());
      return {};
    case ProtocolType::WS: break;
  }
  auto ws = builder.getDetail().initAs<wire::DialInfoWS>();
  encode_socket_address(dial_info.socket_address(), ws.initSocketAddress());
  const std::string url = std::string(kWsScheme) + *dial_info.request();
  auto length = count_to_u32(url.size(), RPCErrorKind::Protocol, "request too long");
  if (!length) return err(std::move(length.error()));
  ws.setRequest(capnp::Text::Reader(url.data(), url.size()));
  return {};
}

RPCResult<DialInfo> decode_dial_info(wire::DialInfo::Reader reader) {
  const auto protocol = protocol_type_from_code(reader.getProtocolType());
  if (!protocol) return err(RPCError::ignore("unknown protocol type"));

  // The socket address sits at pointer 0 of every detail struct.
  RPCResult<SocketAddress> sa = err(RPCError::ignore("missing socket_address"));
  switch (*protocol) {
    case ProtocolType::UDP: sa = decode_detail_socket_address(reader.getDetail().getAs<wire::DialInfoUDP>()); break;
    case ProtocolType::TCP: sa = decode_detail_socket_address(reader.getDetail().getAs<wire::DialInfoTCP>()); break;
    case ProtocolType::WS: sa = decode_detail_socket_address(reader.getDetail().getAs<wire::DialInfoWS>()); break;
  }
  if (!sa) return err(std::move(sa.error()));
  if (auto specified = check_specified_address(sa->to_canonical()); !specified)
    return err(std::move(specified.error()));

  switch (*protocol) {
    case ProtocolType::UDP: return DialInfo::udp(*sa);
    case ProtocolType::TCP: return DialInfo::tcp(*sa);
    case ProtocolType::WS: break;
  }
  return decode_ws(reader.getDetail().getAs<wire::DialInfoWS>(), *sa);
}

RPCResult<void> encode_dial_info_detail(const DialInfoDetail& detail, wire::DialInfoDetail::Builder builder) {
  if (auto r = encode_dial_info(detail.dial_info, builder.initDialInfo()); !r) return r;
  builder.setClass(dial_info_class_code(detail.class_));
  return {};
}

RPCResult<DialInfoDetail> decode_dial_info_detail(wire::DialInfoDetail::Reader reader) {
  if (!reader.hasDialInfo()) return err(RPCError::ignore("missing dial_info"));
  auto dial_info = decode_dial_info(reader.getDialInfo());
  if (!dial_info) return err(std::move(dial_info.error()));
  const auto class_ = dial_info_class_from_code(reader.getClass());
  if (!class_) return err(RPCError::ignore("unsupported dial info class"));
  return DialInfoDetail{*class_, std::move(*dial_info)};
}

}  // namespace lumerk
