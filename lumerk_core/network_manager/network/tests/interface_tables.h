// Interface tables made up for tests: one running interface, "eth0", with
// the given addresses (IPv4 /24, IPv6 /64, all preferred) and default routes
// through the given gateways.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/network_result.h"

namespace lumerk::testing {

inline InterfaceMap interfaces_with(const std::vector<std::string>& addresses,
                                    const std::vector<std::string>& gateways = {}) {
  namespace ip = asio::ip;
  NetworkInterface eth;
  eth.name = "eth0";
  eth.flags.is_running = true;
  for (const auto& g : gateways) eth.gateways.push_back(ip::make_address(g));
  std::sort(eth.gateways.begin(), eth.gateways.end());
  for (const auto& text : addresses) {
    const IpAddr a = ip::make_address(text);
    InterfaceAddress ia;
    if (a.is_v4())
      ia.if_addr = Ifv4Addr{a.to_v4(), ip::make_address_v4("255.255.255.0"), std::nullopt};
    else
      ia.if_addr = Ifv6Addr{a.to_v6(), ip::make_address_v6("ffff:ffff:ffff:ffff::"), std::nullopt};
    ia.flags.is_preferred = true;
    eth.addrs.push_back(ia);
  }
  return InterfaceMap{{eth.name, eth}};
}

inline Awaitable<IoResult<InterfaceMap>> table_of(InterfaceMap map) { co_return map; }

// A host whose interface table is always `map`.
inline std::function<Awaitable<IoResult<InterfaceMap>>()> fixed_interfaces(InterfaceMap map) {
  return [map = std::move(map)] { return table_of(map); };
}

// A host behind NAT: 192.168.1.5/24 with a default route.
inline InterfaceMap lan_host_interfaces() { return interfaces_with({"192.168.1.5"}, {"192.168.1.1"}); }

}  // namespace lumerk::testing
