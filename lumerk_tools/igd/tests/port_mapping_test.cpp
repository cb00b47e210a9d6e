#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_tools/igd/igd.h"
#include "lumerk_tools/igd/tests/fake_gateway.h"
#include "lumerk_tools/log.h"

namespace lumerk::igd::port_mapping_test {
namespace {

using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedReply;

const std::vector<std::string> kAddArgs = {
    "NewRemoteHost", "NewExternalPort",           "NewProtocol",     "NewInternalPort", "NewInternalClient",
    "NewEnabled",    "NewPortMappingDescription", "NewLeaseDuration"};
const std::vector<std::string> kDeleteArgs = {"NewRemoteHost", "NewExternalPort", "NewProtocol"};

std::string soap_ok(std::string_view action, std::string_view inner) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0}Response "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">{1}</u:{0}Response></s:Body></s:Envelope>\r\n",
      action, inner);
}

std::string fault_with(std::string_view upnp_error_inner) {
  return fmt::format("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
                     "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                     "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">{}</UPnPError></detail></s:Fault></s:Body>"
                     "</s:Envelope>\r\n",
                     upnp_error_inner);
}

ScriptedReply fault(std::string_view code, std::string_view description) {
  return {500, fault_with(
                   fmt::format("<errorCode>{}</errorCode><errorDescription>{}</errorDescription>", code, description))};
}

// The action name of a recorded SOAPAction value.
std::string action_of(const RecordedRequest& r) {
  const auto hash = r.soap_action.find('#');
  return hash == std::string::npos ? "" : r.soap_action.substr(hash + 1, r.soap_action.size() - hash - 2);
}

// The value of one argument element of a recorded request body.
std::string argument(const RecordedRequest& r, std::string_view name) {
  auto root = xml_read_element(r.body);
  if (!root) return "<unreadable>";
  const XmlElement* body = root->child("Body");
  if (body == nullptr || body->children.empty()) return "<no action>";
  return xml_child_text(body->children.front(), name).value_or("<absent>");
}

class PortMapping : public ::testing::Test {
 protected:
  IgdGateway gateway_for(const FakeHttpServer& server, IgdActionTable table = {}) {
    IgdGateway gw;
    gw.addr = server.endpoint();
    gw.root_url = "/rootDesc.xml";
    gw.control_url = "/ctl/IPConn";
    gw.control_schema_url = "/WANIPCn.xml";
    gw.control_schema = std::move(table);
    return gw;
  }
  // Only a value put into request texts: nothing is ever sent to it.
  const asio::ip::tcp::endpoint local_{asio::ip::make_address("192.168.1.20"), 5150};
  log::ScopedCapture capture_;
};

TEST_F(PortMapping, AddPortSendsTheListedArgumentsInOrder) {
  FakeHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, soap_ok("AddPortMapping", "")}; });
  const auto gw = gateway_for(server, {{"AddPortMapping", kAddArgs}});
  auto r = igd_add_port(gw, PortMappingProtocol::UDP, 40001, local_, 3600, "lumerk node");
  ASSERT_TRUE(r) << r.error().message;

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/ctl/IPConn");
  EXPECT_EQ(sent[0].soap_action, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(sent[0].content_type, "text/xml");
  EXPECT_EQ(std::vector<std::string>(sent[0].header_names.begin(), sent[0].header_names.begin() + 4),
            (std::vector<std::string>{"Host", "SOAPAction", "Content-Type", "Content-Length"}));
  EXPECT_EQ(sent[0].body, "<?xml version=\"1.0\"?>\n"
                          "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                          "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                          "<s:Body><u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
                          "        <NewRemoteHost></NewRemoteHost>\n"
                          "<NewExternalPort>40001</NewExternalPort>\n"
                          "<NewProtocol>UDP</NewProtocol>\n"
                          "<NewInternalPort>5150</NewInternalPort>\n"
                          "<NewInternalClient>192.168.1.20</NewInternalClient>\n"
                          "<NewEnabled>1</NewEnabled>\n"
                          "<NewPortMappingDescription>lumerk node</NewPortMappingDescription>\n"
                          "<NewLeaseDuration>3600</NewLeaseDuration>\n"
                          "        </u:AddPortMapping></s:Body>\n"
                          "</s:Envelope>");
}

