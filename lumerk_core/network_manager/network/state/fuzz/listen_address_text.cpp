// Listen-address texts of the protocol settings on arbitrary text: the
// machine's own reader where it needs no name lookup (empty, ":port", a
// bare port, IP literals), and the reading into listen addresses, with a
// resolver that answers every other text with two fixed addresses at the
// port it names. What is accepted has at least one address; a port search
// starts at the default port.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/network/state/protocol_config.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/text_checks.h"

using namespace lumerk;

namespace {

// Texts the machine's reader takes without a name lookup.
bool needs_no_lookup(const std::string& text) {
  if (text.empty() || text.front() == ':') return true;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return true;
  if (SocketAddress::parse(text)) return true;
  boost::system::error_code ec;
  (void)asio::ip::make_address(text, ec);
  return !ec;
}

Awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::string>> fixed_resolver(std::string text) {
  const auto colon = text.rfind(':');
  uint16_t port = 0;
  if (colon != std::string::npos) {
    auto parsed = parse_u16(std::string_view(text).substr(colon + 1));
    if (!parsed) co_return err(std::string("no port"));
    port = *parsed;
  }
  co_return std::vector<asio::ip::udp::endpoint>{{asio::ip::make_address("192.0.2.7"), port},
                                                 {asio::ip::make_address("2001:db8::7"), port}};
}

void check(const Result<ListenAddresses, std::string>& r) {
  if (!r) {
    if (r.error().empty()) std::abort();
    return;
  }
  if (r->addresses.empty()) std::abort();
  if (r->search && r->port != kDefaultListenPort) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Runtime* rt = new Runtime(1, 1);
  static const LumerkConfig* config = new LumerkConfig();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (needs_no_lookup(text)) {
    auto own = rt->block_on(parse_listen_address(text));
    if (own && own->empty()) std::abort();
  }
  check(rt->block_on(parse_listen_ip_addresses(text, &fixed_resolver, true)));
  check(rt->block_on(parse_listen_ip_addresses(text, &fixed_resolver, false)));
  check(rt->block_on(listen_ip_addresses(*config, text, &fixed_resolver, true)));
  return 0;
}
