#include "lumerk_core/network_manager/network/state/dial_info_registration.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>

#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/split_url.h"

namespace lumerk {

namespace {

struct HostPort {
  std::string host;
  std::optional<uint16_t> port;
};

// "host", "host:port", "1.2.3.4:port", "[v6]", "[v6]:port" or a bare IPv6
// address; the error is its text.
Result<HostPort, std::string> split_host_port(std::string_view text) {
  auto port_of = [&](std::string_view digits) -> Result<uint16_t, std::string> {
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return err("invalid port in '" + std::string(text) + "'");
    return port;
  };
  HostPort out;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return err("missing ']' in '" + std::string(text) + "'");
    out.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return out;
    if (!rest.starts_with(':')) return err("unexpected text after ']' in '" + std::string(text) + "'");
    auto port = port_of(rest.substr(1));
    if (!port) return err(std::move(port.error()));
    out.port = *port;
    return out;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    out.host = std::string(text);  // no port, or a bare IPv6 address
    return out;
  }
  out.host = std::string(text.substr(0, colon));
  auto port = port_of(text.substr(colon + 1));
  if (!port) return err(std::move(port.error()));
  out.port = *port;
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Each bound address, a listener on the unspecified address of a family
// standing for every interface address of that family, at its port.
std::set<SocketAddress> expand_bound(const std::vector<SocketAddress>& bound,
                                     const NetworkInterfaceAddressState& snapshot) {
  std::set<SocketAddress> out;
  for (const SocketAddress& b : bound) {
    if (!b.address.is_unspecified()) {
      out.insert(b.to_canonical());
      continue;
    }
    for (const IfAddr& a : snapshot.interface_addresses) {
      const Address ip = Address::from_ip(if_addr_ip(a));
      if (ip.address_type() == b.address.address_type()) out.insert(SocketAddress{ip, b.port}.to_canonical());
    }
  }
  return out;
}

void add_logged(NetworkState& state, DialInfo dial_info, bool is_static, std::string_view protocol) {
  DialInfoDetail detail{DialInfoClass::Direct, std::move(dial_info)};
  auto added = is_static ? state.add_static_dial_info_detail(std::move(detail))
                         : state.add_interface_dial_info_detail(std::move(detail));
  if (!added)
    log::error("net", "Failed to add " + std::string(protocol) + (is_static ? " static" : " interface") +
                          " dial info detail: " + added.error());
}

std::vector<SocketAddress> bound_of(const BoundListenerAddresses& bound, ProtocolType protocol) {
  auto it = bound.find(protocol);
  return it == bound.end() ? std::vector<SocketAddress>{} : it->second;
}

// UDP and TCP: the public address, then the listeners.
Awaitable<Result<void, ErrorReport>> register_socket_protocol(NetworkState& state, ProtocolType protocol,
                                                              const std::optional<std::string>& public_address,
                                                              const std::vector<SocketAddress>& bound,
                                                              const HostAddressResolver& resolver) {
  const std::string name = protocol == ProtocolType::UDP ? "udp" : "tcp";
  auto make = [&](const SocketAddress& sa) {
    return protocol == ProtocolType::UDP ? DialInfo::udp(sa) : DialInfo::tcp(sa);
  };
  if (public_address) {
    const std::string context = "failed to resolve " + name + " address";
    auto split = split_host_port(*public_address);
    if (!split) co_return err(ErrorReport(split.error()).with_context(context));
    const uint16_t port = split->port.value_or(bound.empty() ? kDefaultListenPort : bound.front().port);
    auto resolved = co_await resolver(split->host, port);
    if (!resolved) co_return err(ErrorReport(resolved.error()).with_context(context));
    for (const SocketAddress& sa : *resolved) add_logged(state, make(sa), true, name);
  }
  for (const SocketAddress& sa : expand_bound(bound, *state.interface_address_state()))
    add_logged(state, make(sa), false, name);
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> register_ws(NetworkState& state, const LumerkConfigWS& ws,
                                                 const std::vector<SocketAddress>& bound,
                                                 const HostAddressResolver& resolver) {
  const std::set<SocketAddress> listeners = expand_bound(bound, *state.interface_address_state());
  if (ws.url) {
    auto split = split_url(*ws.url);
    if (!split) co_return err(ErrorReport(split.error().to_string()).with_context("couldn't split url"));
    // The scheme in any letter case; no port means 80, as in the dial info.
    if (lower(split->scheme) != "ws") co_return err(ErrorReport("WS URL must use 'ws://' scheme"));
    const auto* ip = std::get_if<asio::ip::address>(&split->host.value);
    const std::string host = ip ? ip->to_string() : std::get<std::string>(split->host.value);
    auto resolved = co_await resolver(host, split->port.value_or(80));
    if (!resolved) co_return err(ErrorReport(resolved.error()).with_context("failed to resolve ws url"));
    const std::set<SocketAddress> ordered(resolved->begin(), resolved->end());
    for (const SocketAddress& sa : ordered) {
      auto dial_info = DialInfo::try_ws(sa, *ws.url);
      if (!dial_info) co_return err(ErrorReport::from_api_error(dial_info.error()).with_context("try_ws failed"));
      add_logged(state, std::move(*dial_info), true, "ws");
    }
  }
  for (const SocketAddress& sa : listeners) {
    auto dial_info = DialInfo::try_ws(sa, "ws://" + sa.to_string() + "/" + ws.path);
    if (!dial_info) co_return err(ErrorReport::from_api_error(dial_info.error()).with_context("try_ws failed"));
    add_logged(state, std::move(*dial_info), false, "ws");
  }
  co_return Result<void, ErrorReport>{};
}

}  // namespace

Awaitable<Result<std::vector<SocketAddress>, std::string>> system_host_addresses(std::string host, uint16_t port) {
  if (auto ip = Address::parse(host)) co_return std::vector<SocketAddress>{SocketAddress{*ip, port}};
  std::string host_port = host + ":" + std::to_string(port);
  auto found = co_await run_blocking("resolve host", [host_port] { return resolve_host_port_blocking(host_port); });
  if (!found) co_return err("couldn't resolve " + host);
  co_return std::move(*found);
}

Awaitable<Result<void, ErrorReport>> register_all_dial_info(NetworkState& state, const LumerkConfig& config,
                                                            const BoundListenerAddresses& bound,
                                                            HostAddressResolver resolver) {
  const ProtocolTypeSet inbound = state.protocol_config().inbound;
  const auto& protocol = config.network.protocol;
  if (inbound.contains(ProtocolType::UDP)) {
    auto r = co_await register_socket_protocol(state, ProtocolType::UDP, protocol.udp.public_address,
                                               bound_of(bound, ProtocolType::UDP), resolver);
    if (!r) co_return r;
  }
  if (inbound.contains(ProtocolType::WS)) {
    auto r = co_await register_ws(state, protocol.ws, bound_of(bound, ProtocolType::WS), resolver);
    if (!r) co_return r;
  }
  if (inbound.contains(ProtocolType::TCP)) {
    auto r = co_await register_socket_protocol(state, ProtocolType::TCP, protocol.tcp.public_address,
                                               bound_of(bound, ProtocolType::TCP), resolver);
    if (!r) co_return r;
  }
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
