// The port-mapping client on arbitrary SOAP replies from a scripted gateway
// on loopback: the first input byte picks the request (0 the external
// address, 1 any port with AddAnyPortMapping, 2 any port through
// AddPortMapping attempts, 3 one port, 4 a removal), the rest is the
// replies' bodies, separated by NUL bytes, served in order (the last one
// again for every further request). No reply may crash the client, and a
// port found by attempts is never 0.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/igd/igd.h"
#include "lumerk_tools/igd/tests/fake_gateway.h"

using namespace lumerk;
using namespace lumerk::igd;

namespace {

struct World {
  std::mutex mutex;
  std::vector<std::string> replies;  // under mutex
  std::size_t next = 0;              // under mutex
  std::unique_ptr<igd::testing::FakeHttpServer> server;

  World() {
    server = std::make_unique<igd::testing::FakeHttpServer>([this](const igd::testing::RecordedRequest&) {
      std::lock_guard lock(mutex);
      igd::testing::ScriptedReply reply;
      if (!replies.empty()) reply.body = replies[std::min(next++, replies.size() - 1)];
      return reply;
    });
  }

  IgdGateway gateway(bool any_port) const {
    const std::vector<std::string> add = {"NewRemoteHost",      "NewExternalPort",           "NewProtocol",
                                          "NewInternalPort",    "NewInternalClient",         "NewEnabled",
                                          "NewPortMappingDescription", "NewLeaseDuration"};
    IgdGateway g;
    g.addr = asio::ip::tcp::endpoint(server->endpoint().address(), server->endpoint().port());
    g.control_url = "/ctl/IPConn";
    g.control_schema["AddPortMapping"] = add;
    g.control_schema["DeletePortMapping"] = {"NewRemoteHost", "NewExternalPort", "NewProtocol"};
    if (any_port) g.control_schema["AddAnyPortMapping"] = add;
    return g;
  }
};

World& world() {
  // Never destroyed: the fuzzer ends the process without unwinding it.
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  {
    std::lock_guard lock(w.mutex);
    w.replies.clear();
    w.next = 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (w.replies.size() < 8) {
      const auto end = rest.find('\0');
      w.replies.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  }
  const asio::ip::tcp::endpoint local(asio::ip::make_address("192.168.1.2"), 5150);
  switch (data[0] % 5) {
    case 0: (void)igd_get_external_ip(w.gateway(false)); break;
    case 1:
    case 2: {
      auto port = igd_add_any_port(w.gateway(data[0] % 5 == 1), PortMappingProtocol::UDP, local, 3600, "fuzz");
      if (port && *port == 0 && data[0] % 5 == 2) std::abort();
      break;
    }
    case 3: (void)igd_add_port(w.gateway(false), PortMappingProtocol::TCP, 40000, local, 3600, "fuzz"); break;
    default: (void)igd_remove_port(w.gateway(false), PortMappingProtocol::TCP, 40000); break;
  }
  return 0;
}
