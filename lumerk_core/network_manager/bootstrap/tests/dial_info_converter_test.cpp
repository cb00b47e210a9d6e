// The dial-info converter against a real DNS server on loopback: short
// forms with host names and IP hosts, their errors, and the way back to
// short forms and URLs with and without a PTR record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/dial_info_converter.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/dnsmasq.h"

namespace lumerk::dial_info_converter_test {
namespace {

using testing::Dnsmasq;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

SocketAddress sa(const std::string& text) { return SocketAddress::parse(text).value(); }
DialInfo ws(const std::string& addr, const std::string& request) {
  return DialInfo::from_variant(DialInfoWS{sa(addr), request});
}

class DialInfoConverterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = new Dnsmasq({"--host-record=node.test,10.0.0.1", "--host-record=node.test,10.0.0.2",
                        "--ptr-record=8.2.0.192.in-addr.arpa,named.example.test"});
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(dns_->running()) << dns_->log(); }

  static Dnsmasq* dns_;
  Runtime rt{2};
  StandardDialInfoConverter converter{dns_->config()};
};
Dnsmasq* DialInfoConverterTest::dns_ = nullptr;

TEST_F(DialInfoConverterTest, ShortFormsToDialInfos) {
  // The server may rotate the two addresses.
  EXPECT_THAT(converter.dial_infos_from_short("U5150", "node.test").value(),
              UnorderedElementsAre(DialInfo::udp(sa("10.0.0.1:5150")), DialInfo::udp(sa("10.0.0.2:5150"))));
  auto websocket = converter.dial_infos_from_short("W443/ws", "10.0.0.1").value();
  ASSERT_EQ(websocket.size(), 1u);
  EXPECT_EQ(websocket[0], DialInfo::try_ws(sa("10.0.0.1:443"), "ws://10.0.0.1:443/ws").value());
  EXPECT_EQ(websocket[0].to_url(), "ws://10.0.0.1:443/ws");
  EXPECT_THAT(converter.dial_infos_from_short("T5150", "10.0.0.9").value(),
              ElementsAre(DialInfo::tcp(sa("10.0.0.9:5150"))));
  EXPECT_THAT(converter.parse_dial_info_url("tcp://node.test:7").value(),
              UnorderedElementsAre(DialInfo::tcp(sa("10.0.0.1:7")), DialInfo::tcp(sa("10.0.0.2:7"))));
}

TEST_F(DialInfoConverterTest, ShortFormErrors) {
  struct Case {
    std::string short_form;
    std::string host;
    LumerkAPIError error;
  };
  auto reader = [](const char* url) { return lumerk::parse_dial_info_url(url).error(); };
  const Case cases[] = {
      {"U", "10.0.0.1", LumerkAPIError::parse_error("invalid short url length", "U")},
      {"", "10.0.0.1", LumerkAPIError::parse_error("invalid short url length", "")},
      {"X5150", "10.0.0.1", LumerkAPIError::parse_error("invalid short url type", "X5150")},
      {"u5150", "10.0.0.1", LumerkAPIError::parse_error("invalid short url type", "u5150")},
      {"\xc3\x9c"
       "5150",
       "10.0.0.1",
       LumerkAPIError::parse_error("invalid short url type", "\xc3\x9c"
                                                             "5150")},
      // The URL reader's own errors.
      {"T99999", "10.0.0.1", reader("tcp://10.0.0.1:99999")},
      {"Tport", "10.0.0.1", reader("tcp://10.0.0.1:port")},
      {"U5150", "nx.test", LumerkAPIError::parse_error("couldn't resolve hostname in url", "udp://nx.test:5150")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.short_form);
    auto r = converter.dial_infos_from_short(c.short_form, c.host);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  EXPECT_THAT(std::string(reader("tcp://10.0.0.1:99999").message()), ::testing::StartsWith("unable to split url: "));
}

TEST_F(DialInfoConverterTest, DialInfosToShortFormsAndUrls) {
  struct Case {
    DialInfo dial_info;
    ShortDialInfo short_form;
    std::string url;
  };
  const Case cases[] = {
      // No PTR record: the address stays.
      {DialInfo::udp(sa("192.0.2.7:5150")), {"U5150", "192.0.2.7"}, "udp://192.0.2.7:5150"},
      {DialInfo::tcp(sa("[2001:db8::7]:5150")), {"T5150", "2001:db8::7"}, "tcp://[2001:db8::7]:5150"},
      {ws("192.0.2.7:80", "192.0.2.7/ws"), {"W80/ws", "192.0.2.7"}, "ws://192.0.2.7/ws"},
      // A PTR record: its name.
      {DialInfo::udp(sa("192.0.2.8:5150")), {"U5150", "named.example.test"}, "udp://named.example.test:5150"},
      {DialInfo::tcp(sa("192.0.2.8:5151")), {"T5151", "named.example.test"}, "tcp://named.example.test:5151"},
      {ws("192.0.2.8:443", "192.0.2.8:443/ws"), {"W443/ws", "named.example.test"}, "ws://named.example.test:443/ws"},
      // A WS request with a host name keeps it; no path, no "/".
      {ws("10.0.0.1:8080", "node.test:8080"), {"W8080", "node.test"}, "ws://node.test:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto short_form = rt.block_on(converter.dial_info_to_short(c.dial_info));
    ASSERT_TRUE(short_form.has_value()) << short_form.error().to_string();
    EXPECT_EQ(*short_form, c.short_form);
    auto url = rt.block_on(converter.dial_info_to_url(c.dial_info));
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    EXPECT_EQ(*url, c.url);
  }
}

TEST_F(DialInfoConverterTest, AWebSocketRequestThatIsNoUrlFails) {
  const DialInfo bad = ws("192.0.2.7:80", "not a url");
  auto short_form = rt.block_on(converter.dial_info_to_short(bad));
  ASSERT_FALSE(short_form.has_value());
  EXPECT_EQ(short_form.error().variant(), LumerkAPIError::Variant::ParseError);
  EXPECT_EQ(short_form.error().value(), "not a url");
  auto url = rt.block_on(converter.dial_info_to_url(bad));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), short_form.error());
}

}  // namespace
}  // namespace lumerk::dial_info_converter_test