TEST_F(PortMapping, RequestsGoToTheDiscoveredServiceType) {
  FakeHttpServer server([](const RecordedRequest& r) {
    if (action_of(r) == "GetExternalIPAddress")
      return ScriptedReply{200,
                           soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>2001:db8::7</NewExternalIPAddress>")};
    return ScriptedReply{200, soap_ok(action_of(r), "")};
  });
  auto gw = gateway_for(server, {{"DeletePortMapping", kDeleteArgs}});
  gw.service_type = std::string(kWanPppConnection1);
  ASSERT_TRUE(igd_remove_port(gw, PortMappingProtocol::TCP, 40001));
  gw.service_type = std::string(kWanIpConnection2);
  auto ip = igd_get_external_ip(gw);
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, asio::ip::make_address("2001:db8::7"));

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].soap_action, "\"urn:schemas-upnp-org:service:WANPPPConnection:1#DeletePortMapping\"");
  EXPECT_EQ(sent[0].body, "<?xml version=\"1.0\"?>\n"
                          "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                          "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                          "<s:Body><u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">\n"
                          "        <NewRemoteHost></NewRemoteHost>\n"
                          "<NewExternalPort>40001</NewExternalPort>\n"
                          "<NewProtocol>TCP</NewProtocol>\n"
                          "        </u:DeletePortMapping></s:Body>\n"
                          "</s:Envelope>");
  EXPECT_EQ(sent[1].soap_action, "\"urn:schemas-upnp-org:service:WANIPConnection:2#GetExternalIPAddress\"");
  EXPECT_EQ(sent[1].body,
            "<?xml version=\"1.0\"?>\n"
            "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
            "<s:Body><m:GetExternalIPAddress xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:2\">\n"
            "        </m:GetExternalIPAddress></s:Body>\n"
            "</s:Envelope>");
}

TEST_F(PortMapping, UnknownArgumentsAreLeftOutWithAWarning) {
  FakeHttpServer server([](const RecordedRequest& r) { return ScriptedReply{200, soap_ok(action_of(r), "")}; });
  const auto gw = gateway_for(server, {{"AddPortMapping", {"NewFoo", "NewProtocol"}},
                                       {"DeletePortMapping", {"NewInternalPort", "NewExternalPort"}}});
  ASSERT_TRUE(igd_add_port(gw, PortMappingProtocol::TCP, 40001, local_, 0, "x"));
  ASSERT_TRUE(igd_remove_port(gw, PortMappingProtocol::TCP, 0));  // a zero port is not refused here
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("\n        <NewProtocol>TCP</NewProtocol>\n        </u:AddPortMapping>"),
            std::string::npos)
      << sent[0].body;
  EXPECT_NE(sent[1].body.find("\n        <NewExternalPort>0</NewExternalPort>\n"), std::string::npos) << sent[1].body;
  std::vector<std::string> warnings;
  for (const auto& rec : capture_->matching(log::Level::Warn, "lumerk_tools::igd::messages"))
    warnings.push_back(rec.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Unknown argument: NewFoo", "Unknown argument: NewInternalPort"}));
}

TEST_F(PortMapping, EveryTextIsEscaped) {
  FakeHttpServer server([](const RecordedRequest& r) { return ScriptedReply{200, soap_ok(action_of(r), "")}; });
  const auto gw = gateway_for(server, {{"AddPortMapping", kAddArgs}});
  const std::string hostile = "a<b>&c\"d'e</NewPortMappingDescription><NewEnabled>0</NewEnabled>";
  ASSERT_TRUE(igd_add_port(gw, PortMappingProtocol::TCP, 40001, local_, 60, hostile));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("<NewPortMappingDescription>a&lt;b&gt;&amp;c&quot;d&apos;e&lt;/"), std::string::npos);
  // The gateway reads back exactly the text given, and nothing else changes.
  EXPECT_EQ(argument(sent[0], "NewPortMappingDescription"), hostile);
  EXPECT_EQ(argument(sent[0], "NewEnabled"), "1");
}

struct FaultCase {
  ScriptedReply reply;
  std::string message;
  std::optional<uint16_t> code;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << testing::case_label(c.message.empty() ? "success" : c.message);
}

