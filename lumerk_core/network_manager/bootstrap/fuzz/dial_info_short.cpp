// Short dial-info forms of bootstrap records on arbitrary text, with an IP
// literal as the host. A host name can still appear inside the rest of a
// form; it resolves to one fixed address here, so nothing is looked up.
// Whatever is accepted has the protocol of its letter, and a UDP or TCP
// dial info reads back equal from its URL.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_core/network_manager/bootstrap/dial_info_converter.h"

using namespace lumerk;

namespace {
std::optional<std::vector<SocketAddress>> fixed_address(std::string_view host_port) {
  const std::string_view digits = host_port.substr(host_port.rfind(':') + 1);
  uint16_t port = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc()) return std::nullopt;
  return std::vector<SocketAddress>{SocketAddress{Address::ipv4({192, 0, 2, 9}), port}};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const StandardDialInfoConverter converter(ResolverConfig{}, HostResolver(&fixed_address));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = converter.dial_infos_from_short(text, "192.0.2.7");
  if (!parsed) {
    if (parsed.error().variant() != LumerkAPIError::Variant::ParseError) std::abort();
    return 0;
  }
  const ProtocolType expected = text.front() == 'U'   ? ProtocolType::UDP
                                : text.front() == 'T' ? ProtocolType::TCP
                                                      : ProtocolType::WS;
  if (text.front() != 'U' && text.front() != 'T' && text.front() != 'W') std::abort();
  for (const auto& d : *parsed) {
    if (d.protocol_type() != expected) std::abort();
    if (d.is_ws()) continue;
    auto back = converter.parse_dial_info_url(d.to_url());
    if (!back || back->size() != 1 || back->front() != d) std::abort();
  }
  return 0;
}
