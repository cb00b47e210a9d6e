// The gateway client against a real miniupnpd (lumerk_tools/testing/
// miniupnpd_lab.h): discovery and the requests run on a thread moved into the
// client namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lumerk_tools/igd/igd.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/miniupnpd_lab.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::igd::miniupnpd_test {
namespace {

namespace fs = std::filesystem;
using namespace lumerk::testing::miniupnpd_lab;

class LinkLocalResponder {
 public:
  LinkLocalResponder(const std::string& netns, const std::string& ifname, uint16_t http_port)
      : thread_([this, netns, ifname, http_port] { run(netns, ifname, http_port); }) {}
  ~LinkLocalResponder() {
    ctx_.stop();
    thread_.join();
  }
  // The responder's address, or nothing when it could not start.
  std::optional<asio::ip::udp::endpoint> endpoint() { return ready_.get_future().get(); }

 private:
  void run(const std::string& netns, const std::string& ifname, uint16_t http_port) {
    std::optional<asio::ip::udp::endpoint> where;
    asio::ip::udp::socket socket(ctx_);
    if (enter_namespace(netns)) {
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
          if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || ifname != i->ifa_name) continue;
          const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          if (!IN6_IS_ADDR_LINKLOCAL(&sa->sin6_addr)) continue;
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &sa->sin6_addr, 16);
          where = asio::ip::udp::endpoint(asio::ip::address_v6(bytes, sa->sin6_scope_id), 0);
        }
        freeifaddrs(list);
      }
    }
    error_code ec;
    if (where) socket.open(asio::ip::udp::v6(), ec);
    if (where && !ec) socket.bind(*where, ec);
    if (where && !ec) where = socket.local_endpoint(ec);
    if (ec) where.reset();
    ready_.set_value(where);
    if (!where) return;
    auto bare = where->address().to_v6();
    bare.scope_id(0);
    answer_ = fmt::format("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                          "LOCATION: http://[{}]:{}/rootDesc.xml\r\n\r\n",
                          bare.to_string(), http_port);
    asio::co_spawn(ctx_, serve(socket, answer_), asio::detached);
    ctx_.run();
  }

  static Awaitable<void> serve(asio::ip::udp::socket& socket, const std::string& answer) {
    std::array<char, 1500> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context ctx_;
  std::promise<std::optional<asio::ip::udp::endpoint>> ready_;
  std::string answer_;
  std::thread thread_;
};

struct ClientOutcome {
  std::string failure;  // the first step that went wrong
  IgdGateway gateway;
  std::string entry_client, entry_port, entry_enabled, entry_description;
  std::string rules_after_add, rules_after_remove;
  std::string external_ip;
  uint16_t any_port = 0;
  std::optional<uint16_t> code_after_remove;
  std::string ipv6_search;        // how the IPv6 search ended
  std::string link_local_search;  // the gateway found over link-local, or why not
  std::string link_local_external_ip;
};

// The client's half, on a thread that has entered the client namespace.
void client_half(const std::string& netns, const MiniupnpdLab& lab, ClientOutcome& out) {
  if (!enter_namespace(netns)) {
    out.failure = "cannot enter the client namespace";
    return;
  }

  // The daemon answers once it has joined the SSDP group.
  Result<IgdGateway, IgdError> gw = err(IgdError::plain("no search made"));
  for (int attempt = 0; attempt < 10 && lab.daemon_running(); ++attempt) {
    gw = igd_search_gateway(ssdp_multicast_address(1000));
    if (gw) break;
  }
  if (!gw) {
    out.failure = "search: " + gw.error().message;
    return;
  }
  out.gateway = *gw;

  const asio::ip::tcp::endpoint local(asio::ip::make_address(kClientLan), 5150);
  if (auto r = igd_add_port(*gw, PortMappingProtocol::TCP, 40123, local, 3600, "lumerk <test> & co"); !r) {
    out.failure = "add: " + r.error().message;
    return;
  }
  auto entry = get_entry(*gw, PortMappingProtocol::TCP, 40123);
  if (!entry) {
    out.failure = "read back: " + entry.error().message;
    return;
  }
  out.entry_client = xml_child_text(*entry, "NewInternalClient").value_or("");
  out.entry_port = xml_child_text(*entry, "NewInternalPort").value_or("");
  out.entry_enabled = xml_child_text(*entry, "NewEnabled").value_or("");
  out.entry_description = xml_child_text(*entry, "NewPortMappingDescription").value_or("");

  out.rules_after_add = lab.router_rules();

  auto ip = igd_get_external_ip(*gw);
  if (!ip) {
    out.failure = "external ip: " + ip.error().message;
    return;
  }
  out.external_ip = ip->to_string();

  auto any = igd_add_any_port(*gw, PortMappingProtocol::UDP, local, 600, "lumerk any");
  if (!any) {
    out.failure = "add any: " + any.error().message;
    return;
  }
  out.any_port = *any;

  if (auto r = igd_remove_port(*gw, PortMappingProtocol::TCP, 40123); !r) {
    out.failure = "remove: " + r.error().message;
    return;
  }
  if (auto r = igd_remove_port(*gw, PortMappingProtocol::UDP, *any); !r) {
    out.failure = "remove any: " + r.error().message;
    return;
  }
  out.rules_after_remove = lab.router_rules();
  auto gone = get_entry(*gw, PortMappingProtocol::TCP, 40123);
  if (gone) {
    out.failure = "mapping still there after remove";
    return;
  }
  out.code_after_remove = gone.error().upnp_error_code;

  // Over IPv6 the daemon answers from its link-local address while its
  // location names its unique-local one: such an answer is not followed.
  auto v6 = igd_search_gateway(igd_search_options(Ipv6MulticastScope::LinkLocal, 1500));
  out.ipv6_search = v6 ? "found " + v6->addr.address().to_string() : v6.error().message;

  // An answer from a link-local address that names itself: the gateway is
  // reached through the interface the answer came in on.
  LinkLocalResponder responder(lab.router_namespace(), lab.router_lan(), gw->addr.port());
  const auto responder_at = responder.endpoint();
  if (!responder_at) {
    out.link_local_search = "no link-local responder";
    return;
  }
  auto to = responder_at->address().to_v6();
  to.scope_id(if_nametoindex(lab.client_lan().c_str()));
  IgdSearchOptions o = igd_search_options(Ipv6MulticastScope::LinkLocal, 3000);
  o.broadcast_address = asio::ip::udp::endpoint(to, responder_at->port());
  auto ll = igd_search_gateway(o);
  if (!ll) {
    out.link_local_search = ll.error().message;
    return;
  }
  out.link_local_search = fmt::format("{} scope {}", ll->addr.address().to_v6().to_string(),
                                      ll->addr.address().to_v6().scope_id() == to.scope_id() ? "kept" : "lost");
  auto ll_ip = igd_get_external_ip(*ll);
  out.link_local_external_ip = ll_ip ? ll_ip->to_string() : ll_ip.error().message;
}