class FaultTable : public PortMapping, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, AnswerIsRead) {
  const auto& c = GetParam();
  FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
  const auto gw = gateway_for(server, {{"DeletePortMapping", kDeleteArgs}});
  auto r = igd_remove_port(gw, PortMappingProtocol::UDP, 40001);
  if (c.message.empty()) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().upnp_error_code, c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultTable,
    ::testing::Values(
        FaultCase{fault("718", "ConflictInMappingEntry"), "upnp error 718: ConflictInMappingEntry", 718},
        FaultCase{fault(" 718 ", " Conflict "), "upnp error 718: Conflict", 718},
        FaultCase{fault("+714", "NoSuchEntryInArray"), "upnp error 714: NoSuchEntryInArray", 714},
        FaultCase{{500, fault_with("<errorCode>501</errorCode>")}, "upnp error 501: ", 501},
        FaultCase{fault("abc", "x"), "parse error: invalid upnp fault code", std::nullopt},
        FaultCase{fault("", "x"), "parse error: invalid upnp fault code", std::nullopt},
        FaultCase{fault("-1", "x"), "parse error: invalid upnp fault code", std::nullopt},
        FaultCase{fault("70000", "x"), "parse error: invalid upnp fault code", std::nullopt},
        FaultCase{{500, fault_with("<errorDescription>x</errorDescription>")},
                  "parse error: invalid upnp fault code",
                  std::nullopt},
        FaultCase{{500, "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode></s:Fault></s:Body></s:Envelope>"},
                  "parse error: unrecognized soap response",
                  std::nullopt},
        FaultCase{{200, soap_ok("AddPortMapping", "")}, "parse error: unrecognized soap response", std::nullopt},
        FaultCase{{200, "<s:Envelope><s:Header/></s:Envelope>"}, "parse error: no soap body", std::nullopt},
        FaultCase{{200, "not xml at all"}, "parse error: no root element", std::nullopt},
        FaultCase{{200, "<s:Envelope><s:Body>\xFF</s:Body></s:Envelope>"},
                  "http error: response body is not valid utf-8",
                  std::nullopt},
        // The status is not examined: a success body under an error status is a success.
        FaultCase{{500, soap_ok("DeletePortMapping", "")}, "", std::nullopt}));

TEST_F(PortMapping, AddAnyFallbackGivesUpAfterTwentyConflicts) {
  FakeHttpServer server([](const RecordedRequest&) { return fault("718", "ConflictInMappingEntry"); });
  const auto gw = gateway_for(server, {{"AddPortMapping", kAddArgs}});
  auto r = igd_add_any_port(gw, PortMappingProtocol::TCP, local_, 0, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no ports available");
  EXPECT_FALSE(r.error().upnp_error_code);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 20u);
  for (const auto& s : sent) {
    EXPECT_EQ(action_of(s), "AddPortMapping");
    const int port = std::stoi(argument(s, "NewExternalPort"));
    EXPECT_GE(port, 32768);
    EXPECT_LE(port, 65534);
  }
}

