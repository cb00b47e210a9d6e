// What a start or an interface refresh of a platform network derives from
// the configuration and the host before it registers dial info: which
// address families are usable in each routing domain, the protocol
// configuration (protocols out and in, families, capabilities per domain),
// and the addresses and port each protocol's listeners bind at.
//
// Everything here reads only its arguments: the host is handed in (the
// interface table's presence summary and snapshot, a bind probe, a
// resolver), so the native network and a simulated one run the same code.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// Which address families the node can use on the local network and on the
// internet. A global family is always a local one too.
struct AddressFamilyAvailability {
  bool local_ipv4 = false;
  bool global_ipv4 = false;
  bool local_ipv6 = false;
  bool global_ipv6 = false;
  friend bool operator==(const AddressFamilyAvailability&, const AddressFamilyAvailability&) = default;
};

// Whether a UDP socket binds to the unspecified address of the family with
// port 0 (the socket is closed at once).
using BindProbe = std::function<bool(AddressType)>;
// The probe on this machine's sockets.
bool system_bind_probe(AddressType family);

// The families usable per domain, from the interfaces that are up and not
// loopback (`presence`), the default routes of `snapshot`, the configured
// "network.address_types" (empty: both) and a bind probe of each allowed
// family. Writes its findings at DEBUG; never fails.
AddressFamilyAvailability detect_address_families(const AddressFamilyPresence& presence,
                                                  const NetworkInterfaceAddressState& snapshot,
                                                  const std::vector<AddressType>& address_types,
                                                  const BindProbe& bind_probe);

struct ProtocolConfig {
  ProtocolTypeSet outbound;
  ProtocolTypeSet inbound;
  AddressTypeSet family_global;
  AddressTypeSet family_local;
  // Sorted, each code once.
  std::vector<Capability> public_internet_capabilities;
  std::vector<Capability> local_network_capabilities;
  friend bool operator==(const ProtocolConfig&, const ProtocolConfig&) = default;
};

// The protocol sets from the protocol sections (UDP's "enabled" counts both
// ways), the families from `availability`, and the capability lists without
// those of "capabilities.disable".
ProtocolConfig make_protocol_config(const LumerkConfig& config, const AddressFamilyAvailability& availability);

inline constexpr uint16_t kDefaultListenPort = 5150;

// Where a protocol's listeners bind: each address at `port`, or from `port`
// upwards when `search`.
struct ListenAddresses {
  std::vector<asio::ip::address> addresses;
  uint16_t port = 0;
  bool search = false;
  friend bool operator==(const ListenAddresses&, const ListenAddresses&) = default;
};

// Turns a listen-address text into socket addresses in the resolver's order;
// the error is its text. parse_listen_address (socket_tools.h) is the
// machine's.
using ListenAddressResolver =
    std::function<Awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::string>>(std::string)>;

// An empty text: 0.0.0.0 and, with `ipv6_available`, [::], at 5150 with a
// port search. Otherwise the resolved addresses at the first one's port; a
// port of 0 searches from 5150.
Awaitable<Result<ListenAddresses, std::string>> parse_listen_ip_addresses(std::string text,
                                                                          ListenAddressResolver resolver,
                                                                          bool ipv6_available);
// The same, keeping only the families of "network.address_types" (empty:
// both); an error when none is left.
Awaitable<Result<ListenAddresses, std::string>> listen_ip_addresses(const LumerkConfig& config, std::string text,
                                                                    ListenAddressResolver resolver,
                                                                    bool ipv6_available);

}  // namespace lumerk
