// The sealing primitives against the shared reference values, and what must
// not open: short, altered, wrong-key, wrong-form and low-order inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/testing/crypto_vectors.h"

namespace messenger::crypto {
namespace {

using messenger::test_vectors::fixed_from_hex;
using messenger::test_vectors::from_hex;
using messenger::test_vectors::messenger_crypto_vectors;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Sealing, ReferenceValues) {
  const auto v = messenger_crypto_vectors();
  std::map<std::string, std::pair<Key, Key>> ids;
  for (const auto& id : v["identity_keys"]) {
    const Key secret = fixed_from_hex<32>(id["secret_hex"]);
    EXPECT_EQ(x25519_public_key(secret), fixed_from_hex<32>(id["public_hex"])) << id["label"];
    ids[id["label"]] = {secret, fixed_from_hex<32>(id["public_hex"])};
  }
  ASSERT_FALSE(v["box_keys"].empty());
  for (const auto& b : v["box_keys"]) {
    const auto& [a_secret, a_public] = ids.at(b["secret_of"]);
    const auto& [b_secret, b_public] = ids.at(b["public_of"]);
    auto ab = derive_box_key(a_secret, b_public);
    auto ba = derive_box_key(b_secret, a_public);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->bytes, fixed_from_hex<32>(b["box_key_hex"]));
    EXPECT_EQ(ba->bytes, ab->bytes);
  }
  ASSERT_FALSE(v["secretbox"].empty());
  for (const auto& s : v["secretbox"]) {
    const Key key = fixed_from_hex<32>(s["key_hex"]);
    const Nonce nonce = fixed_from_hex<24>(s["nonce_hex"]);
    const Bytes plain = from_hex(s["plaintext_hex"]);
    EXPECT_EQ(secretbox_seal(key, nonce, plain), from_hex(s["sealed_hex"]));
    EXPECT_EQ(secretbox_open(key, nonce, from_hex(s["sealed_hex"])), plain);
  }
  ASSERT_FALSE(v["aead"].empty());
  for (const auto& s : v["aead"]) {
    const Key key = fixed_from_hex<32>(s["key_hex"]);
    const Nonce nonce = fixed_from_hex<24>(s["nonce_hex"]);
    const Bytes plain = from_hex(s["plaintext_hex"]);
    const Bytes ad = text_bytes(s["ad_text"]);
    EXPECT_EQ(seal_local_body(key, nonce, plain, ad), from_hex(s["sealed_hex"]));
    EXPECT_EQ(open_local_body(key, nonce, from_hex(s["sealed_hex"]), ad), plain);
  }
}

TEST(Sealing, WhatDoesNotOpen) {
  Key key{};
  key[0] = 7;
  Nonce nonce = random_nonce();
  const Bytes empty_box = secretbox_seal(key, nonce, {});
  ASSERT_EQ(empty_box.size(), kTagSize);
  EXPECT_EQ(secretbox_open(key, nonce, empty_box), Bytes{});
  EXPECT_EQ(open_local_body(key, nonce, *seal_local_body(key, nonce, {}, {}), {}), Bytes{});

  const Bytes plain = text_bytes("a message");
  const Bytes box = secretbox_seal(key, nonce, plain);
  EXPECT_EQ(secretbox_open(key, nonce, std::span(box).first(15)), std::nullopt);
  EXPECT_EQ(secretbox_open(key, nonce, Bytes{}), std::nullopt);
  for (std::size_t bit = 0; bit < box.size() * 8; ++bit) {
    Bytes changed = box;
    changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(secretbox_open(key, nonce, changed), std::nullopt) << bit;
  }
  for (std::size_t bit = 0; bit < 24 * 8; bit += 7) {
    Nonce n = nonce;
    n[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(secretbox_open(key, n, box), std::nullopt) << bit;
  }
  for (std::size_t bit = 0; bit < 32 * 8; bit += 5) {
    Key k = key;
    k[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(secretbox_open(k, nonce, box), std::nullopt) << bit;
  }

  // The two forms do not open each other, and the AD is bound.
  const Bytes ad = text_bytes("wire|dm|1|2");
  const auto body = seal_local_body(key, nonce, plain, ad);
  ASSERT_TRUE(body);
  EXPECT_EQ(open_local_body(key, nonce, *body, ad), plain);
  EXPECT_EQ(secretbox_open(key, nonce, *body), std::nullopt);
  EXPECT_EQ(open_local_body(key, nonce, box, {}), std::nullopt);
  EXPECT_EQ(open_local_body(key, nonce, *body, text_bytes("wire|dm|1|3")), std::nullopt);
  EXPECT_EQ(open_local_body(key, nonce, *body, {}), std::nullopt);
  EXPECT_EQ(open_local_body(key, nonce, std::span(*body).first(15), ad), std::nullopt);
}

TEST(Sealing, LowOrderPeerKeysGiveNoBoxKey) {
  Key secret{};
  secret[3] = 42;
  const std::vector<std::pair<const char*, Key>> low_order = {
      {"zero", Key{}},
      {"one", fixed_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order 8", fixed_from_hex<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"order 8 (other)", fixed_from_hex<32>("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")},
  };
  for (const auto& [name, key] : low_order) EXPECT_FALSE(derive_box_key(secret, key)) << name;
  EXPECT_TRUE(derive_box_key(secret, x25519_public_key(secret)));
}

TEST(Sealing, DigestText) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(text_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(random_nonce(), random_nonce());
}

}  // namespace
}  // namespace messenger::crypto
