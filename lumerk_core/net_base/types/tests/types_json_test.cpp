#include <gtest/gtest.h>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/types/types_json.h"

namespace lumerk::types_json_test {
namespace {

SocketAddress sa(std::string_view text) { return SocketAddress::parse(text).value(); }

template <class T>
T round_trip(const T& v) {
  return deserialize_json<T>(serialize_json(v)).value();
}

TEST(AddressingJson, WrittenFormsAndRoundTrips) {
  const DialInfo udp = DialInfo::udp(sa("192.0.2.7:5150"));
  EXPECT_EQ(serialize_json(udp), R"({"kind":"UDP","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":5150}})");
  const DialInfo ws = DialInfo::try_ws(sa("[2001:db8::7]:80"), "ws://[2001:db8::7]/ws").value();
  // Members in field order: the tag, then the socket address, then the request.
  EXPECT_EQ(
      serialize_json(ws),
      R"({"kind":"WS","socket_address":{"address":{"IPV6":"2001:db8::7"},"port":80},"request":"[2001:db8::7]/ws"})");
  // Only an IPv4-mapped address is written with a dotted tail.
  const DialInfoDetail detail{DialInfoClass::PortRestrictedNAT, DialInfo::tcp(sa("[::192.0.2.1]:1"))};
  EXPECT_EQ(
      serialize_json(detail),
      R"({"class":"PortRestrictedNAT","dial_info":{"kind":"TCP","socket_address":{"address":{"IPV6":"::c000:201"},"port":1}}})");
  EXPECT_EQ(serialize_json(Address::parse("::ffff:192.0.2.7").value()), R"({"IPV6":"::ffff:192.0.2.7"})");
  EXPECT_EQ(serialize_json(Address::parse("::").value()), R"({"IPV6":"::"})");
  EXPECT_EQ(serialize_json(Address::parse("1::").value()), R"({"IPV6":"1::"})");
  EXPECT_EQ(serialize_json(Address::parse("2001:DB8:0:0:1:0:0:AB").value()), R"({"IPV6":"2001:db8::1:0:0:ab"})");
  EXPECT_EQ(serialize_json(AddressTypeSet{AddressType::IPV4}), "2");

  EXPECT_EQ(round_trip(udp), udp);
  EXPECT_EQ(round_trip(ws), ws);
  EXPECT_EQ(round_trip(detail), detail);
  const Flow flow{{ProtocolType::WS, sa("[2001:db8::1]:5150")}, sa("0.0.0.0:5150")};
  EXPECT_EQ(round_trip(flow), flow);
  const UniqueFlow unique{{{ProtocolType::UDP, sa("10.0.0.1:1")}, std::nullopt}, 18446744073709551615ull};
  EXPECT_EQ(round_trip(unique), unique);
  EXPECT_EQ(round_trip(ProtocolTypeSet::all()), ProtocolTypeSet::all());
}

TEST(AddressingJson, AcceptedReadForms) {
  const DialInfo udp = DialInfo::udp(sa("192.0.2.7:5150"));
  const char* same[] = {
      R"({"socket_address":{"address":{"IPV4":"192.0.2.7"},"port":5150},"kind":"UDP"})",
      R"(["UDP",{"address":{"IPV4":"192.0.2.7"},"port":5150}])",
      R"(["UDP",[{"IPV4":"192.0.2.7"},5150]])",
      R"({"kind":"UDP","request":"ignored","socket_address":{"port":5150,"address":{"IPV4":"192.0.2.7"}}})",
  };
  for (const char* text : same) {
    auto r = deserialize_json<DialInfo>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, udp) << text;
  }
  EXPECT_EQ(deserialize_json<DialInfoClass>(R"({"Mapped":null})").value(), DialInfoClass::Mapped);
  EXPECT_EQ(deserialize_json<ProtocolTypeSet>("255").value(), ProtocolTypeSet::all());
  EXPECT_EQ(serialize_json(RoutingDomain::PublicInternet), R"("PublicInternet")");
  EXPECT_EQ(deserialize_json<RoutingDomain>(R"("LocalNetwork")").value(), RoutingDomain::LocalNetwork);
  auto bad_domain = deserialize_json<RoutingDomain>(R"("Local")");
  ASSERT_FALSE(bad_domain.has_value());
  EXPECT_NE(bad_domain.error().to_string().find("expected `LocalNetwork` or `PublicInternet`"), std::string::npos);
}

TEST(AddressingJson, BadInputIsAParseError) {
  struct Case {
    const char* text;
    const char* fragment;
  } cases[] = {
      {R"("UDP")", "internally tagged enum DialInfo"},
      {R"({"socket_address":{"address":{"IPV4":"192.0.2.7"},"port":1}})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"WSS","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":1}})",
       "unknown variant `WSS`, expected one of `UDP`, `TCP`, `WS`"},
      {R"({"kind":7})", "invalid type"},
      {R"({"kind":"WS","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":80}})", "missing field `request`"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":65536}})", "expected u16"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":-1}})", "expected u16"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":1.5}})", "invalid type"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"192.0.2.07"},"port":1}})", "invalid IPv4 address syntax"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"::1"},"port":1}})", "invalid IPv4 address syntax"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV6":"1.2.3.4"},"port":1}})", "invalid IPv6 address syntax"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV6":"fe80::1%1"},"port":1}})", "invalid IPv6 address syntax"},
      {R"({"kind":"UDP","socket_address":{"address":{},"port":1}})", "map with a single key"},
      {R"({"kind":"UDP","socket_address":{"address":"IPV4","port":1}})", "newtype variant"},
      {R"({"kind":"UDP","socket_address":{"address":{"IP":"1.2.3.4"},"port":1}})", "expected `IPV6` or `IPV4`"},
      {R"({"kind":"UDP","socket_address":{"address":7,"port":1}})", "string or map"},
      {R"(["UDP"])", "struct DialInfoUDP with 1 element"},
      {R"(["UDP",{"address":{"IPV4":"1.2.3.4"},"port":1},3])", "struct DialInfoUDP with 1 element"},
      {R"(["UDP",[{"IPV4":"1.2.3.4"}]])", "struct SocketAddress with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_json<DialInfo>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError) << c.text;
    EXPECT_NE(r.error().to_string().find(c.fragment), std::string::npos) << c.text << " -> " << r.error().to_string();
  }
  EXPECT_FALSE(deserialize_json<DialInfoClass>(R"("direct")").has_value());
  EXPECT_FALSE(deserialize_json<AddressTypeSet>("256").has_value());
  EXPECT_FALSE(deserialize_json<AddressTypeSet>("-1").has_value());
  EXPECT_FALSE(
      deserialize_json<UniqueFlow>(
          R"({"flow":{"remote":{"protocol_type":"UDP","socket_address":{"address":{"IPV4":"1.2.3.4"},"port":1}},"local":null},"connection_id":"18446744073709551616"})")
          .has_value());
}

}  // namespace
}  // namespace lumerk::types_json_test
