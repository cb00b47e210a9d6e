// JSON forms of peer infos and the records nested in them: a checked-in
// golden text, the accepted read forms, and one table of edge cases made
// by changing one piece of the golden text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/routing_table/buckets/capability_counts.h"
#include "lumerk_core/net_base/peers/peer_info_json.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::peer_info_json_test {
namespace {

std::string golden_text() {
  std::ifstream in(testing::source_dir() / "lumerk_core/routing_table/tests/data/peer_info.json", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

JsonValue tree(std::string_view text) { return parse_json_value(text).value(); }

std::string text_of(const JsonValue& v) {
  JsonWriter w;
  json_write_as(w, v);
  return std::move(w).text();
}

// Every object with a "kind" member gets it moved to the end.
JsonValue kind_last(const JsonValue& v) {
  std::vector<JsonValue> items;
  std::optional<JsonValue> kind;
  for (const auto& e : v.items()) {
    JsonValue inner = v.is_object() ? kind_last(e).with_key(e.key()) : kind_last(e);
    if (v.is_object() && e.key() == "kind") {
      kind = std::move(inner);
      continue;
    }
    items.push_back(std::move(inner));
  }
  if (kind) items.push_back(std::move(*kind));
  if (v.is_object()) return JsonValue::object(std::move(items));
  if (v.is_array()) return JsonValue::array(std::move(items));
  return v;
}

// Every record object becomes the array of its values in field order (the
// writer's member order); externally tagged choices (an address, a crypto
// info) stay objects of one member.
JsonValue as_arrays(const JsonValue& v) {
  const bool tagged = v.is_object() && v.items().size() == 1 &&
                      (v.items()[0].key() == "IPV4" || v.items()[0].key() == "IPV6" || v.items()[0].key() == "LMK0");
  std::vector<JsonValue> items;
  for (const auto& e : v.items()) {
    items.push_back(tagged ? as_arrays(e).with_key(e.key()) : as_arrays(e));
  }
  if (tagged) return JsonValue::object(std::move(items));
  if (v.is_object() || v.is_array()) return JsonValue::array(std::move(items));
  return v;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string key_text(uint8_t fill, std::size_t n) {
  return "LMK0:" + BareNodeId(std::vector<uint8_t>(n, fill)).to_string();
}

TEST(PeerInfoJson, GoldenTextIsWrittenByteForByteAndReadsBackInEveryForm) {
  const std::string golden = golden_text();
  ASSERT_FALSE(golden.empty());
  const PeerInfo sample = testing::sample_peer_info();
  EXPECT_EQ(serialize_json(sample), golden);

  const std::string kind_last_text = text_of(kind_last(tree(golden)));
  ASSERT_NE(kind_last_text.find(R"("port":5150},"kind":"UDP"})"), std::string::npos) << kind_last_text;
  const std::string arrays_text = text_of(as_arrays(tree(golden)));
  ASSERT_EQ(arrays_text.rfind(R"(["PublicInternet",["LMK0:)", 0), 0u) << arrays_text;
  for (const std::string& text : {golden, kind_last_text, arrays_text}) {
    auto read = deserialize_json<PeerInfo>(text);
    ASSERT_TRUE(read.has_value()) << text << "\n" << read.error().to_string();
    EXPECT_EQ(*read, sample);
    EXPECT_EQ(serialize_json(*read), golden);
  }

  // A shared peer info has the same form; a list of two reads back equal.
  const std::vector<PeerInfo> list = {sample, testing::sample_peer_info(0x55)};
  const std::string list_text = serialize_json(list);
  EXPECT_EQ(list_text, "[" + golden + "," + serialize_json(testing::shared_sample_peer_info(0x55)) + "]");
  auto read_list = peer_info_list_from_json(" " + list_text + " \n");
  ASSERT_TRUE(read_list.has_value()) << read_list.error().to_string();
  EXPECT_EQ(*read_list, list);
  EXPECT_EQ(peer_info_list_from_json("[]").value(), std::vector<PeerInfo>{});

  // A node info with empty lists keeps an empty array for each.
  const NodeInfo empty;
  EXPECT_EQ(serialize_json(empty),
            R"({"timestamp":"0","envelope_support":[],"crypto_info_list":[],"capabilities":[],)"
            R"("outbound_protocols":0,"address_types":0,"dial_info_detail_list":[],"relay_info_list":[]})");
  EXPECT_EQ(deserialize_json<NodeInfo>(serialize_json(empty)).value(), empty);
}

TEST(PeerInfoJson, PeerInfoListRefusesWhatIsNotOneArrayOfPeerInfos) {
  const std::string golden = golden_text();
  struct Case {
    std::string text;
    const char* failure;
  } cases[] = {
      {"[" + golden + "] x", "trailing characters"},
      {"[" + golden + "][]", "trailing characters"},
      {golden, "invalid type: map, expected a sequence"},
      {"[" + golden + ",7]", "invalid type: integer `7`, expected struct PeerInfo"},
      {"[" + golden, "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = peer_info_list_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError);
    EXPECT_NE(r.error().to_string().find(c.failure), std::string::npos) << r.error().to_string();
  }
}

TEST(PeerInfoJson, EdgeCasesOfTheNestedForms) {
  const std::string golden = golden_text();
  const std::string own_id = key_text(0x11, 32);
  using Check = std::function<void(const PeerInfo&)>;
  const auto outbound = [](ProtocolTypeSet want) -> Check {
    return [want](const PeerInfo& p) { EXPECT_EQ(p.node_info().outbound_protocols(), want); };
  };
  const auto address_types = [](AddressTypeSet want) -> Check {
    return [want](const PeerInfo& p) { EXPECT_EQ(p.node_info().address_types(), want); };
  };
  const auto first_address = [](const char* want) -> Check {
    return [want](const PeerInfo& p) {
      EXPECT_EQ(p.node_info().dial_info_detail_list()[1].dial_info.address(), Address::parse(want).value());
      EXPECT_NE(serialize_json(p).find(std::string(R"({"IPV6":")") + want + "\"}"), std::string::npos);
    };
  };
  struct Case {
    const char* what;
    std::string from, to;
    const char* failure;  // null: reads
    Check check;
  } cases[] = {
      {"protocol bits beyond WS are dropped", R"("outbound_protocols":5)", R"("outbound_protocols":255)", nullptr,
       outbound(ProtocolTypeSet::all())},
      {"15 is all three protocols", R"("outbound_protocols":5)", R"("outbound_protocols":15)", nullptr,
       outbound(ProtocolTypeSet::all())},
      {"8 is no protocol", R"("outbound_protocols":5)", R"("outbound_protocols":8)", nullptr,
       outbound(ProtocolTypeSet{})},
      {"256 is no 8-bit set", R"("outbound_protocols":5)", R"("outbound_protocols":256)",
       "invalid value: integer `256`, expected u8", nullptr},
      {"a fraction is no set", R"("outbound_protocols":5)", R"("outbound_protocols":5.0)",
       "invalid type: floating point `5.0`, expected u8", nullptr},
      {"address types 2 is IPv4 alone", R"("address_types":3)", R"("address_types":2)", nullptr,
       address_types({AddressType::IPV4})},
      {"address types 4 is none", R"("address_types":3)", R"("address_types":4)", nullptr,
       address_types(AddressTypeSet{})},
      {"port 65535", R"("port":5150)", R"("port":65535)", nullptr,
       [](const PeerInfo& p) { EXPECT_EQ(p.node_info().dial_info_detail_list()[0].dial_info.port(), 65535); }},
      {"port 65536", R"("port":5150)", R"("port":65536)", "invalid value: integer `65536`, expected u16", nullptr},
      {"port -1", R"("port":5150)", R"("port":-1)", "invalid value: integer `-1`, expected u16", nullptr},
      {"an address of two members", R"({"IPV4":"192.0.2.7"})", R"({"IPV4":"192.0.2.7","IPV6":"::1"})",
       "invalid value: map, expected map with a single key", nullptr},
      {"an address as a bare name", R"({"IPV4":"192.0.2.7"})", R"("IPV4")",
       "invalid type: unit variant, expected newtype variant", nullptr},
      {"an IPv4 number with a leading zero", R"("192.0.2.7")", R"("192.0.2.07")", "invalid IPv4 address syntax",
       nullptr},
      {"an IPv4 member with colon text", R"({"IPV4":"192.0.2.7"})", R"({"IPV4":"::1"})", "invalid IPv4 address syntax",
       nullptr},
      {"an IPv6 text with a zone", R"("2001:db8::7")", R"("fe80::1%1")", "invalid IPv6 address syntax", nullptr},
      {"the IPv6 loopback is written ::1", R"("2001:db8::7")", R"("0:0:0:0:0:0:0:1")", nullptr, first_address("::1")},
      {"a mapped address keeps its dotted tail", R"("2001:db8::7")", R"("::FFFF:c000:0207")", nullptr,
       first_address("::ffff:192.0.2.7")},
      {"a compatible address is written in groups", R"("2001:db8::7")", R"("::192.0.2.1")", nullptr,
       first_address("::c000:201")},
      {"the longest zero run is compressed", R"("2001:db8::7")", R"("1:0:0:1:0:0:0:1")", nullptr,
       first_address("1:0:0:1::1")},
      {"the first of two equal zero runs is compressed", R"("2001:db8::7")", R"("2001:0:0:1:0:0:1:1")", nullptr,
       first_address("2001::1:0:0:1:1")},
      {"a single zero group stays", R"("2001:db8::7")", R"("2001:db8:0:1:1:1:1:1")", nullptr,
       first_address("2001:db8:0:1:1:1:1:1")},
      {"an unknown dial info kind", R"("kind":"WS")", R"("kind":"WSS")",
       "unknown variant `WSS`, expected one of `UDP`, `TCP`, `WS`", nullptr},
      {"a WS dial info without its request", R"(,"request":"[2001:db8::7]:5150/ws")", "", "missing field `request`",
       nullptr},
      {"a message given as text", "[0,1,2,254,255]", R"("AB")", nullptr,
       [](const PeerInfo& p) {
         EXPECT_EQ(p.node_info_message(), (std::vector<uint8_t>{65, 66}));
         EXPECT_NE(serialize_json(p).find(R"("node_info_message":[65,66])"), std::string::npos);
       }},
      {"a message byte above 255", "[0,1,2,254,255]", "[256]", "invalid value: integer `256`, expected u8", nullptr},
      {"no signatures member (an unknown one instead)", R"("signatures":)", R"("signature":)",
       "missing field `signatures`", nullptr},
      {"two LMK0 node ids keep the second", "[\"" + own_id + "\"]",
       "[\"" + key_text(0x55, 32) + "\",\"" + own_id + "\"]", nullptr,
       [&](const PeerInfo& p) {
         EXPECT_EQ(p.node_ids().size(), 1u);
         EXPECT_EQ(p.node_ids().items[0].to_string(), own_id);
       }},
      {"a node id without a kind is LMK0", "\"" + own_id + "\"", "\"" + own_id.substr(5) + "\"", nullptr,
       [&](const PeerInfo& p) { EXPECT_EQ(p.node_ids().items[0].to_string(), own_id); }},
      {"a node id that is not base64url", own_id, "LMK0:*not*base64*", "Generic: failed to decode", nullptr},
      {"a relay kind as a unit variant object", R"("relay_kind":"Outbound")", R"("relay_kind":{"Inbound":null})",
       nullptr,
       [](const PeerInfo& p) { EXPECT_EQ(p.node_info().relay_info_list()[0].relay_kind(), RelayKind::Inbound); }},
      {"a relay kind in lower case", R"("relay_kind":"Outbound")", R"("relay_kind":"inbound")",
       "unknown variant `inbound`, expected `Inbound` or `Outbound`", nullptr},
      {"a crypto info as the bare kind", R"([{"LMK0":{"public_key":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI"}}])",
       R"(["LMK0"])", "invalid type: unit variant, expected struct variant", nullptr},
      {"a crypto info of another kind", R"({"LMK0":{"public_key")", R"({"LMK1":{"public_key")",
       "unknown variant `LMK1`, expected `LMK0`", nullptr},
      {"a crypto info record as an array", R"({"LMK0":{"public_key":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI"}})",
       R"({"LMK0":["IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI"]})", nullptr,
       [](const PeerInfo& p) { EXPECT_EQ(p.node_info().crypto_info_list().size(), 1u); }},
      {"an envelope code of three characters", R"(["ENV0"])", R"(["ENV"])",
       "Parse error: 'could not convert slice to array' with value 'ENV'", nullptr},
      {"an envelope code of five characters", R"(["ENV0"])", R"(["ENV00"])",
       "Parse error: 'could not convert slice to array' with value 'ENV00'", nullptr},
      {"lists keep their order and repeats", R"(["ROUT","SGNL"])", R"(["SGNL","ROUT","SGNL"])", nullptr,
       [](const PeerInfo& p) {
         EXPECT_EQ(p.node_info().capabilities(),
                   (std::vector<Capability>{Capability::from_chars("SGNL"), Capability::from_chars("ROUT"),
                                            Capability::from_chars("SGNL")}));
       }},
      {"a timestamp with a plus sign", R"("timestamp":"1700000000123456")", R"("timestamp":"+5")", nullptr,
       [](const PeerInfo& p) { EXPECT_EQ(p.node_info().timestamp(), 5u); }},
      {"a timestamp as a number", R"("timestamp":"1700000000123456")", R"("timestamp":5)",
       "invalid type: integer `5`, expected a string", nullptr},
      {"a relay info without its kind", R"(,"relay_kind":"Outbound")", "", "missing field `relay_kind`", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = replaced(golden, c.from, c.to);
    auto r = deserialize_json<PeerInfo>(text);
    if (c.failure) {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError);
      EXPECT_NE(r.error().to_string().find(c.failure), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << text << "\n" << r.error().to_string();
    c.check(*r);
  }

  // The array form must hold all five fields.
  JsonValue four = tree(text_of(as_arrays(tree(golden))));
  std::vector<JsonValue> items = four.items();
  items.pop_back();
  auto short_array = deserialize_json<PeerInfo>(text_of(JsonValue::array(std::move(items))));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_NE(short_array.error().to_string().find("invalid length 4, expected struct PeerInfo with 5 elements"),
            std::string::npos)
      << short_array.error().to_string();
}

TEST(PeerInfoJson, CapabilityCountsArePlainNumbers) {
  const CapabilityCounts counts{3, 2, 18446744073709551615ull};
  const std::string text = serialize_json(counts);
  EXPECT_EQ(
      text,
      R"({"any_capabilities":3,"connectivity_capabilities":2,"distance_metric_capabilities":18446744073709551615})");
  EXPECT_EQ(deserialize_json<CapabilityCounts>(text).value(), counts);
  EXPECT_EQ(deserialize_json<CapabilityCounts>("[3,2,18446744073709551615]").value(), counts);
  struct Case {
    const char* text;
    const char* failure;
  } cases[] = {
      {R"({"any_capabilities":"3","connectivity_capabilities":2,"distance_metric_capabilities":1})",
       "invalid type: string \"3\", expected u64"},
      {R"({"any_capabilities":3,"connectivity_capabilities":2})", "missing field `distance_metric_capabilities`"},
      {"[3,2]", "invalid length 2, expected struct CapabilityCounts with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_json<CapabilityCounts>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().to_string().find(c.failure), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace lumerk::peer_info_json_test
