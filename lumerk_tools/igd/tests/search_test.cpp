#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "lumerk_tools/igd/http.h"
#include "lumerk_tools/igd/search.h"
#include "lumerk_tools/igd/tests/fake_gateway.h"
#include "lumerk_tools/log.h"

namespace lumerk::igd::search_test {
namespace {

using testing::FakeHttpServer;
using testing::FakeSsdpResponder;
using testing::RecordedRequest;
using testing::ScriptedReply;

XmlElement read(std::string_view doc) {
  auto r = xml_read_element(doc);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : XmlElement{};
}

std::string service(std::string_view type, std::string_view scpd, std::string_view control) {
  std::string s = "<service><serviceType>" + std::string(type) + "</serviceType>";
  if (!scpd.empty()) s += "<SCPDURL>" + std::string(scpd) + "</SCPDURL>";
  if (!control.empty()) s += "<controlURL>" + std::string(control) + "</controlURL>";
  return s + "</service>";
}

// The usual shape: gateway device > WAN device > WAN connection device.
std::string root_description(std::string_view connection_services) {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "</specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<serviceList>" +
         service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/L3F.xml", "/ctl/L3F") +
         "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<serviceList>" +
         service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/WANCfg.xml", "/ctl/CmnIfCfg") +
         "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
         "</deviceType><serviceList>" +
         std::string(connection_services) +
         "</serviceList></device></deviceList></device></deviceList></device></root>";
}

constexpr std::string_view kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major></specVersion>
<actionList>
 <action><name>AddPortMapping</name><argumentList>
  <argument><name>NewRemoteHost</name><direction>in</direction></argument>
  <argument><name> NewExternalPort </name><direction> in </direction></argument>
  <argument><name>NewProtocol</name><direction>in</direction></argument>
  <argument><name>NewReservedPort</name><direction>out</direction></argument>
  <argument><name>NewShouty</name><direction>IN</direction></argument>
  <argument><name>NewNoDirection</name></argument>
  <argument><direction>in</direction></argument>
 </argumentList></action>
 <action><name>GetExternalIPAddress</name></action>
 <action><argumentList/></action>
 <action/>
 <action><name>DeletePortMapping</name><argumentList><argument><name>Old</name><direction>in</direction></argument></argumentList></action>
 <action><name>DeletePortMapping</name><argumentList><argument><name>NewProtocol</name><direction>in</direction></argument></argumentList></action>
 <notAnAction><name>Ignored</name></notAnAction>
</actionList>
<serviceStateTable/></scpd>)";

TEST(FindConnectionService, WalksTheDeviceTree) {
  const std::string ip1(kWanIpConnection1), ip2(kWanIpConnection2), ppp(kWanPppConnection1);
  auto found = [](std::string_view doc) { return igd_find_connection_service(read(doc)); };

  EXPECT_EQ(found(root_description(service(ip1, "/ip.xml", "/ctl/ip"))),
            (IgdConnectionService{"/ip.xml", "/ctl/ip", ip1}));
  // No preference among the accepted types: the first met wins.
  EXPECT_EQ(found(root_description(service(ppp, "/ppp.xml", "/ctl/ppp") + service(ip1, "/ip.xml", "/ctl/ip"))),
            (IgdConnectionService{"/ppp.xml", "/ctl/ppp", ppp}));
  EXPECT_EQ(found(root_description(service(" \n" + ip2 + " ", " /ip2.xml ", "\t/ctl/ip2"))),
            (IgdConnectionService{"/ip2.xml", "/ctl/ip2", ip2}));
  EXPECT_EQ(found(root_description(service(ip1 + "x", "/x.xml", "/ctl/x"))), std::nullopt);
  EXPECT_EQ(found("<root/>"), std::nullopt);
  EXPECT_EQ(found("<root><device><serviceList/></device></root>"), std::nullopt);

  // A matching service without controlURL ends the search of its device (the
  // later match beside it is not considered), while the next device of the
  // enclosing list still is.
  const std::string doc = "<root><device><deviceList><device><serviceList>" + service(ip1, "/a.xml", "") +
                          service(ip2, "/b.xml", "/ctl/b") + "</serviceList></device><device><serviceList>" +
                          service(ppp, "/c.xml", "/ctl/c") + "</serviceList></device></deviceList></device></root>";
  EXPECT_EQ(found(doc), (IgdConnectionService{"/c.xml", "/ctl/c", ppp}));
}

TEST(ParseActionList, InputArgumentsInOrder) {
  auto root = read(kScpd);
  auto table = igd_parse_action_list(root.children);
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(*table, (IgdActionTable{{"AddPortMapping", {"NewRemoteHost", "NewExternalPort", "NewProtocol"}},
                                    {"GetExternalIPAddress", {}},
                                    {"DeletePortMapping", {"NewProtocol"}}}));

  auto none = igd_parse_action_list(read("<scpd><serviceStateTable/></scpd>").children);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "parse error: no actionList in scpd");
  auto empty = igd_parse_action_list(read("<scpd><actionList/></scpd>").children);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

struct LocationCase {
  std::string answer;
  std::string expected;  // "ADDRESS PORT PATH" or the error message
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << testing::case_label(c.expected); }

class SsdpLocationTable : public ::testing::TestWithParam<LocationCase> {};

TEST_P(SsdpLocationTable, ReadsOrFails) {
  auto r = igd_parse_ssdp_location(GetParam().answer);
  const std::string got = r ? fmt::format("{} {} {}", r->addr.address().to_string(), r->addr.port(), r->path)
                            : r.error().message;
  EXPECT_EQ(got, GetParam().expected) << GetParam().answer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SsdpLocationTable,
    ::testing::Values(
        LocationCase{
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n"
            "SERVER: x\r\n\r\n",
            "192.168.1.1 5000 /rootDesc.xml"},
        LocationCase{"location:http://[fe80::1%12]:49152/desc.xml", "fe80::1 49152 /desc.xml"},
        LocationCase{"Location: http://192.168.1.1/desc", "192.168.1.1 80 /desc"},
        LocationCase{"Location: http://192.168.1.1:5000", "192.168.1.1 5000 /"},
        LocationCase{"Location: http://[::1]", "::1 80 /"}, LocationCase{"Location: http://[::1]junk/x", "::1 80 /x"},
        LocationCase{"Location: http://10.0.0.1:+8080/a?b", "10.0.0.1 8080 /a?b"},
        LocationCase{"\n  LoCaTiOn  :  http://10.0.0.1:1/x  \r\nLocation: http://10.0.0.2/y", "10.0.0.1 1 /x"},
        LocationCase{"X-Location: http://10.0.0.1/\r\nLocation\r\nlocation: http://10.0.0.3/z", "10.0.0.3 80 /z"},
        LocationCase{"Location: http://192.168.1.1:/desc", "parse error: invalid port"},
        LocationCase{"Location: http://192.168.1.1:65536/", "parse error: invalid port"},
        LocationCase{"Location: http://192.168.1.1:+/", "parse error: invalid port"},
        LocationCase{"Location: http://192.168.1.1:-1/", "parse error: invalid port"},
        LocationCase{"Location: http://192.168.1.1:80a/", "parse error: invalid port"},
        LocationCase{"Location: https://192.168.1.1/x", "parse error: not an http url"},
        LocationCase{"Location: HTTP://192.168.1.1/x", "parse error: not an http url"},
        LocationCase{"Location: http://[fe80::1/x", "parse error: unterminated ipv6 literal"},
        LocationCase{"Location: http://router.lan:5000/x", "parse error: host is not an ip literal"},
        LocationCase{"Location: http://:5000/x", "parse error: host is not an ip literal"},
        LocationCase{"Location: http://10.0.0.1%eth0/x", "parse error: host is not an ip literal"},
        LocationCase{"Location: http://[]/x", "parse error: host is not an ip literal"},
        LocationCase{"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", "parse error: no location header"},
        LocationCase{"", "parse error: no location header"}));

TEST(SearchOptions, Constructors) {
  const auto v4 = ssdp_multicast_address(1500);
  EXPECT_EQ(v4.bind_addr, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  EXPECT_EQ(v4.broadcast_address, asio::ip::udp::endpoint(asio::ip::make_address("239.255.255.250"), 1900));
  EXPECT_EQ(v4.timeout, std::chrono::milliseconds(1500));
  const std::pair<Ipv6MulticastScope, const char*> scopes[] = {{Ipv6MulticastScope::LinkLocal, "ff02::c"},
                                                               {Ipv6MulticastScope::RealmLocal, "ff03::c"},
                                                               {Ipv6MulticastScope::AdminLocal, "ff04::c"},
                                                               {Ipv6MulticastScope::SiteLocal, "ff05::c"}};
  for (auto [scope, group] : scopes) {
    const auto v6 = igd_search_options(scope, 10);
    EXPECT_EQ(v6.bind_addr, asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
    EXPECT_EQ(v6.broadcast_address, asio::ip::udp::endpoint(asio::ip::make_address(group), 1900));
  }
}

TEST(LocalNetworkAddress, PrivateAndLinkLocalOnly) {
  for (const char* yes : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.3.4", "fe80::1",
                          "fd00::1", "fc12::1", "::ffff:192.168.0.1"})
    EXPECT_TRUE(igd_is_local_network_address(asio::ip::make_address(yes))) << yes;
  for (const char* no : {"8.8.8.8", "172.32.0.1", "172.15.0.1", "192.169.0.1", "127.0.0.1", "0.0.0.0",
                         "255.255.255.255", "::1", "2001:db8::1", "fec0::1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(igd_is_local_network_address(asio::ip::make_address(no))) << no;
}

// A gateway on loopback: descriptions over HTTP, answers over SSDP.
class LoopbackSearch : public ::testing::Test {
 protected:
  static IgdSearchOptions options_for(const FakeSsdpResponder& responder, uint64_t timeout_ms) {
    IgdSearchOptions o = ssdp_multicast_address(timeout_ms);
    o.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.broadcast_address = responder.endpoint();
    return o;
  }
  static std::string location_answer(const FakeHttpServer& server, std::string_view path = "/rootDesc.xml") {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "LOCATION: http://127.0.0.1:{}{}\r\n\r\n",
        server.endpoint().port(), path);
  }
  static ScriptedReply serve_gateway(const RecordedRequest& r) {
    if (r.target == "/rootDesc.xml")
      return {200, root_description(service(kWanIpConnection2, "/WANIPCn.xml", "/ctl/IPConn"))};
    if (r.target == "/WANIPCn.xml") return {200, std::string(kScpd)};
    return {404, ""};
  }
  std::vector<std::string> skipped_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(log::Level::Debug, "lumerk_tools::igd::search")) out.push_back(r.message);
    return out;
  }
  log::ScopedCapture capture_;
};

TEST_F(LoopbackSearch, SkipsBadAnswersAndFindsTheGateway) {
  FakeHttpServer server(serve_gateway);
  FakeSsdpResponder responder({{"HTTP/1.1 200 OK\r\nST: x\r\n\r\n"},
                               {"LOCATION: http://127.0.0.1:1/\xC3\x28"},
                               {location_answer(server), /*from_alternate=*/true},
                               {"LOCATION: https://127.0.0.1/rootDesc.xml\r\n"},
                               {"LOCATION: http://10.9.8.7:5000/rootDesc.xml\r\n"},
                               {location_answer(server)}});

  auto gw = igd_search_gateway(options_for(responder, 5000));
  ASSERT_TRUE(gw) << gw.error().message;
  EXPECT_EQ(gw->addr, server.endpoint());
  EXPECT_EQ(gw->root_url, "/rootDesc.xml");
  EXPECT_EQ(gw->control_url, "/ctl/IPConn");
  EXPECT_EQ(gw->control_schema_url, "/WANIPCn.xml");
  EXPECT_EQ(gw->service_type, kWanIpConnection2);
  EXPECT_EQ(gw->control_schema.at("AddPortMapping"),
            (std::vector<std::string>{"NewRemoteHost", "NewExternalPort", "NewProtocol"}));

  ASSERT_EQ(responder.searches().size(), 1u);
  EXPECT_EQ(responder.searches()[0], fmt::format("M-SEARCH * HTTP/1.1\r\nHost:127.0.0.1:{}\r\n"
                                                 "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                                 "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n",
                                                 responder.endpoint().port()));
  // The non-UTF-8 answer leaves no line; the others are skipped in order.
  EXPECT_EQ(skipped_lines(), (std::vector<std::string>{
                                 "ssdp response skipped: parse error: no location header",
                                 "ssdp response skipped: location host is not the sender of the answer",
                                 "ssdp response skipped: parse error: not an http url",
                                 "ssdp response skipped: location host is not the sender of the answer",
                             }));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].target, "/WANIPCn.xml");
}

