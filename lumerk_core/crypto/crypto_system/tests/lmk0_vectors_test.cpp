// The LMK0 reference vectors, read at run time, reproduced exactly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "lumerk_core/crypto/crypto_system/ed25519ph.h"
#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::lmk0_vectors_test {
namespace {

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return out;
}
std::vector<uint8_t> utf8(const std::string& s) { return {s.begin(), s.end()}; }

class Lmk0Vectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(testing::vectors_file("lmk0-crypto.json"));
    ASSERT_TRUE(in) << "missing " << testing::vectors_file("lmk0-crypto.json");
    doc_ = new nlohmann::json(nlohmann::json::parse(in));
  }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }
  const nlohmann::json& doc() const { return *doc_; }

  PublicKey pub(const std::string& label) const {
    return PublicKey(kCryptoKindLMK0, BarePublicKey(unhex(key(label).at("public_hex"))));
  }
  SecretKey sec(const std::string& label) const {
    return SecretKey(kCryptoKindLMK0, BareSecretKey(unhex(key(label).at("secret_hex"))));
  }
  const nlohmann::json& key(const std::string& label) const {
    for (const auto& k : doc().at("keys"))
      if (k.at("label") == label) return k;
    throw std::runtime_error("no key " + label);
  }
  static SharedSecret secret_of(const std::string& hex) {
    return SharedSecret(kCryptoKindLMK0, BareSharedSecret(unhex(hex)));
  }

  CryptoSystemLMK0 cs{std::make_shared<ComponentDirectory>()};
  static nlohmann::json* doc_;
};
nlohmann::json* Lmk0Vectors::doc_ = nullptr;

TEST_F(Lmk0Vectors, KeysAndConversionRules) {
  ASSERT_FALSE(doc().at("keys").empty());
  for (const auto& k : doc().at("keys")) {
    const auto seed = unhex(k.at("secret_hex"));
    const auto pk = ed25519ph::public_key_from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(std::vector<uint8_t>(pk.begin(), pk.end()), unhex(k.at("public_hex")));
    const std::string label = k.at("label");
    auto enc = cs.encapsulation_key_from_signing_key(pub(label));
    auto dec = cs.decapsulation_key_from_signing_secret(sec(label));
    ASSERT_TRUE(enc && dec);
    EXPECT_EQ(enc->value().to_vec(), unhex(k.at("x25519_public_rule_p_hex")));
    EXPECT_EQ(dec->value().to_vec(), unhex(k.at("x25519_secret_rule_s_hex")));
    EXPECT_EQ(*cs.validate_keypair(pub(label), sec(label)), true);
  }
}

TEST_F(Lmk0Vectors, Signatures) {
  ASSERT_FALSE(doc().at("signatures").empty());
  for (const auto& v : doc().at("signatures")) {
    const std::string signer = v.at("signer");
    const auto msg = unhex(v.at("message_hex"));
    const auto expected = unhex(v.at("signature_hex"));
    auto sig = cs.sign(pub(signer), sec(signer), msg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->value().to_vec(), expected) << signer << " " << msg.size();
    EXPECT_EQ(*cs.verify(pub(signer), msg, *sig), true);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto flipped = expected;
      flipped[i] ^= 0x01;
      EXPECT_EQ(*cs.verify(pub(signer), msg, Signature(kCryptoKindLMK0, BareSignature(flipped))), false) << i;
    }
    if (!msg.empty()) {
      auto other = msg;
      other.back() ^= 0x80;
      EXPECT_EQ(*cs.verify(pub(signer), other, *sig), false);
    }
  }
}

TEST_F(Lmk0Vectors, Rfc8032PrehashedAbcWithEmptyContext) {
  const auto& v = doc().at("rfc8032_ed25519ph_abc");
  const auto seed = unhex(v.at("secret_hex"));
  const auto pk = unhex(v.at("public_hex"));
  const auto expected = unhex(v.at("signature_hex"));
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  const auto derived = ed25519ph::public_key_from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(std::vector<uint8_t>(derived.begin(), derived.end()), pk);
  const auto ph = ed25519ph::prehash(abc);
  const auto sig = ed25519ph::sign(ph, std::span<const uint8_t, 32>(seed.data(), 32),
                                   std::span<const uint8_t, 32>(pk.data(), 32), "");
  EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()), expected);
  EXPECT_TRUE(ed25519ph::verify_strict(sig, ph, std::span<const uint8_t, 32>(pk.data(), 32), ""));
  EXPECT_FALSE(ed25519ph::verify_strict(sig, ph, std::span<const uint8_t, 32>(pk.data(), 32), "LMK0_SIGN"));
}

TEST_F(Lmk0Vectors, KeyAgreement) {
  ASSERT_FALSE(doc().at("dh").empty());
  for (const auto& v : doc().at("dh")) {
    const std::string a = v.at("public_of"), b = v.at("secret_of");
    auto dh = cs.compute_dh(pub(a), sec(b));
    auto dh_reverse = cs.compute_dh(pub(b), sec(a));
    ASSERT_TRUE(dh && dh_reverse);
    EXPECT_EQ(dh->value().to_vec(), unhex(v.at("compute_dh_hex")));
    EXPECT_EQ(*dh, *dh_reverse);
    const auto domain = unhex(v.at("domain_hex"));
    auto gss = cs.generate_shared_secret(pub(a), sec(b), domain);
    ASSERT_TRUE(gss);
    EXPECT_EQ(gss->value().to_vec(), unhex(v.at("generate_shared_secret_hex")));
    EXPECT_EQ(*cs.generate_shared_secret(pub(b), sec(a), domain), *gss);
  }
}