TEST(Miniupnpd, DiscoverMapReadBackAndRemove) {
  if (geteuid() != 0) LUMERK_MISSING_PREREQUISITE() << "network namespaces need root; this test runs as root in CI";
  ASSERT_TRUE(fs::exists("/usr/sbin/miniupnpd")) << "miniupnpd is missing: run scripts/install-deps";

  lumerk::testing::TempDir dir;
  MiniupnpdLab lab(dir.path());
  if (auto why = lab.make_namespaces())
    LUMERK_MISSING_PREREQUISITE() << "network namespaces are refused here: " << *why;
  auto failed = lab.wire_and_start();
  ASSERT_FALSE(failed) << *failed;

  log::ScopedCapture capture;
  ClientOutcome out;
  std::thread client(client_half, lab.client_namespace(), std::cref(lab), std::ref(out));
  client.join();

  ASSERT_TRUE(out.failure.empty()) << out.failure << "\nminiupnpd log:\n" << read_file(lab.daemon_log());
  EXPECT_EQ(out.gateway.addr.address(), asio::ip::make_address(kRouterLan));
  EXPECT_EQ(out.gateway.service_type, kWanIpConnection2);
  EXPECT_EQ(out.gateway.control_schema.count("AddAnyPortMapping"), 1u);
  EXPECT_EQ(out.entry_client, kClientLan);
  EXPECT_EQ(out.entry_port, "5150");
  EXPECT_EQ(out.entry_enabled, "1");
  EXPECT_EQ(out.entry_description, "lumerk <test> & co");
  // The daemon really forwards the port, and stops doing so after the remove.
  EXPECT_NE(out.rules_after_add.find("dport 40123"), std::string::npos) << out.rules_after_add;
  EXPECT_NE(out.rules_after_add.find(kClientLan), std::string::npos) << out.rules_after_add;
  EXPECT_EQ(out.rules_after_remove.find("dport 40123"), std::string::npos) << out.rules_after_remove;
  EXPECT_EQ(out.external_ip, kWanAddress);
  EXPECT_GE(out.any_port, 1024);
  EXPECT_EQ(out.code_after_remove, 714);  // NoSuchEntryInArray

  EXPECT_TRUE(out.ipv6_search.starts_with("no gateway found: ")) << out.ipv6_search;
  std::vector<std::string> skipped;
  for (const auto& r : capture->matching(log::Level::Debug, "lumerk_tools::igd::search")) skipped.push_back(r.message);
  EXPECT_THAT(skipped, ::testing::Contains("ssdp response skipped: location host is not the sender of the answer"));

  EXPECT_TRUE(out.link_local_search.starts_with("fe80::")) << out.link_local_search;
  EXPECT_TRUE(out.link_local_search.ends_with("scope kept")) << out.link_local_search;
  EXPECT_EQ(out.link_local_external_ip, kWanAddress);
}

}  // namespace
}  // namespace lumerk::igd::miniupnpd_test
