#include "lumerk_core/net_base/types/dial_info.h"

#include <boost/container_hash/hash.hpp>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "lumerk_tools/spawn.h"
#include "lumerk_tools/split_url.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk {

const SocketAddress& DialInfo::socket_address() const {
  return std::visit([](const auto& d) -> const SocketAddress& { return d.socket_address; }, v_);
}

const std::string* DialInfo::request() const {
  const auto* ws = std::get_if<DialInfoWS>(&v_);
  return ws ? &ws->request : nullptr;
}

DialInfo DialInfo::with_socket_address(const SocketAddress& sa) const {
  Variant v = v_;
  std::visit([&](auto& d) { d.socket_address = sa.to_canonical(); }, v);
  return DialInfo(std::move(v));
}

APIResult<DialInfo> DialInfo::try_ws(const SocketAddress& sa, std::string url) {
  // The request is written as JSON text and sent as a wire text, both UTF-8.
  if (auto bad = utf8_check(url))
    return err(
        LumerkAPIError::parse_error("WS url is not UTF-8: " + bad->to_string(),
                                    utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(url.data()), url.size()))));
  auto split = split_url(url);
  if (!split) return err(LumerkAPIError::parse_error("unable to split WS url: " + split.error().to_string(), url));
  // The scheme in any letter case ("WS://" is a ws URL too).
  const bool ws_scheme = split->scheme.size() == 2 &&
                         std::tolower(static_cast<unsigned char>(split->scheme[0])) == 'w' &&
                         std::tolower(static_cast<unsigned char>(split->scheme[1])) == 's';
  if (!ws_scheme || url.size() < 5 || url.compare(2, 3, "://") != 0)
    return err(LumerkAPIError::parse_error("incorrect scheme for WS dialinfo", url));
  if (split->port.value_or(80) != sa.port)
    return err(LumerkAPIError::parse_error("socket address port doesn't match url port", url));
  if (const auto* ip = std::get_if<boost::asio::ip::address>(&split->host.value)) {
    const Address host = Address::from_ip(*ip);
    if (host != sa.address)
      return err(LumerkAPIError::parse_error("request address does not match socket address: " + host.to_string(),
                                             sa.to_string()));
  }
  return DialInfo(DialInfoWS{sa.to_canonical(), url.substr(5)});
}

std::string DialInfo::to_string() const {
  switch (protocol_type()) {
    case ProtocolType::UDP: return "udp|" + socket_address().to_string();
    case ProtocolType::TCP: return "tcp|" + socket_address().to_string();
    case ProtocolType::WS: break;
  }
  const auto& ws = std::get<DialInfoWS>(v_);
  auto split = split_url("ws://" + ws.request);
  if (split) {
    if (const auto* ip = std::get_if<boost::asio::ip::address>(&split->host.value);
        ip && Address::from_ip(*ip) == ws.socket_address.address)
      return "ws|" + ws.request;
  }
  // A host name, another address, or a stored request that does not split.
  return "ws|" + ws.socket_address.address.to_string() + "|" + ws.request;
}

std::string DialInfo::to_url() const {
  switch (protocol_type()) {
    case ProtocolType::UDP: return "udp://" + socket_address().to_string();
    case ProtocolType::TCP: return "tcp://" + socket_address().to_string();
    case ProtocolType::WS: break;
  }
  return "ws://" + *request();
}

std::string DialInfo::debug_text() const {
  switch (protocol_type()) {
    case ProtocolType::UDP: return "UDP(DialInfoUDP { socket_address: " + socket_address().debug_text() + " })";
    case ProtocolType::TCP: return "TCP(DialInfoTCP { socket_address: " + socket_address().debug_text() + " })";
    case ProtocolType::WS: break;
  }
  return fmt::format("WS(DialInfoWS {{ socket_address: {}, request: {:?} }})", socket_address().debug_text(),
                     *request());
}

std::strong_ordering operator<=>(const DialInfo& a, const DialInfo& b) {
  const uint8_t ra = dial_info_sort_rank(a.protocol_type());
  const uint8_t rb = dial_info_sort_rank(b.protocol_type());
  if (ra != rb) return ra <=> rb;
  // One variant per protocol type: equal ranks are the same variant.
  if (auto c = a.socket_address() <=> b.socket_address(); c != 0) return c;
  if (a.is_ws()) return *a.request() <=> *b.request();
  return std::strong_ordering::equal;
}

std::size_t DialInfo::hash() const {
  std::size_t seed = socket_address().hash();
  boost::hash_combine(seed, static_cast<uint8_t>(protocol_type()));
  if (const auto* r = request()) boost::hash_combine(seed, *r);
  return seed;
}

std::string_view to_string(DialInfoClass c) {
  switch (c) {
    case DialInfoClass::Direct: return "Direct";
    case DialInfoClass::Mapped: return "Mapped";
    case DialInfoClass::FullConeNAT: return "FullConeNAT";
    case DialInfoClass::Blocked: return "Blocked";
    case DialInfoClass::AddressRestrictedNAT: return "AddressRestrictedNAT";
    case DialInfoClass::PortRestrictedNAT: return "PortRestrictedNAT";
  }
  return "Direct";
}

std::optional<DialInfoClass> dial_info_class_from_name(std::string_view name) {
  for (DialInfoClass c : kDialInfoClasses)
    if (to_string(c) == name) return c;
  return std::nullopt;
}

