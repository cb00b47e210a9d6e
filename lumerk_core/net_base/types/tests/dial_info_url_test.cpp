#include <gtest/gtest.h>

#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::dial_info_url_test {
namespace {

SocketAddress sa(std::string_view text) { return SocketAddress::parse(text).value(); }

void expect_parse_error(const APIResult<std::vector<DialInfo>>& r, std::string_view message, std::string_view value) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().value(), value);
}

TEST(ParseDialInfoUrl, IpLiteralUrls) {
  struct Case {
    const char* url;
    const char* text;
    ProtocolType protocol;
  } cases[] = {
      {"udp://192.0.2.7:5150", "udp|192.0.2.7:5150", ProtocolType::UDP},
      {"tcp://[2001:db8::7]:5150", "tcp|[2001:db8::7]:5150", ProtocolType::TCP},
      {"udp://[::ffff:192.0.2.7]:5150", "udp|192.0.2.7:5150", ProtocolType::UDP},
      {"ws://192.0.2.7/ws", "ws|192.0.2.7/ws", ProtocolType::WS},
      {"ws://192.0.2.7:8080/ws", "ws|192.0.2.7:8080/ws", ProtocolType::WS},
  };
  for (const auto& c : cases) {
    auto r = parse_dial_info_url(c.url);
    ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().to_string();
    ASSERT_EQ(r->size(), 1u) << c.url;
    EXPECT_EQ((*r)[0].to_string(), c.text) << c.url;
    EXPECT_EQ((*r)[0].protocol_type(), c.protocol) << c.url;
  }
  auto mapped = parse_dial_info_url("udp://[::ffff:192.0.2.7]:5150").value();
  EXPECT_EQ(mapped[0].socket_address(), sa("192.0.2.7:5150"));
  EXPECT_EQ(mapped[0].address_type(), AddressType::IPV4);
  auto plain_ws = parse_dial_info_url("ws://192.0.2.7/ws").value();
  EXPECT_EQ(plain_ws[0].socket_address(), sa("192.0.2.7:80"));
  EXPECT_EQ(*plain_ws[0].request(), "192.0.2.7/ws");
}

TEST(ParseDialInfoUrl, Refusals) {
  expect_parse_error(parse_dial_info_url("tcp://192.0.2.7"), "Missing port in udp url", "tcp://192.0.2.7");
  expect_parse_error(parse_dial_info_url("udp://192.0.2.7"), "Missing port in udp url", "udp://192.0.2.7");
  expect_parse_error(parse_dial_info_url("wss://192.0.2.7:443/ws"), "Invalid dial info url scheme",
                     "wss://192.0.2.7:443/ws");
  expect_parse_error(parse_dial_info_url("http://node.example:80"), "Invalid dial info url scheme",
                     "http://node.example:80");
  // The parser hands try_ws the canonical address; try_ws compares the host
  // as written.
  expect_parse_error(parse_dial_info_url("ws://[::ffff:192.0.2.7]/ws"),
                     "request address does not match socket address: ::ffff:192.0.2.7", "192.0.2.7:80");
  auto bad = parse_dial_info_url("no scheme here");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("unable to split url: ")) << bad.error().to_string();
  EXPECT_EQ(bad.error().value(), "no scheme here");
}

TEST(ParseDialInfoUrl, HostNamesGoThroughTheResolverInItsOrder) {
  std::string asked;
  HostResolver two = [&](std::string_view host_port) -> std::optional<std::vector<SocketAddress>> {
    asked = host_port;
    return std::vector<SocketAddress>{sa("[2001:db8::7]:80"), sa("[::ffff:192.0.2.7]:80")};
  };
  auto r = parse_dial_info_url("ws://node.example/ws", two);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(asked, "node.example:80");
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].socket_address(), sa("[2001:db8::7]:80"));
  EXPECT_EQ((*r)[1].socket_address(), sa("192.0.2.7:80"));  // canonical
  EXPECT_EQ(*(*r)[0].request(), "node.example/ws");
  EXPECT_EQ(*(*r)[1].request(), "node.example/ws");
  EXPECT_EQ((*r)[1].to_string(), "ws|192.0.2.7|node.example/ws");

  HostResolver none = [](std::string_view) {
    return std::optional<std::vector<SocketAddress>>(std::vector<SocketAddress>{});
  };
  auto empty = parse_dial_info_url("udp://node.example:5150", none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  HostResolver failing = [](std::string_view) { return std::optional<std::vector<SocketAddress>>(); };
  expect_parse_error(parse_dial_info_url("tcp://node.example:5150", failing), "couldn't resolve hostname in url",
                     "tcp://node.example:5150");

  // A host name with a query that is not UTF-8: refused before it can be written out.
  HostResolver one = [](std::string_view) {
    return std::optional<std::vector<SocketAddress>>(std::vector<SocketAddress>{sa("192.0.2.7:80")});
  };
  expect_parse_error(parse_dial_info_url("ws://Q/?\x84", one),
                     "WS url is not UTF-8: invalid utf-8 sequence of 1 bytes from index 8", "ws://Q/?\xEF\xBF\xBD");
}

