#include "lumerk_tools/igd/search.h"

#include "lumerk_tools/network_interfaces.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <array>
#include <exception>
#include <tuple>

#include "lumerk_tools/igd/http.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/race.h"

namespace lumerk::igd {

namespace {

constexpr std::string_view kLogTarget = "lumerk_tools::igd::search";
constexpr std::size_t kDatagramSize = 1500;
using Clock = std::chrono::steady_clock;

asio::ip::udp::endpoint endpoint_of(std::string_view address, uint16_t port) {
  return {asio::ip::make_address(address), port};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string search_request(const asio::ip::udp::endpoint& to) {
  std::string host;
  if (to.address().is_v6()) {
    host = fmt::format("[{}]:{}", to.address().to_v6().to_string(), to.port());
  } else {
    host = fmt::format("{}:{}", to.address().to_string(), to.port());
  }
  return fmt::format("M-SEARCH * HTTP/1.1\r\n"
                     "Host:{}\r\n"
                     "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                     "Man:\"ssdp:discover\"\r\n"
                     "MX:3\r\n"
                     "\r\n",
                     host);
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool same_host(const asio::ip::address& a, const asio::ip::address& b) {
  const auto x = unmapped(a), y = unmapped(b);
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  return x.to_v6().to_bytes() == y.to_v6().to_bytes();  // the zone is not part of the host
}

// An answer is only followed to its own sender, and only when that is a
// gateway-like address (or loopback, for a search sent to loopback).
Result<asio::ip::tcp::endpoint, IgdError> checked_gateway_address(const SsdpLocation& location,
                                                                  const asio::ip::udp::endpoint& sender,
                                                                  bool loopback_search) {
  const auto host = location.addr.address();
  if (!same_host(host, sender.address())) return err(IgdError::plain("location host is not the sender of the answer"));
  const bool loopback = unmapped(host).is_loopback();
  if (!(igd_is_local_network_address(host) || (loopback && loopback_search)))
    return err(IgdError::plain("location host is not a local network address"));
  asio::ip::tcp::endpoint out = location.addr;
  if (host.is_v6() && host.to_v6().is_link_local()) {
    // A link-local address is only reachable through the interface the answer came in on.
    auto v6 = host.to_v6();
    v6.scope_id(sender.address().to_v6().scope_id());
    out.address(v6);
  }
  return out;
}

Awaitable<Result<std::string, IgdError>> fetch(asio::ip::tcp::endpoint address, std::string path,
                                               std::chrono::milliseconds bound) {
  HttpRequest req;
  req.server = address;
  req.target = std::move(path);
  req.timeout = bound;
  auto res = co_await http_exchange(std::move(req));
  if (!res) co_return err(IgdError::plain("http error: " + res.error()));
  if (res->status < 200 || res->status > 299)
    co_return err(IgdError::plain(fmt::format("http error: http status {}", res->status)));
  co_return std::move(res->body);
}

// Steps 9 and 10 of a search: the two descriptions behind one answer.
Awaitable<Result<IgdGateway, IgdError>> describe(asio::ip::tcp::endpoint address, std::string root_path,
                                                 std::optional<Clock::time_point> deadline) {
  auto bound = [&] {
    if (!deadline) return kHttpRequestTimeout;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), kHttpRequestTimeout);
  };

  auto description = co_await fetch(address, root_path, bound());
  if (!description) co_return err(std::move(description.error()));
  if (!is_valid_utf8(*description)) co_return err(IgdError::parse_error("description not utf-8"));
  auto root = xml_read_element(*description);
  if (!root) co_return err(std::move(root.error()));
  auto service = igd_find_connection_service(*root);
  if (!service) co_return err(IgdError::parse_error("no connection service in device description"));

  auto scpd = co_await fetch(address, service->scpd_url, bound());
  if (!scpd) co_return err(std::move(scpd.error()));
  if (!is_valid_utf8(*scpd)) co_return err(IgdError::parse_error("scpd not utf-8"));
  auto scpd_root = xml_read_element(*scpd);
  if (!scpd_root) co_return err(std::move(scpd_root.error()));
  auto actions = igd_parse_action_list(scpd_root->children);
  if (!actions) co_return err(std::move(actions.error()));

  co_return IgdGateway{address,
                       std::move(root_path),
                       std::move(service->control_url),
                       std::move(service->scpd_url),
                       std::move(*actions),
                       std::move(service->service_type)};
}

using Received = std::tuple<error_code, std::size_t>;

Awaitable<Received> receive_one(asio::ip::udp::socket& socket, std::array<char, kDatagramSize>& buffer,
                                asio::ip::udp::endpoint& sender) {
  co_return co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
}

Awaitable<Result<IgdGateway, IgdError>> search(IgdSearchOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  error_code ec;
  socket.open(options.bind_addr.protocol(), ec);
  if (!ec) socket.bind(options.bind_addr, ec);
  if (ec) co_return err(IgdError::plain(ec.message()));
  if (options.timeout && options.timeout->count() <= 0)
    co_return err(IgdError::plain("cannot set a zero duration timeout"));

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  const std::string request = search_request(options.broadcast_address);
  co_await socket.async_send_to(asio::buffer(request), options.broadcast_address,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(IgdError::plain("ssdp send failed: " + ec.message()));

  const bool loopback_search = unmapped(options.broadcast_address.address()).is_loopback();
  asio::steady_timer timer(ex);
  std::array<char, kDatagramSize> buffer;
  for (;;) {
    buffer.fill(0);
    asio::ip::udp::endpoint sender;
    error_code rec;
    std::size_t n = 0;
    if (deadline) {
      if (Clock::now() >= *deadline)
        rec = asio::error::timed_out;
      else {
        timer.expires_at(*deadline);
        auto r = co_await race_first(receive_one(socket, buffer, sender), timer.async_wait(asio::deferred));
        if (!r || std::get<0>(*r) == asio::error::operation_aborted)
          rec = asio::error::timed_out;
        else
          std::tie(rec, n) = *r;
      }
    } else {
      std::tie(rec, n) = co_await receive_one(socket, buffer, sender);
    }
    if (rec) co_return err(IgdError::plain("no gateway found: " + rec.message()));

    const std::string_view answer(buffer.data(), n);
    if (!is_valid_utf8(answer)) continue;

    auto location = igd_parse_ssdp_location(answer);
    Result<asio::ip::tcp::endpoint, IgdError> address =
        location ? checked_gateway_address(*location, sender, loopback_search) : err(location.error());
    if (!address) {
      log::debug(kLogTarget, "ssdp response skipped: " + address.error().message);
      continue;
    }
    auto gateway = co_await describe(*address, location->path, deadline);
    if (!gateway) {
      log::debug(kLogTarget, "gateway description skipped: " + gateway.error().message);
      continue;
    }
    co_return std::move(*gateway);
  }
}

}  // namespace

IgdSearchOptions ssdp_multicast_address(uint64_t timeout_ms) {
  return {endpoint_of("0.0.0.0", 0), endpoint_of("239.255.255.250", 1900), std::chrono::milliseconds(timeout_ms)};
}

IgdSearchOptions igd_search_options(Ipv6MulticastScope scope, uint64_t timeout_ms) {
  std::string_view group = "ff02::c";
  switch (scope) {
    case Ipv6MulticastScope::LinkLocal: group = "ff02::c"; break;
    case Ipv6MulticastScope::RealmLocal: group = "ff03::c"; break;
    case Ipv6MulticastScope::AdminLocal: group = "ff04::c"; break;
    case Ipv6MulticastScope::SiteLocal: group = "ff05::c"; break;
  }
  return {endpoint_of("::", 0), endpoint_of(group, 1900), std::chrono::milliseconds(timeout_ms)};
}

Result<IgdGateway, IgdError> igd_search_gateway(const IgdSearchOptions& options) {
  return run_on_own_context(search(options));
}

Result<std::string, IgdError> igd_http_get(const asio::ip::tcp::endpoint& address, std::string_view path) {
  HttpRequest req;
  req.server = address;
  req.target = std::string(path);
  auto res = http_exchange_blocking(std::move(req));
  if (!res) return err(IgdError::plain("http error: " + res.error()));
  if (res->status < 200 || res->status > 299)
    return err(IgdError::plain(fmt::format("http error: http status {}", res->status)));
  return std::move(res->body);
}

std::optional<IgdConnectionService> igd_find_connection_service(const XmlElement& element) {
  const XmlElement* current = &element;
  for (;;) {
    if (current->children.empty()) return std::nullopt;
    if (const XmlElement* services = current->child("serviceList")) {
      for (const auto& service : services->children) {
        if (service.name != "service") continue;
        const XmlElement* type = service.child("serviceType");
        if (type == nullptr) continue;
        const auto t = igd_trim(type->text);
        if (t != kWanIpConnection1 && t != kWanIpConnection2 && t != kWanPppConnection1) continue;
        auto scpd = xml_child_text(service, "SCPDURL");
        auto control = xml_child_text(service, "controlURL");
        if (!scpd || !control) return std::nullopt;
        return IgdConnectionService{std::move(*scpd), std::move(*control), std::string(t)};
      }
    }
    if (const XmlElement* devices = current->child("deviceList")) {
      for (const auto& device : devices->children) {
        if (device.name != "device") continue;
        if (auto found = igd_find_connection_service(device)) return found;
      }
    }
    current = current->child("device");
    if (current == nullptr) return std::nullopt;
  }
}

Result<IgdActionTable, IgdError> igd_parse_action_list(const std::vector<XmlElement>& elements) {
  const XmlElement* list = nullptr;
  for (const auto& e : elements) {
    if (e.name == "actionList") {
      list = &e;
      break;
    }
  }
  if (list == nullptr) return err(IgdError::parse_error("no actionList in scpd"));

  IgdActionTable table;
  for (const auto& action : list->children) {
    if (action.name != "action") continue;
    const XmlElement* name = action.child("name");
    if (name == nullptr) continue;
    std::vector<std::string> inputs;
    if (const XmlElement* args = action.child("argumentList")) {
      for (const auto& arg : args->children) {
        if (arg.name != "argument") continue;
        const XmlElement* direction = arg.child("direction");
        const XmlElement* arg_name = arg.child("name");
        if (direction == nullptr || arg_name == nullptr || igd_trim(direction->text) != "in") continue;
        inputs.emplace_back(igd_trim(arg_name->text));
      }
    }
    table.insert_or_assign(std::string(igd_trim(name->text)), std::move(inputs));
  }
  return table;
}

std::optional<uint16_t> igd_parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Result<SsdpLocation, IgdError> igd_parse_ssdp_location(std::string_view answer) {
  std::optional<std::string_view> value;
  for (std::size_t start = 0; start <= answer.size() && !value;) {
    auto nl = answer.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::string_view line = answer.substr(start, last ? std::string_view::npos : nl - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      if (ascii_iequals(igd_trim(line.substr(0, colon)), "location")) value = igd_trim(line.substr(colon + 1));
    }
    if (last) break;
    start = nl + 1;
  }
  if (!value) return err(IgdError::parse_error("no location header"));

  std::string_view url = *value;
  if (!url.starts_with("http://")) return err(IgdError::parse_error("not an http url"));
  url.remove_prefix(7);
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return err(IgdError::parse_error("unterminated ipv6 literal"));
    host = authority.substr(1, close - 1);
    host = host.substr(0, host.find('%'));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  uint16_t port = 80;
  if (port_text) {
    auto p = igd_parse_u16(*port_text);
    if (!p) return err(IgdError::parse_error("invalid port"));
    port = *p;
  }
  // Only a bare literal is a host here: names are never resolved and a zone
  // index outside brackets is not accepted either.
  error_code ec;
  asio::ip::address address;
  if (!host.empty() && host.find('%') == std::string_view::npos) address = asio::ip::make_address(host, ec);
  if (host.empty() || host.find('%') != std::string_view::npos || ec)
    return err(IgdError::parse_error("host is not an ip literal"));
  return SsdpLocation{{address, port}, std::string(path)};
}

bool igd_is_local_network_address(const asio::ip::address& address) {
  const auto a = unmapped(address);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return ipv4_is_private(a.to_v4()) || (b[0] == 169 && b[1] == 254);
  }
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC || a.to_v6().is_link_local();
}

}  // namespace lumerk::igd
