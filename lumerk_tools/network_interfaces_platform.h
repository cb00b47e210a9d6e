// The platform side of the interface table: the system's list of interfaces
// with their addresses, address flags and lifetimes, and default gateways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_tools/network_interfaces.h"

namespace lumerk {

struct PlatformAddress {
  IpAddr ip;
  IpAddr netmask;  // same family; all zero when the system gave none
  AddressFlags flags;
  std::optional<uint32_t> valid_lifetime;  // seconds; absent: infinite
};

struct PlatformAdapter {
  std::string name;  // as the system gives it (bytes)
  InterfaceFlags flags;
  std::vector<PlatformAddress> addrs;
  std::vector<IpAddr> gateways;
};

// getifaddrs for the interfaces, rtnetlink for address flags, lifetimes and
// default gateways. Blocking (briefly).
IoResult<std::vector<PlatformAdapter>> network_interfaces_query();

// The table of an adapter list at `now_seconds` (wall clock, since 1970). A
// later adapter of the same name replaces an earlier one.
InterfaceMap build_interface_map(const std::vector<PlatformAdapter>& adapters, uint64_t now_seconds);

}  // namespace lumerk
