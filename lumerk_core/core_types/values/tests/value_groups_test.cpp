#include <gtest/gtest.h>

#include "lumerk_core/core_types/values/value_groups.h"

namespace lumerk::value_groups_test {
namespace {

const CryptoKind kAAAA = CryptoKind::from_chars("AAAA");
const CryptoKind kZZZZ = CryptoKind::from_chars("ZZZZ");

PublicKey key(CryptoKind kind, uint8_t fill) { return PublicKey(kind, BarePublicKey(std::vector<uint8_t>(32, fill))); }

TEST(ValueGroups, AddKeepsOneItemPerKindInOrder) {
  PublicKeyGroup g;
  g.typed_group_add(key(kCryptoKindLMK0, 1));
  g.typed_group_add(key(kAAAA, 2));  // sorts after LMK0 although "A" < "L"
  ASSERT_EQ(g.items.size(), 2u);
  EXPECT_EQ(g.items[0].kind(), kCryptoKindLMK0);
  EXPECT_EQ(g.items[1].kind(), kAAAA);

  g.typed_group_add(key(kCryptoKindLMK0, 9));  // replaces in place
  ASSERT_EQ(g.items.size(), 2u);
  EXPECT_EQ(g.items[0], key(kCryptoKindLMK0, 9));
}

TEST(ValueGroups, ContainsAndKinds) {
  PublicKeyGroup g;
  EXPECT_TRUE(typed_group_kinds(g).empty());
  g.typed_group_add(key(kZZZZ, 3));
  g.typed_group_add(key(kAAAA, 2));
  g.typed_group_add(key(kCryptoKindLMK0, 1));
  EXPECT_EQ(typed_group_kinds(g), (std::vector<CryptoKind>{kCryptoKindLMK0, kAAAA, kZZZZ}));

  EXPECT_TRUE(typed_group_contains(g, key(kAAAA, 2)));
  EXPECT_FALSE(typed_group_contains(g, key(kAAAA, 4)));  // right kind, other bytes
  EXPECT_FALSE(typed_group_contains(g, key(CryptoKind::from_chars("BBBB"), 2)));
  EXPECT_FALSE(g.typed_group_get(CryptoKind::from_chars("BBBB")).has_value());
  EXPECT_FALSE(g.typed_group_contains_kind(CryptoKind::from_chars("BBBB")));
}

TEST(ValueGroups, KeyPairGroupAndHalves) {
  const auto pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1)),
                                  BareSecretKey(std::vector<uint8_t>(32, 2)));
  KeyPairGroup g;
  g.typed_group_add(pair);
  EXPECT_TRUE(typed_group_contains(g, pair));
  EXPECT_EQ(typed_group_kinds(g), std::vector<CryptoKind>{kCryptoKindLMK0});
  EXPECT_EQ(key_pair_public(pair), key(kCryptoKindLMK0, 1));
  EXPECT_EQ(key_pair_secret(pair), SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 2))));
}

}  // namespace
}  // namespace lumerk::value_groups_test