TEST_F(LoopbackSearch, DescriptionFailuresSkipTheAnswer) {
  FakeHttpServer missing([](const RecordedRequest&) { return ScriptedReply{404, "gone"}; });
  FakeHttpServer no_service([](const RecordedRequest& r) {
    if (r.target == "/rootDesc.xml")
      return ScriptedReply{200, root_description(service("urn:x:service:Other:1", "/o.xml", "/ctl/o"))};
    return ScriptedReply{404, ""};
  });
  FakeHttpServer bad_utf8([](const RecordedRequest&) { return ScriptedReply{200, "<root>\xFF</root>"}; });
  FakeHttpServer broken_scpd([](const RecordedRequest& r) {
    if (r.target == "/rootDesc.xml")
      return ScriptedReply{200, root_description(service(kWanIpConnection1, "/scpd.xml", "/ctl"))};
    return ScriptedReply{200, "<scpd><serviceStateTable/></scpd>"};
  });
  FakeHttpServer good(serve_gateway);
  FakeSsdpResponder responder({{location_answer(missing)},
                               {location_answer(no_service)},
                               {location_answer(bad_utf8)},
                               {location_answer(broken_scpd)},
                               {location_answer(good)}});

  auto gw = igd_search_gateway(options_for(responder, 5000));
  ASSERT_TRUE(gw) << gw.error().message;
  EXPECT_EQ(gw->addr, good.endpoint());
  EXPECT_EQ(skipped_lines(),
            (std::vector<std::string>{
                "gateway description skipped: http error: http status 404",
                "gateway description skipped: parse error: no connection service in device description",
                "gateway description skipped: parse error: description not utf-8",
                "gateway description skipped: parse error: no actionList in scpd",
            }));
}