TEST_F(PortMapping, AddAnyFallbackTakesTheLocalPortOn724) {
  std::atomic<int> calls = 0;
  FakeHttpServer server([&](const RecordedRequest&) {
    if (calls++ == 0) return fault("724", "SamePortValuesRequired");
    return ScriptedReply{200, soap_ok("AddPortMapping", "")};
  });
  const auto gw = gateway_for(server, {{"AddPortMapping", kAddArgs}});
  auto r = igd_add_any_port(gw, PortMappingProtocol::UDP, local_, 120, "x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5150);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(argument(sent[1], "NewExternalPort"), "5150");
  EXPECT_EQ(argument(sent[1], "NewInternalPort"), "5150");
}

TEST_F(PortMapping, AddAnyFallbackReturnsTheSecondFailureAfter724) {
  std::atomic<int> calls = 0;
  FakeHttpServer server([&](const RecordedRequest&) {
    if (calls++ == 0) return fault("724", "SamePortValuesRequired");
    return fault("718", "ConflictInMappingEntry");
  });
  const auto gw = gateway_for(server, {{"AddPortMapping", kAddArgs}});
  auto r = igd_add_any_port(gw, PortMappingProtocol::UDP, local_, 120, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().upnp_error_code, 718);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PortMapping, AddAnyPortMappingWhenOffered) {
  std::string reserved = "<NewReservedPort>40000</NewReservedPort>";
  FakeHttpServer server([&](const RecordedRequest& r) {
    if (action_of(r) == "AddAnyPortMapping") return ScriptedReply{200, soap_ok("AddAnyPortMapping", reserved)};
    return ScriptedReply{500, "unexpected"};
  });
  const auto gw = gateway_for(server, {{"AddAnyPortMapping", kAddArgs}, {"AddPortMapping", kAddArgs}});
  auto r = igd_add_any_port(gw, PortMappingProtocol::TCP, local_, 0, "x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 40000);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  const int suggested = std::stoi(argument(sent[0], "NewExternalPort"));
  EXPECT_GE(suggested, 32768);
  EXPECT_LE(suggested, 65534);

  for (std::string bad : {"<NewReservedPort></NewReservedPort>", "", "<NewReservedPort>70000</NewReservedPort>"}) {
    reserved = bad;
    auto b = igd_add_any_port(gw, PortMappingProtocol::TCP, local_, 0, "x");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "parse error: invalid reserved port");
  }
}

TEST_F(PortMapping, AddAnyPortMappingFaultHasNoFallback) {
  FakeHttpServer server([](const RecordedRequest&) { return fault("718", "ConflictInMappingEntry"); });
  const auto gw = gateway_for(server, {{"AddAnyPortMapping", kAddArgs}, {"AddPortMapping", kAddArgs}});
  auto r = igd_add_any_port(gw, PortMappingProtocol::TCP, local_, 0, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upnp error 718: ConflictInMappingEntry");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PortMapping, RefusedBeforeAnyRequest) {
  FakeHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, ""}; });
  const auto full = gateway_for(server, {{"AddPortMapping", kAddArgs}, {"DeletePortMapping", kDeleteArgs}});
  const auto none = gateway_for(server);
  const asio::ip::tcp::endpoint zero(local_.address(), 0);
  EXPECT_EQ(igd_add_port(full, PortMappingProtocol::TCP, 0, zero, 0, "").error().message,
            "external port cannot be zero");
  EXPECT_EQ(igd_add_port(full, PortMappingProtocol::TCP, 1, zero, 0, "").error().message, "local port cannot be zero");
  EXPECT_EQ(igd_add_any_port(full, PortMappingProtocol::TCP, zero, 0, "").error().message, "local port cannot be zero");
  EXPECT_EQ(igd_add_port(none, PortMappingProtocol::TCP, 1, local_, 0, "").error().message,
            "unsupported action: AddPortMapping");
  EXPECT_EQ(igd_remove_port(none, PortMappingProtocol::TCP, 1).error().message,
            "unsupported action: DeletePortMapping");
  // Without AddPortMapping every fallback attempt is refused on the spot.
  EXPECT_EQ(igd_add_any_port(none, PortMappingProtocol::TCP, local_, 0, "").error().message, "no ports available");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PortMapping, ExternalAddressMustBeALiteral) {
  std::string answer;
  FakeHttpServer server([&](const RecordedRequest&) {
    return ScriptedReply{200, soap_ok("GetExternalIPAddress", answer)};
  });
  const auto gw = gateway_for(server);  // needs no table entry
  answer = "<NewExternalIPAddress> 203.0.113.9 </NewExternalIPAddress>";
  auto ip = igd_get_external_ip(gw);
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, asio::ip::make_address("203.0.113.9"));
  for (std::string bad :
       {"<NewExternalIPAddress></NewExternalIPAddress>", "", "<NewExternalIPAddress>gateway.lan</NewExternalIPAddress>",
        "<NewExternalIPAddress>fe80::1%1</NewExternalIPAddress>",
        "<NewExternalIPAddress>1.2.3</NewExternalIPAddress>"}) {
    answer = bad;
    auto r = igd_get_external_ip(gw);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "parse error: invalid external ip address") << bad;
  }
}

TEST_F(PortMapping, TransportFailureIsAnHttpError) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor probe(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  IgdGateway gw;
  gw.addr = probe.local_endpoint();
  gw.control_url = "/ctl";
  probe.close();
  auto r = igd_get_external_ip(gw);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("http error: ")) << r.error().message;
}

TEST(XmlEscape, SpecialCharactersBecomeEntitiesWhereverTheyStand) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain text 40001", "plain text 40001"},
      {"&", "&amp;"},
      {"<a>", "&lt;a&gt;"},
      {"x\"y'z", "x&quot;y&apos;z"},
      {"&&", "&amp;&amp;"},
      {"end&", "end&amp;"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(xml_escape(text), escaped) << text;
}

TEST_F(PortMapping, TheGatewaysOwnExchangeCarriesEveryRequest) {
  std::vector<HttpRequest> seen;
  std::string reply = soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>");
  IgdGateway gw;
  gw.addr = asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 5000);
  gw.control_url = "/ctl";
  gw.exchange = [&](HttpRequest request) -> Result<HttpResponse, std::string> {
    seen.push_back(request);
    if (reply.empty()) return err(std::string("refused"));
    return HttpResponse{200, reply};
  };
  auto address = igd_get_external_ip(gw);
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(address->to_string(), "203.0.113.9");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].server, gw.addr);
  EXPECT_EQ(seen[0].target, "/ctl");
  EXPECT_NE(seen[0].body.find("GetExternalIPAddress"), std::string::npos);

  reply = "\xff not utf-8";
  auto bad = igd_get_external_ip(gw);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "http error: response body is not valid utf-8");
  reply.clear();
  auto refused = igd_get_external_ip(gw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "http error: refused");
}

}  // namespace
}  // namespace lumerk::igd::port_mapping_test
