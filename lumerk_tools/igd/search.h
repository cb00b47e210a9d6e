// Finding the UPnP internet gateway of the local network: one SSDP search,
// then the device description and the description of its WAN connection
// service. Everything here blocks the calling thread: on the runtime, call it
// through run_blocking.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/igd/http.h"
#include "lumerk_tools/igd/xml.h"
#include "lumerk_tools/result.h"

namespace lumerk::igd {

inline constexpr std::string_view kWanIpConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWanIpConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr std::string_view kWanPppConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

struct IgdSearchOptions {
  asio::ip::udp::endpoint bind_addr;          // local address of the search socket
  asio::ip::udp::endpoint broadcast_address;  // where the search goes; also its Host line
  // How long the search waits for a usable answer; absent waits without limit.
  std::optional<std::chrono::milliseconds> timeout;
};

enum class Ipv6MulticastScope : uint8_t { LinkLocal = 0, RealmLocal = 1, AdminLocal = 2, SiteLocal = 3 };

// IPv4: bound to 0.0.0.0 port 0, sent to 239.255.255.250:1900.
IgdSearchOptions ssdp_multicast_address(uint64_t timeout_ms);
// IPv6: bound to [::] port 0, sent to the SSDP group of the scope.
IgdSearchOptions igd_search_options(Ipv6MulticastScope scope, uint64_t timeout_ms);

// Action name -> its input argument names in the service description's order.
using IgdActionTable = std::map<std::string, std::vector<std::string>>;

// A found gateway: a plain value handed to every port-mapping request.
struct IgdGateway {
  asio::ip::tcp::endpoint addr;    // the gateway's HTTP server
  std::string root_url;            // path of the device description
  std::string control_url;         // where control requests are posted
  std::string control_schema_url;  // path of the service description
  IgdActionTable control_schema;
  // The connection service's type; requests are addressed to it. Empty means
  // WANIPConnection:1.
  std::string service_type;
  // How the control requests reach `addr`: empty, one HTTP exchange over TCP
  // each (http_exchange_blocking); a fuzz target answers them in memory.
  std::function<Result<HttpResponse, std::string>(HttpRequest)> exchange;
};

// What a device description offers as its WAN connection service.
struct IgdConnectionService {
  std::string scpd_url;
  std::string control_url;
  std::string service_type;
  bool operator==(const IgdConnectionService&) const = default;
};

// Where an SSDP answer says the device description is.
struct SsdpLocation {
  asio::ip::tcp::endpoint addr;  // scope identifier 0
  std::string path;
};

// Blocks until a gateway is found, the time-out passes or a receive fails.
Result<IgdGateway, IgdError> igd_search_gateway(const IgdSearchOptions& options);

// GET of one document from the gateway, bounded to 10 seconds.
Result<std::string, IgdError> igd_http_get(const asio::ip::tcp::endpoint& address, std::string_view path);

// The first accepted WAN connection service of a device description tree.
std::optional<IgdConnectionService> igd_find_connection_service(const XmlElement& element);

// The action table from the children of a service description's root.
Result<IgdActionTable, IgdError> igd_parse_action_list(const std::vector<XmlElement>& elements);

// The location header of an SSDP answer, read as a literal-address http URL.
Result<SsdpLocation, IgdError> igd_parse_ssdp_location(std::string_view answer);

// An unsigned 16-bit decimal: optional "+", then digits only.
std::optional<uint16_t> igd_parse_u16(std::string_view text);

// Addresses a gateway may have: private IPv4 ranges, IPv4 and IPv6
// link-local, IPv6 unique-local.
bool igd_is_local_network_address(const asio::ip::address& address);

}  // namespace lumerk::igd