std::string DialInfoDetail::to_string() const {
  return std::string(lumerk::to_string(class_)) + ":" + dial_info.to_string();
}

std::string DialInfoDetail::debug_text() const {
  return "DialInfoDetail { class: " + std::string(lumerk::to_string(class_)) +
         ", dial_info: " + dial_info.debug_text() + " }";
}

std::strong_ordering operator<=>(const DialInfoDetail& a, const DialInfoDetail& b) {
  if (auto c = a.dial_info <=> b.dial_info; c != 0) return c;
  return a.class_ <=> b.class_;
}

std::strong_ordering dial_info_natural_order(const DialInfo& a, const DialInfo& b) {
  if (auto c = a.protocol_type() <=> b.protocol_type(); c != 0) return c;
  if (auto c = a.socket_address() <=> b.socket_address(); c != 0) return c;
  if (a.is_ws()) return *a.request() <=> *b.request();
  return std::strong_ordering::equal;
}

std::strong_ordering dial_info_detail_natural_order(const DialInfoDetail& a, const DialInfoDetail& b) {
  if (auto c = a.class_ <=> b.class_; c != 0) return c;
  return dial_info_natural_order(a.dial_info, b.dial_info);
}

std::size_t DialInfoDetail::hash() const {
  std::size_t seed = dial_info.hash();
  boost::hash_combine(seed, static_cast<uint8_t>(class_));
  return seed;
}

std::optional<std::vector<SocketAddress>> resolve_host_port_blocking(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);

  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof(sin));
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin.sin_addr, 4);
      out.push_back({Address::ipv4(b), ntohs(sin.sin_port)});
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof(sin6));
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      out.push_back({Address::ipv6(b), ntohs(sin6.sin6_port)});
    }
  }
  return out;
}

namespace {

struct UrlPlan {
  SplitUrl split;
  uint16_t port;
};

APIResult<UrlPlan> plan_url(std::string_view url) {
  auto split = split_url(url);
  if (!split) return err(LumerkAPIError::parse_error("unable to split url: " + split.error().to_string(), url));
  uint16_t port = 0;
  if (split->scheme == "ws") {
    port = split->port.value_or(80);
  } else if (split->scheme == "udp" || split->scheme == "tcp") {
    if (!split->port) return err(LumerkAPIError::parse_error("Missing port in udp url", url));
    port = *split->port;
  } else {
    return err(LumerkAPIError::parse_error("Invalid dial info url scheme", url));
  }
  return UrlPlan{std::move(*split), port};
}

APIResult<std::vector<DialInfo>> build_dial_infos(std::string_view url, const UrlPlan& plan,
                                                  const std::vector<SocketAddress>& addresses) {
  std::vector<DialInfo> out;
  out.reserve(addresses.size());
  for (const auto& found : addresses) {
    const SocketAddress sa = found.to_canonical();
    if (plan.split.scheme == "udp") {
      out.push_back(DialInfo::udp(sa));
    } else if (plan.split.scheme == "tcp") {
      out.push_back(DialInfo::tcp(sa));
    } else {
      auto ws = DialInfo::try_ws(sa, std::string(url));
      if (!ws) return err(std::move(ws.error()));
      out.push_back(std::move(*ws));
    }
  }
  return out;
}

const std::string* host_name_of(const UrlPlan& plan) { return std::get_if<std::string>(&plan.split.host.value); }

}  // namespace

APIResult<std::vector<DialInfo>> parse_dial_info_url(std::string_view url, const HostResolver& resolver) {
  auto plan = plan_url(url);
  if (!plan) return err(std::move(plan.error()));
  std::vector<SocketAddress> addresses;
  if (const auto* name = host_name_of(*plan)) {
    auto found = resolver(*name + ":" + std::to_string(plan->port));
    if (!found) return err(LumerkAPIError::parse_error("couldn't resolve hostname in url", url));
    addresses = std::move(*found);
  } else {
    addresses.push_back(
        SocketAddress{Address::from_ip(std::get<boost::asio::ip::address>(plan->split.host.value)), plan->port});
  }
  return build_dial_infos(url, *plan, addresses);
}

APIResult<std::vector<DialInfo>> parse_dial_info_url(std::string_view url) {
  return parse_dial_info_url(url, HostResolver(&resolve_host_port_blocking));
}

Awaitable<APIResult<std::vector<DialInfo>>> parse_dial_info_url_async(std::string url) {
  auto plan = plan_url(url);
  if (!plan) co_return err(std::move(plan.error()));
  std::vector<SocketAddress> addresses;
  if (const auto* name = host_name_of(*plan)) {
    std::string host_port = *name + ":" + std::to_string(plan->port);
    auto resolve = [host_port = std::move(host_port)] { return resolve_host_port_blocking(host_port); };
    auto found = co_await run_blocking("resolve dial info host", std::move(resolve));
    if (!found) co_return err(LumerkAPIError::parse_error("couldn't resolve hostname in url", url));
    addresses = std::move(*found);
  } else {
    addresses.push_back(
        SocketAddress{Address::from_ip(std::get<boost::asio::ip::address>(plan->split.host.value)), plan->port});
  }
  co_return build_dial_infos(url, *plan, addresses);
}

}  // namespace lumerk
