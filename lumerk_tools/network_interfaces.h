// The host's interfaces, their addresses and gateways, an immutable snapshot
// of the addresses the node can offer, and the address-scope predicates.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

using IpAddr = asio::ip::address;

struct Ifv4Addr {
  asio::ip::address_v4 ip;
  asio::ip::address_v4 netmask;
  std::optional<asio::ip::address_v4> broadcast;
  bool operator==(const Ifv4Addr&) const = default;
  bool operator<(const Ifv4Addr& o) const;
};

struct Ifv6Addr {
  asio::ip::address_v6 ip;
  asio::ip::address_v6 netmask;
  std::optional<asio::ip::address_v6> broadcast;
  bool operator==(const Ifv6Addr&) const = default;
  bool operator<(const Ifv6Addr& o) const;
};

// Ordered IPv4 before IPv6, then by ip, netmask, broadcast (absent first).
using IfAddr = std::variant<Ifv4Addr, Ifv6Addr>;

IpAddr if_addr_ip(const IfAddr& a);
IpAddr if_addr_netmask(const IfAddr& a);
// "ip/prefix", or "ip/(invalid netmask=mask)" for a mask that is not a run of
// leading ones.
std::string to_string(const IfAddr& a);
// The same address with ip AND netmask.
IfAddr network_address_of(const IfAddr& a);

struct AddressFlags {
  bool is_dynamic = false;    // assigned by a configuration protocol (not permanent)
  bool is_temporary = false;  // a random (privacy) IPv6 address
  bool is_preferred = false;  // usable: not tentative, deprecated or failed
  bool operator==(const AddressFlags&) const = default;
};

struct InterfaceAddress {
  IfAddr if_addr;
  AddressFlags flags;
  std::optional<uint64_t> expiry;  // seconds since 1970; absent: infinite lifetime
  bool operator==(const InterfaceAddress&) const = default;
};

struct InterfaceFlags {
  bool is_loopback = false;
  bool is_running = false;
  bool is_point_to_point = false;
  bool operator==(const InterfaceFlags&) const = default;
};

struct NetworkInterface {
  std::string name;
  std::vector<IpAddr> gateways;  // sorted, no duplicates
  std::vector<InterfaceAddress> addrs;
  InterfaceFlags flags;
  bool operator==(const NetworkInterface&) const = default;
};

using InterfaceMap = std::map<std::string, NetworkInterface>;

// Never changes once made; a refresh replaces it.
struct NetworkInterfaceAddressState {
  std::vector<IpAddr> gateway_addresses;    // sorted, no duplicates
  std::vector<IfAddr> interface_addresses;  // sorted, no duplicates
  bool operator==(const NetworkInterfaceAddressState&) const = default;
};

struct AddressFamilyPresence {
  bool ipv4 = false;
  bool ipv6 = false;
  bool global_ipv6 = false;
  bool operator==(const AddressFamilyPresence&) const = default;
};

// Adds `addr` to a sorted list without duplicates.
void interface_address_list_push_sorted(std::vector<IpAddr>& list, const IpAddr& addr);

// Removes global addresses other than the outbound address of their family
// (all of them when the family has none), then interfaces left empty.
void prune_global_addresses(InterfaceMap& map, const std::optional<asio::ip::address_v4>& outbound_v4,
                            const std::optional<asio::ip::address_v6>& outbound_v6);

// The snapshot of a map: running, non-loopback interfaces; no temporary
// addresses and no IPv4 in 192.0.0.0/24, 169.254.0.0/16 or 100.64.0.0/10.
NetworkInterfaceAddressState make_address_state(const InterfaceMap& map);

// The interface table. Copies share one table.
class NetworkInterfaces {
 public:
  NetworkInterfaces();

  // Reads the platform's table (on the blocking pool), prunes it and
  // publishes it. Whether the snapshot changed; the platform's error leaves
  // the table as it was.
  Awaitable<IoResult<bool>> refresh() const;
  // Publishes an already built map (refresh's last steps). Whether the
  // snapshot changed.
  bool apply(InterfaceMap map) const;

  std::shared_ptr<const NetworkInterfaceAddressState> address_state() const;
  AddressFamilyPresence address_family_presence() const;
  InterfaceMap interfaces() const;
  bool valid() const;

 private:
  struct Inner {
    mutable std::mutex mutex;
    InterfaceMap interfaces;
    std::shared_ptr<const NetworkInterfaceAddressState> state = std::make_shared<NetworkInterfaceAddressState>();
    bool valid = false;
  };
  std::shared_ptr<Inner> inner_;
};

inline NetworkInterfaces new_network_interfaces() { return NetworkInterfaces(); }

bool ipv4_is_global(const asio::ip::address_v4& a);
bool ipv4_is_private(const asio::ip::address_v4& a);
bool ipv6_is_global(const asio::ip::address_v6& a);
bool ip_addr_is_loopback(const IpAddr& a);
bool ip_addr_same_network(const IpAddr& a, const IpAddr& b, const IpAddr& netmask);

}  // namespace lumerk
