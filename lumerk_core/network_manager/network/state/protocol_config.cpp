#include "lumerk_core/network_manager/network/state/protocol_config.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "lumerk_tools/log.h"

namespace lumerk {

namespace ip = asio::ip;

namespace {

bool family_enabled(const std::vector<AddressType>& address_types, AddressType family) {
  return address_types.empty() || std::find(address_types.begin(), address_types.end(), family) != address_types.end();
}

std::vector<Capability> offered(std::initializer_list<Capability> all, const std::vector<Capability>& disabled) {
  std::vector<Capability> out;
  for (const Capability& c : all)
    if (std::find(disabled.begin(), disabled.end(), c) == disabled.end()) out.push_back(c);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool system_bind_probe(AddressType family) {
  asio::io_context io;
  ip::udp::socket socket(io);
  error_code ec;
  const ip::udp::endpoint any(
      family == AddressType::IPV4 ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()), 0);
  socket.open(any.protocol(), ec);
  if (!ec) socket.bind(any, ec);
  return !ec;
}

AddressFamilyAvailability detect_address_families(const AddressFamilyPresence& presence,
                                                  const NetworkInterfaceAddressState& snapshot,
                                                  const std::vector<AddressType>& address_types,
                                                  const BindProbe& bind_probe) {
  const bool v4_route = std::any_of(snapshot.gateway_addresses.begin(), snapshot.gateway_addresses.end(),
                                    [](const IpAddr& a) { return a.is_v4(); });
  const bool v6_route = std::any_of(snapshot.gateway_addresses.begin(), snapshot.gateway_addresses.end(),
                                    [](const IpAddr& a) { return a.is_v6(); });
  AddressFamilyAvailability a;
  if (family_enabled(address_types, AddressType::IPV4)) a.local_ipv4 = bind_probe(AddressType::IPV4) && presence.ipv4;
  a.global_ipv4 = a.local_ipv4 && v4_route;
  if (family_enabled(address_types, AddressType::IPV6)) a.local_ipv6 = bind_probe(AddressType::IPV6) && presence.ipv6;
  a.global_ipv6 = a.local_ipv6 && presence.global_ipv6 && v6_route;

  if (a.local_ipv4) log::debug("net", "Local IPV4 detected (interface address present)");
  if (a.global_ipv4) log::debug("net", "Global IPV4 detected (default route present)");
  if (a.local_ipv6) {
    log::debug("net", "Local IPV6 detected (interface address present)");
    if (a.global_ipv6)
      log::debug("net", "Global IPV6 detected (unicast-global address + default route)");
    else if (!presence.global_ipv6)
      log::debug("net", "Skipping global IPV6: no unicast-global address (only link-local/ULA present)");
    else
      log::debug("net", "Skipping global IPV6: no IPv6 default route");
  }
  return a;
}

ProtocolConfig make_protocol_config(const LumerkConfig& config, const AddressFamilyAvailability& availability) {
  const auto& protocol = config.network.protocol;
  ProtocolConfig pc;
  if (protocol.udp.enabled) {
    pc.outbound.insert(ProtocolType::UDP);
    pc.inbound.insert(ProtocolType::UDP);
  }
  if (protocol.tcp.connect) pc.outbound.insert(ProtocolType::TCP);
  if (protocol.tcp.listen) pc.inbound.insert(ProtocolType::TCP);
  if (protocol.ws.connect) pc.outbound.insert(ProtocolType::WS);
  if (protocol.ws.listen) pc.inbound.insert(ProtocolType::WS);
  if (availability.global_ipv4) pc.family_global.insert(AddressType::IPV4);
  if (availability.global_ipv6) pc.family_global.insert(AddressType::IPV6);
  if (availability.local_ipv4) pc.family_local.insert(AddressType::IPV4);
  if (availability.local_ipv6) pc.family_local.insert(AddressType::IPV6);
  const auto& disabled = config.capabilities.disable;
  pc.public_internet_capabilities =
      offered({Capability::from_chars("ROUT"), Capability::from_chars("SGNL"), Capability::from_chars("RLAY"),
               Capability::from_chars("DIAL"), Capability::from_chars("DHTV"), Capability::from_chars("APPM")},
              disabled);
  pc.local_network_capabilities = offered({Capability::from_chars("RLAY"), Capability::from_chars("APPM")}, disabled);
  return pc;
}

Awaitable<Result<ListenAddresses, std::string>> parse_listen_ip_addresses(std::string text,
                                                                          ListenAddressResolver resolver,
                                                                          bool ipv6_available) {
  ListenAddresses out;
  if (text.empty()) {
    out.addresses.push_back(ip::address_v4::any());
    if (ipv6_available) out.addresses.push_back(ip::address_v6::any());
    out.port = kDefaultListenPort;
    out.search = true;
    co_return out;
  }
  auto resolved = co_await resolver(text);
  if (!resolved) co_return err(std::move(resolved.error()));
  if (resolved->empty()) co_return err("No valid listen address: " + text);
  for (const auto& ep : *resolved) out.addresses.push_back(ep.address());
  const uint16_t port = resolved->front().port();
  out.port = port == 0 ? kDefaultListenPort : port;
  out.search = port == 0;
  co_return out;
}

Awaitable<Result<ListenAddresses, std::string>> listen_ip_addresses(const LumerkConfig& config, std::string text,
                                                                    ListenAddressResolver resolver,
                                                                    bool ipv6_available) {
  auto parsed = co_await parse_listen_ip_addresses(text, std::move(resolver), ipv6_available);
  if (!parsed) co_return parsed;
  const auto& allowed = config.network.address_types;
  std::erase_if(parsed->addresses, [&](const ip::address& a) {
    return !family_enabled(allowed, a.is_v4() ? AddressType::IPV4 : AddressType::IPV6);
  });
  if (parsed->addresses.empty())
    co_return err("listen address '" + text + "' has no address family enabled in network.address_types");
  co_return parsed;
}

}  // namespace lumerk
