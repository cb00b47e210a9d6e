#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lumerk_core/core_types/typed_group.h"

namespace lumerk::typed_group_test {
namespace {

NodeId node(std::string_view kind, uint8_t fill) {
  return NodeId(*crypto_kind_from_text(kind), BareNodeId(std::vector<uint8_t>(32, fill)));
}

TEST(TypedGroup, OneEntryPerKindInOrder) {
  NodeIdGroup g;
  g.typed_group_add(node("LMK0", 1));
  g.typed_group_add(node("LMK0", 2));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g.items[0], node("LMK0", 2));

  g.typed_group_add(node("AAAA", 3));
  NodeIdGroup h;
  h.typed_group_add(node("AAAA", 3));
  h.typed_group_add(node("LMK0", 2));
  EXPECT_EQ(g, h);
  EXPECT_EQ(g.items[0].kind(), kCryptoKindLMK0);

  auto from_list = NodeIdGroup::typed_group_from_list({node("BBBB", 1), node("LMK0", 5), node("BBBB", 9)});
  ASSERT_EQ(from_list.size(), 2u);
  EXPECT_EQ(from_list.items[0], node("LMK0", 5));
  EXPECT_EQ(from_list.items[1], node("BBBB", 9));

  EXPECT_TRUE(from_list.typed_group_contains_kind(CryptoKind::from_chars("BBBB")));
  EXPECT_FALSE(from_list.typed_group_contains_kind(CryptoKind::from_chars("AAAA")));
  EXPECT_EQ(*from_list.typed_group_get(CryptoKind::from_chars("BBBB")), node("BBBB", 9));
  EXPECT_FALSE(from_list.typed_group_get(CryptoKind::from_chars("AAAA")).has_value());
  EXPECT_EQ(NodeIdGroup::typed_group_from_value(node("LMK0", 4)).size(), 1u);
}

// An add puts the value where a stable sort would; items put in out of
// order from outside are sorted with it.
TEST(TypedGroup, AddKeepsTheOrderOfASort) {
  NodeIdGroup g;
  for (const char* kind : {"CCCC", "AAAA", "LMK0", "BBBB"}) g.typed_group_add(node(kind, 1));
  ASSERT_EQ(g.size(), 4u);
  EXPECT_TRUE(std::is_sorted(g.items.begin(), g.items.end()));
  EXPECT_EQ(g.items[0].kind(), kCryptoKindLMK0);

  NodeIdGroup unsorted;
  unsorted.items = {node("CCCC", 1), node("AAAA", 1)};
  unsorted.typed_group_add(node("BBBB", 1));
  NodeIdGroup expected;
  for (const char* kind : {"AAAA", "BBBB", "CCCC"}) expected.typed_group_add(node(kind, 1));
  EXPECT_EQ(unsorted, expected);
}

TEST(TypedGroup, TextAndDiagnosticForms) {
  EXPECT_EQ(NodeIdGroup().typed_group_fmt(), "[]");
  const auto one = NodeIdGroup::typed_group_from_value(node("LMK0", 1));
  EXPECT_EQ(one.typed_group_fmt(), "[" + node("LMK0", 1).to_string() + "]");
  EXPECT_EQ(one.typed_group_fmt().size(), 2u + 5 + 43);
  const auto two = NodeIdGroup::typed_group_from_list({node("AAAA", 2), node("LMK0", 1)});
  EXPECT_EQ(two.typed_group_fmt(), "[" + node("LMK0", 1).to_string() + "," + node("AAAA", 2).to_string() + "]");
  EXPECT_EQ(one.debug_text(), "NodeIdGroup { items: [" + node("LMK0", 1).debug_text() + "] }");

  const auto secrets =
      SecretKeyGroup::typed_group_from_value(SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x42))));
  EXPECT_EQ(secrets.debug_text().find(secrets.items[0].value().secret_text()), std::string::npos);
}

TEST(TypedGroup, JsonRoundTripsAndErrors) {
  const auto nodes = NodeIdGroup::typed_group_from_list({node("AAAA", 2), node("LMK0", 1)});
  nlohmann::json j = nodes;
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j[0], node("LMK0", 1).to_string());
  EXPECT_EQ(j.get<NodeIdGroup>(), nodes);

  const auto pks =
      PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3))));
  EXPECT_EQ(nlohmann::json(pks).get<PublicKeyGroup>(), pks);
  const auto sks =
      SecretKeyGroup::typed_group_from_value(SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 4))));
  EXPECT_EQ(nlohmann::json(sks).get<SecretKeyGroup>(), sks);
  const auto sigs = SignatureGroup::typed_group_from_value(
      Signature(CryptoKind::from_chars("ZZZZ"), BareSignature(std::vector<uint8_t>(64, 5))));
  EXPECT_EQ(nlohmann::json(sigs).get<SignatureGroup>(), sigs);

  // Two entries of one kind: the second wins.
  const auto dup = nlohmann::json::array({node("LMK0", 1).to_string(), node("LMK0", 2).to_string()});
  const auto g = dup.get<NodeIdGroup>();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g.items[0], node("LMK0", 2));

  const auto bad = nlohmann::json::array({node("LMK0", 1).to_string(), "LMK0:AA=="});
  try {
    (void)bad.get<NodeIdGroup>();
    ADD_FAILURE() << "no error";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Generic: failed to decode"), std::string::npos) << e.what();
  }
  EXPECT_THROW((void)nlohmann::json("x").get<NodeIdGroup>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace lumerk::typed_group_test