TEST_F(LoopbackSearch, NoAnswerEndsAtTheTimeout) {
  FakeSsdpResponder responder({});
  const auto start = std::chrono::steady_clock::now();
  auto gw = igd_search_gateway(options_for(responder, 200));
  ASSERT_FALSE(gw);
  EXPECT_TRUE(gw.error().message.starts_with("no gateway found: ")) << gw.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(LoopbackSearch, AnswersThatKeepComingDoNotExtendTheSearch) {
  // An answer every 50 ms would restart a per-receive wait of 400 ms forever.
  FakeSsdpResponder responder({{"HTTP/1.1 200 OK\r\n\r\n"}}, std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  auto gw = igd_search_gateway(options_for(responder, 400));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(gw);
  EXPECT_TRUE(gw.error().message.starts_with("no gateway found: ")) << gw.error().message;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GE(skipped_lines().size(), 3u);
}

TEST_F(LoopbackSearch, SocketFailures) {
  FakeSsdpResponder responder({});
  auto zero = igd_search_gateway(options_for(responder, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "cannot set a zero duration timeout");

  auto o = options_for(responder, 100);
  o.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 0);  // not an address of this host
  auto unbound = igd_search_gateway(o);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message, std::make_error_code(std::errc::address_not_available).message());
  EXPECT_TRUE(responder.searches().empty());
}

TEST(HttpGet, StatusLimitsAndTargets) {
  FakeHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/big") return ScriptedReply{200, std::string(kHttpMaxBody + 1, 'x')};
    if (r.target == "/max") return ScriptedReply{200, std::string(kHttpMaxBody, 'x')};
    if (r.target == "/silent") return ScriptedReply{200, "", true};
    if (r.target == "/ok") return ScriptedReply{204, ""};
    return ScriptedReply{500, "<err/>"};
  });
  auto ok = igd_http_get(server.endpoint(), "/ok");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "");
  EXPECT_EQ(igd_http_get(server.endpoint(), "/x").error().message, "http error: http status 500");
  EXPECT_EQ(igd_http_get(server.endpoint(), "/max")->size(), kHttpMaxBody);
  EXPECT_EQ(igd_http_get(server.endpoint(), "/big").error().message, "http error: body limit exceeded");
  for (const char* target : {"desc.xml", "http://127.0.0.1/x", "/a b", "/a\r\nX-Injected: 1", ""})
    EXPECT_EQ(igd_http_get(server.endpoint(), target).error().message, "http error: invalid url") << target;
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);  // the refused targets never reached the server
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header_names.front(), "Host");

  // The whole request is bounded in time.
  HttpRequest silent;
  silent.server = server.endpoint();
  silent.target = "/silent";
  silent.timeout = std::chrono::milliseconds(150);
  auto timed_out = http_exchange_blocking(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_FALSE(timed_out.error().empty());
}

TEST(HttpGet, ConnectionRefused) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor probe(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed = probe.local_endpoint();
  probe.close();
  auto r = igd_http_get(closed, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "http error: " + error_code(asio::error::connection_refused).message());
}

}  // namespace
}  // namespace lumerk::igd::search_test
