// The network key: derived from the password alone, so that every node
// configured with it holds the same bytes; no password, no key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network_key.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::network_key_test {
namespace {

struct Node {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  ~Node() { registry->release_all(); }
};

TEST(NetworkKey, SamePasswordSameKeyAcrossNodes) {
  Node a, b;
  Runtime rt{1};
  const auto ka = derive_network_key(*a.cs, std::string("correct horse"));
  const auto kb = rt.block_on(derive_network_key_async(b.cs, std::string("correct horse")));
  const auto kc = derive_network_key(*a.cs, std::string("correct horse!"));
  ASSERT_TRUE(ka && kb && kc);
  EXPECT_EQ(ka->kind(), kCryptoKindLMK0);
  EXPECT_EQ(ka->bytes().size(), 32u);
  EXPECT_TRUE(std::equal(ka->bytes().begin(), ka->bytes().end(), kb->bytes().begin(), kb->bytes().end()));
  EXPECT_NE(*ka, *kc);
}

TEST(NetworkKey, IsArgon2idSaltedWithTheHashOfThePassword) {
  Node n;
  const std::string password = "p\xc3\xa4ss";  // UTF-8 bytes as given
  const std::vector<uint8_t> bytes(password.begin(), password.end());
  const HashDigest salt = n.cs->generate_hash(bytes);
  const auto expected = n.cs->derive_shared_secret(bytes, salt.value().bytes());
  ASSERT_TRUE(expected.has_value());
  const auto key = derive_network_key(*n.cs, password);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, *expected);
}

TEST(NetworkKey, NoPasswordNoKeyAndNoLine) {
  Node n;
  Runtime rt{1};
  log::ScopedCapture capture;
  EXPECT_FALSE(derive_network_key(*n.cs, std::nullopt).has_value());
  EXPECT_FALSE(derive_network_key(*n.cs, std::string()).has_value());
  EXPECT_FALSE(rt.block_on(derive_network_key_async(n.cs, std::string())).has_value());
  EXPECT_TRUE(capture->matching(log::Level::Info, "net").empty());

  ASSERT_TRUE(derive_network_key(*n.cs, std::string("x")).has_value());
  const auto lines = capture->matching(log::Level::Info, "net");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Using network key");
}

TEST(NetworkKey, DebugTextNeverShowsTheKey) {
  Node n;
  const auto key = derive_network_key(*n.cs, std::string("hunter2"));
  ASSERT_TRUE(key.has_value());
  const std::string text = network_key_debug_text(key);
  EXPECT_EQ(text.find(key->secret_text().substr(5)), std::string::npos);
  EXPECT_NE(text.find("Some("), std::string::npos);
  EXPECT_EQ(network_key_debug_text(std::nullopt), "None");
}

}  // namespace
}  // namespace lumerk::network_key_test
