// The port-mapping client on arbitrary SOAP replies from a scripted gateway:
// the first input byte picks the request (bits 0-6 modulo 5: 0 the external
// address, 1 any port with AddAnyPortMapping, 2 any port through
// AddPortMapping attempts, 3 one port, 4 a removal), the rest is the
// replies' bodies, separated by NUL bytes, served in order. After the last
// one the gateway maps the port, or, with bit 7 of the first byte, answers
// the last one again for every further request (all twenty attempts). No
// reply may crash the client, and a port found by attempts is never 0.
// The client's first request of an input is a SOAP envelope that reads back.
//
// The gateway answers in memory, through the gateway's exchange, so that an
// input of twenty attempts costs twenty replies read, not twenty loopback
// connections; the HTTP layer under it has its own target
// (igd_http_response) and the loopback tests. Nothing outlives an input,
// so libFuzzer's leak check after each input stays on.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/igd/igd.h"

using namespace lumerk;
using namespace lumerk::igd;

namespace {

constexpr std::string_view kMapped =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>";

// The replies of one input, served in order.
struct Script {
  std::vector<std::string_view> replies;
  bool repeat_last = false;
  std::size_t next = 0;

  std::string_view reply() {
    const std::size_t at = next++;
    if (at < replies.size()) return replies[at];
    return repeat_last ? replies.back() : kMapped;
  }
};

IgdGateway gateway_for(Script& script, bool any_port) {
  const std::vector<std::string> add = {
      "NewRemoteHost", "NewExternalPort",           "NewProtocol",     "NewInternalPort", "NewInternalClient",
      "NewEnabled",    "NewPortMappingDescription", "NewLeaseDuration"};
  IgdGateway g;
  g.addr = asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.1"), 5000);
  g.control_url = "/ctl/IPConn";
  g.control_schema["AddPortMapping"] = add;
  g.control_schema["DeletePortMapping"] = {"NewRemoteHost", "NewExternalPort", "NewProtocol"};
  if (any_port) g.control_schema["AddAnyPortMapping"] = add;
  g.exchange = [&script, at = g.addr](HttpRequest request) -> Result<HttpResponse, std::string> {
    if (request.server != at || request.target != "/ctl/IPConn" || request.body.empty()) std::abort();
    // The first request's envelope reads back (the rest differ in a port).
    if (script.next == 0 && !xml_read_element(request.body)) std::abort();
    return HttpResponse{200, std::string(script.reply())};
  };
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Script script;
  script.repeat_last = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (script.replies.size() < 8) {
    const auto end = rest.find('\0');
    script.replies.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  const asio::ip::tcp::endpoint local(asio::ip::make_address("192.168.1.2"), 5150);
  const unsigned request = (data[0] & 0x7f) % 5;
  const IgdGateway gateway = gateway_for(script, request == 1);
  switch (request) {
    case 0: (void)igd_get_external_ip(gateway); break;
    case 1:
    case 2: {
      auto port = igd_add_any_port(gateway, PortMappingProtocol::UDP, local, 3600, "fuzz");
      if (port && *port == 0 && request == 2) std::abort();
      break;
    }
    case 3: (void)igd_add_port(gateway, PortMappingProtocol::TCP, 40000, local, 3600, "fuzz"); break;
    default: (void)igd_remove_port(gateway, PortMappingProtocol::TCP, 40000); break;
  }
  return 0;
}
