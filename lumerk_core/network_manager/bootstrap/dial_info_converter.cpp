#include "lumerk_core/network_manager/bootstrap/dial_info_converter.h"

#include <charconv>
#include <utility>

#include "lumerk_tools/split_url.h"

namespace lumerk {

namespace {

// "name:port" resolved at the configured nameserver, with the port.
HostResolver nameserver_host_resolver(ResolverConfig config) {
  return [config = std::move(config)](std::string_view host_port) -> std::optional<std::vector<SocketAddress>> {
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view digits = host_port.substr(colon + 1);
    uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    auto found = query_host_addresses(host_port.substr(0, colon), config);
    if (!found) return std::nullopt;
    std::vector<SocketAddress> out;
    out.reserve(found->size());
    for (const auto& a : *found) out.push_back(SocketAddress{Address::from_ip(a), port});
    return out;
  };
}

HostResolver host_resolver_for(const ResolverConfig& config) {
  if (config.nameserver) return nameserver_host_resolver(config);
  return HostResolver(&resolve_host_port_blocking);
}

// The URL of a WS dial info's request, with a host name in place of an IP
// host where reverse DNS finds one.
Awaitable<APIResult<SplitUrl>> ws_url_with_host_name(std::string request, ResolverConfig resolver) {
  auto split = split_url("ws://" + request);
  if (!split)
    co_return err(LumerkAPIError::parse_error("unable to split WS url: " + split.error().to_string(), request));
  if (const auto* ip = std::get_if<asio::ip::address>(&split->host.value)) {
    auto lookup = lookup_ptr_record(*ip, std::move(resolver));
    auto name = co_await std::move(lookup);
    if (name) split->host.value = std::move(*name);
  }
  co_return std::move(*split);
}

Awaitable<APIResult<ShortDialInfo>> to_short(DialInfo dial_info, ResolverConfig resolver) {
  if (!dial_info.is_ws()) {
    auto lookup = reverse_dns_lookup(dial_info.address(), std::move(resolver));
    auto name = co_await std::move(lookup);
    co_return ShortDialInfo{(dial_info.is_udp() ? "U" : "T") + std::to_string(dial_info.port()),
                            name ? std::move(*name) : dial_info.address().to_string()};
  }
  auto split = ws_url_with_host_name(*dial_info.request(), std::move(resolver));
  auto url = co_await std::move(split);
  if (!url) co_return err(std::move(url.error()));
  std::string short_form = "W" + std::to_string(url->port.value_or(80));
  if (url->path) short_form += "/" + url->path->to_string();
  co_return ShortDialInfo{std::move(short_form), url->host.to_string()};
}

Awaitable<APIResult<std::string>> to_url(DialInfo dial_info, ResolverConfig resolver) {
  if (!dial_info.is_ws()) {
    auto lookup = reverse_dns_lookup(dial_info.address(), std::move(resolver));
    auto name = co_await std::move(lookup);
    const std::string scheme = dial_info.is_udp() ? "udp://" : "tcp://";
    if (name) co_return scheme + *name + ":" + std::to_string(dial_info.port());
    co_return scheme + dial_info.socket_address().to_string();
  }
  auto split = ws_url_with_host_name(*dial_info.request(), std::move(resolver));
  auto url = co_await std::move(split);
  if (!url) co_return err(std::move(url.error()));
  co_return url->to_string();
}

}  // namespace

APIResult<std::string> short_dial_info_url(std::string_view short_form, std::string_view host) {
  if (short_form.size() <= 1) return err(LumerkAPIError::parse_error("invalid short url length", short_form));
  std::string_view scheme;
  switch (short_form.front()) {
    case 'U': scheme = "udp://"; break;
    case 'T': scheme = "tcp://"; break;
    case 'W': scheme = "ws://"; break;
    default: return err(LumerkAPIError::parse_error("invalid short url type", short_form));
  }
  std::string url(scheme);
  url.append(host).append(":").append(short_form.substr(1));
  return url;
}

Awaitable<Result<std::string, NameResolverError>> reverse_dns_lookup(Address address, ResolverConfig resolver) {
  auto lookup = lookup_ptr_record(address.to_ip(), std::move(resolver));
  co_return co_await std::move(lookup);
}

StandardDialInfoConverter::StandardDialInfoConverter(ResolverConfig resolver)
    : resolver_(std::move(resolver)), host_resolver_(host_resolver_for(resolver_)) {}

StandardDialInfoConverter::StandardDialInfoConverter(ResolverConfig resolver, HostResolver host_resolver)
    : resolver_(std::move(resolver)), host_resolver_(std::move(host_resolver)) {}

APIResult<std::vector<DialInfo>> StandardDialInfoConverter::dial_infos_from_short(std::string_view short_form,
                                                                                  std::string_view host) const {
  auto url = short_dial_info_url(short_form, host);
  if (!url) return err(std::move(url.error()));
  return parse_dial_info_url(*url);
}

APIResult<std::vector<DialInfo>> StandardDialInfoConverter::parse_dial_info_url(std::string_view url) const {
  return lumerk::parse_dial_info_url(url, host_resolver_);
}

Awaitable<APIResult<ShortDialInfo>> StandardDialInfoConverter::dial_info_to_short(DialInfo dial_info) const {
  return to_short(std::move(dial_info), resolver_);
}

Awaitable<APIResult<std::string>> StandardDialInfoConverter::dial_info_to_url(DialInfo dial_info) const {
  return to_url(std::move(dial_info), resolver_);
}

}  // namespace lumerk