TEST_F(Lmk0Vectors, AeadAndStream) {
  ASSERT_FALSE(doc().at("aead").empty());
  for (const auto& v : doc().at("aead")) {
    const auto key = secret_of(v.at("key_hex"));
    const Nonce nonce(unhex(v.at("nonce_hex")));
    const auto aad = unhex(v.at("aad_hex"));
    const auto pt = unhex(v.at("plaintext_hex"));
    const auto ct = unhex(v.at("ciphertext_and_tag_hex"));
    const OptionalBytes ad = aad.empty() ? OptionalBytes() : OptionalBytes(aad);
    auto enc = cs.encrypt_aead(pt, nonce, key, ad);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, ct);
    auto dec = cs.decrypt_aead(ct, nonce, key, ad);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, pt);
    std::vector<uint8_t> buf = ct;
    ASSERT_TRUE(cs.decrypt_in_place_aead(buf, nonce, key, OptionalBytes(aad)));
    EXPECT_EQ(buf, pt);
  }
  ASSERT_FALSE(doc().at("stream").empty());
  for (const auto& v : doc().at("stream")) {
    const auto key = secret_of(v.at("key_hex"));
    const Nonce nonce(unhex(v.at("nonce_hex")));
    const auto pt = unhex(v.at("plaintext_hex"));
    const auto ct = unhex(v.at("ciphertext_hex"));
    EXPECT_EQ(*cs.crypt_no_auth_unaligned(pt, nonce, key), ct);
    auto aligned = cs.crypt_no_auth_aligned_8(pt, nonce, key);
    ASSERT_TRUE(aligned);
    EXPECT_EQ(std::vector<uint8_t>(aligned->span().begin(), aligned->span().end()), ct);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned->data()) % 8, 0u);
    auto inplace = pt;
    ASSERT_TRUE(cs.crypt_in_place_no_auth(inplace, nonce, key));
    EXPECT_EQ(inplace, ct);
  }
}

TEST_F(Lmk0Vectors, Blake3) {
  ASSERT_FALSE(doc().at("blake3").empty());
  for (const auto& v : doc().at("blake3")) {
    std::vector<uint8_t> input;
    if (!v.at("input_hex").is_null()) {
      input = unhex(v.at("input_hex"));
    } else {
      const auto& rep = v.at("input_repeat");
      input.assign(rep.at("count").get<std::size_t>(), static_cast<uint8_t>(rep.at("char").get<std::string>()[0]));
    }
    const auto digest = unhex(v.at("digest_hex"));
    EXPECT_EQ(cs.generate_hash(input).value().to_vec(), digest) << input.size();
    EXPECT_TRUE(*cs.validate_hash(input, HashDigest(kCryptoKindLMK0, BareHashDigest(digest))));
  }
}

TEST_F(Lmk0Vectors, Argon2) {
  ASSERT_FALSE(doc().at("argon2").empty());
  for (const auto& v : doc().at("argon2")) {
    const auto password = utf8(v.at("password_utf8"));
    const auto salt = unhex(v.at("salt_hex"));
    const std::string phc = v.at("phc");
    auto derived = cs.derive_shared_secret(password, salt);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->value().to_vec(), unhex(v.at("raw_hex")));
    auto hashed = cs.hash_password(password, salt);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(*hashed, phc);
    EXPECT_EQ(*cs.verify_password(password, phc), true);
    EXPECT_EQ(*cs.verify_password(utf8("wrong"), phc), false);
  }
  ASSERT_FALSE(doc().at("argon2_other_variants").empty());
  for (const auto& v : doc().at("argon2_other_variants")) {
    EXPECT_EQ(*cs.verify_password(utf8(v.at("password_utf8")), v.at("phc").get<std::string>()), true) << v.at("phc");
    EXPECT_EQ(*cs.verify_password(utf8("wrong"), v.at("phc").get<std::string>()), false);
  }
}

TEST_F(Lmk0Vectors, HpkeSealedBlobs) {
  ASSERT_FALSE(doc().at("hpke").empty());
  for (const auto& v : doc().at("hpke")) {
    const std::string who = v.at("recipient");
    const auto ikm = unhex(v.at("ephemeral_ikm_hex"));
    const auto aad = unhex(v.at("aad_hex"));
    const auto pt = unhex(v.at("plaintext_hex"));
    const auto blob = unhex(v.at("sealed_blob_hex"));
    auto recipient = cs.encapsulation_key_from_signing_key(pub(who));
    auto secret = cs.decapsulation_key_from_signing_secret(sec(who));
    ASSERT_TRUE(recipient && secret);
    auto opened = cs.open(*secret, aad, blob);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, pt);
    auto sealed = cs.seal_with_random(*recipient, aad, pt, [&](std::span<uint8_t> out) {
      ASSERT_EQ(out.size(), ikm.size());
      std::copy(ikm.begin(), ikm.end(), out.begin());
    });
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, blob);
  }
}

}  // namespace
}  // namespace lumerk::lmk0_vectors_test