TEST(ParseDialInfoUrl, ResolvesLocalhostOnTheBlockingPool) {
  Runtime rt(1, 1);
  auto r = rt.block_on(parse_dial_info_url_async("tcp://localhost:5150"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_FALSE(r->empty());
  for (const auto& d : *r) {
    EXPECT_TRUE(d.address().is_loopback()) << d.to_string();
    EXPECT_EQ(d.port(), 5150);
  }
  auto literal = rt.block_on(parse_dial_info_url_async("udp://127.0.0.1:1"));
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->at(0).to_string(), "udp|127.0.0.1:1");
  auto refused = rt.block_on(parse_dial_info_url_async("tcp://127.0.0.1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Missing port in udp url");
}

TEST(DialInfoTryWs, ChecksInOrder) {
  struct Case {
    const char* socket;
    const char* url;
    const char* message;  // nullptr: accepted
    const char* value;
  } cases[] = {
      {"192.0.2.7:80", "ws://192.0.2.7/ws", nullptr, nullptr},
      {"192.0.2.7:80", "ws://node.example/ws", nullptr, nullptr},
      {"192.0.2.7:80", "ws://192.0.2.7:8080/ws", "socket address port doesn't match url port",
       "ws://192.0.2.7:8080/ws"},
      {"192.0.2.8:80", "ws://192.0.2.7/ws", "request address does not match socket address: 192.0.2.7", "192.0.2.8:80"},
      {"[::ffff:192.0.2.7]:80", "ws://192.0.2.7/ws", "request address does not match socket address: 192.0.2.7",
       "[::ffff:192.0.2.7]:80"},
      {"192.0.2.7:80", "tcp://192.0.2.7:80/ws", "incorrect scheme for WS dialinfo", "tcp://192.0.2.7:80/ws"},
      // The scheme in any letter case.
      {"192.0.2.7:80", "WS://192.0.2.7/ws", nullptr, nullptr},
      {"192.0.2.7:80", "wss://192.0.2.7/ws", "incorrect scheme for WS dialinfo", "wss://192.0.2.7/ws"},
      // Port checked before the address.
      {"192.0.2.8:81", "ws://192.0.2.7/ws", "socket address port doesn't match url port", "ws://192.0.2.7/ws"},
      // The request must be UTF-8 (it is written as JSON and sent as wire text); the refusal shows it lossily.
      {"192.0.2.7:80", "ws://192.0.2.7/?\x84", "WS url is not UTF-8: invalid utf-8 sequence of 1 bytes from index 16",
       "ws://192.0.2.7/?\xEF\xBF\xBD"},
      {"192.0.2.7:80", "ws://192.0.2.7/\xC3", "WS url is not UTF-8: incomplete utf-8 byte sequence from index 15",
       "ws://192.0.2.7/\xEF\xBF\xBD"},
      {"192.0.2.7:80", "ws://192.0.2.7/?q=\xC3\xA9", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = DialInfo::try_ws(sa(c.socket), c.url);
    if (c.message == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().to_string();
      EXPECT_EQ(*r->request(), std::string(c.url).substr(5));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError);
    EXPECT_EQ(r.error().message(), c.message) << c.url;
    EXPECT_EQ(r.error().value(), c.value) << c.url;
  }
  auto unsplit = DialInfo::try_ws(sa("192.0.2.7:80"), "ws://");
  ASSERT_FALSE(unsplit.has_value());
  EXPECT_TRUE(unsplit.error().message().starts_with("unable to split WS url: "));
}

}  // namespace
}  // namespace lumerk::dial_info_url_test
