// The JSON form of the answer to "B01T": written with its two members in
// field order, read in its object and array forms, refused whole when any
// part of it does not read.
#include <gtest/gtest.h>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/network_manager/envelopes/boot_v1_response.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"

namespace lumerk::boot_v1_response_test {
namespace {

TEST(BootV1Response, WrittenInFieldOrderAndReadInEachForm) {
  const std::string peer = serialize_json(testing::sample_peer_info());
  const BootV1Response answer{{"a", "b"}, {testing::shared_sample_peer_info()}};
  const std::string text = serialize_json(answer);
  EXPECT_EQ(text, R"({"records":["a","b"],"peers":[)" + peer + "]}");
  EXPECT_EQ(serialize_json(BootV1Response{}), R"({"records":[],"peers":[]})");
  std::string wide_peer = peer;
  wide_peer.replace(wide_peer.find(R"("outbound_protocols":5)"), 22, R"("outbound_protocols":255)");

  struct Case {
    std::string text;
    BootV1Response expected;
  } cases[] = {
      {text, answer},
      {R"({"peers":[)" + peer + R"(],"extra":{"x":[1]},"records":["a","b"]})" + " \n", answer},
      {R"({"records":[],"peers":[]})", {}},
      {R"([["r"],[]])", {{"r"}, {}}},
      // A peer info's protocol set keeps its defined bits.
      {R"({"records":[],"peers":[)" + wide_peer + "]}",
       {{}, {std::make_shared<const PeerInfo>(deserialize_json<PeerInfo>(wide_peer).value())}}},
  };
  for (const auto& c : cases) {
    auto r = boot_v1_response_from_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << "\n" << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  EXPECT_EQ(boot_v1_response_from_json(cases[4].text)->peers[0]->node_info().outbound_protocols(),
            ProtocolTypeSet::all());
}

TEST(BootV1Response, RefusedWholeWhenAnyPartDoesNotRead) {
  const std::string peer = serialize_json(testing::sample_peer_info());
  const std::string unsigned_peer = peer.substr(0, peer.find(R"(,"signatures")")) + "}";
  struct Case {
    std::string text;
    const char* failure;
  } cases[] = {
      {R"({"records":["a"]})", "missing field `peers`"},
      {R"({"peers":[]})", "missing field `records`"},
      {R"({"records":["a",5],"peers":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"records":"a","peers":[]})", "invalid type: string \"a\", expected a sequence"},
      {R"({"records":[],"peers":[)" + unsigned_peer + "]}", "missing field `signatures`"},
      {R"({"records":[],"peers":[]} {})", "trailing characters"},
      {R"({"records":[],"peers":[],"records":[]})", "duplicate field `records`"},
      {R"([["a"]])", "invalid length 1, expected struct BootV1Response with 2 elements"},
      {R"([[],[],[]])", "invalid length 3, expected struct BootV1Response with 2 elements"},
      {R"("records")", "invalid type: string \"records\", expected struct BootV1Response"},
  };
  for (const auto& c : cases) {
    auto r = boot_v1_response_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError);
    EXPECT_NE(r.error().to_string().find(c.failure), std::string::npos) << c.text << "\n" << r.error().to_string();
  }
}

}  // namespace
}  // namespace lumerk::boot_v1_response_test
