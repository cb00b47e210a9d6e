// Behaviour and failure cases of the LMK0 crypto system.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include "lumerk_core/crypto/crypto_system/ed25519ph.h"
#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk::lmk0_test {
namespace {

using Bytes_ = std::vector<uint8_t>;

class Lmk0 : public ::testing::Test {
 protected:
  CryptoSystemLMK0 cs{std::make_shared<ComponentDirectory>()};
  KeyPair a = cs.generate_keypair();
  KeyPair b = cs.generate_keypair();
  PublicKey pa = key_pair_public(a), pb = key_pair_public(b);
  SecretKey sa = key_pair_secret(a), sb = key_pair_secret(b);
  const Bytes_ msg = Bytes_{'h', 'e', 'l', 'l', 'o'};

  static PublicKey pk(const Bytes_& b, CryptoKind k = kCryptoKindLMK0) { return PublicKey(k, BarePublicKey(b)); }
  static Signature sig(const Bytes_& b) { return Signature(kCryptoKindLMK0, BareSignature(b)); }
  static SharedSecret ss(const Bytes_& b, CryptoKind k = kCryptoKindLMK0) {
    return SharedSecret(k, BareSharedSecret(b));
  }
};

TEST_F(Lmk0, SizesAndChecks) {
  EXPECT_EQ(cs.kind(), kCryptoKindLMK0);
  const std::size_t sizes[] = {cs.shared_secret_length(),     cs.nonce_length(),
                               cs.hash_digest_length(),       cs.public_key_length(),
                               cs.secret_key_length(),        cs.encapsulation_key_length(),
                               cs.decapsulation_key_length(), cs.signature_length(),
                               cs.aead_tag_length(),          cs.aead_overhead()};
  const std::size_t expected[] = {32, 24, 32, 32, 32, 32, 32, 64, 16, 16};
  EXPECT_TRUE(std::equal(std::begin(sizes), std::end(sizes), std::begin(expected)));

  const CryptoKind other = CryptoKind::from_chars("ABCD");
  struct Case {
    APIResult<void> result;
    std::string text;
  };
  const Case cases[] = {
      {cs.check_public_key(pk(Bytes_(31), other)), "Generic: incorrect public key kind"},
      {cs.check_public_key(pk(Bytes_(31))), "Generic: invalid public key length: 31 != 32"},
      {cs.check_nonce(Nonce(Bytes_(23))), "Generic: invalid nonce length: 23 != 24"},
      {cs.check_shared_secret(ss(Bytes_(32), other)), "Generic: incorrect shared secret kind"},
      {cs.check_shared_secret(ss(Bytes_(33))), "Generic: invalid shared secret length: 33 != 32"},
      {cs.check_hash_digest(HashDigest(kCryptoKindLMK0, BareHashDigest(Bytes_(31)))),
       "Generic: invalid hash digest length: 31 != 32"},
      {cs.check_secret_key(SecretKey(other, BareSecretKey(Bytes_(32)))), "Generic: incorrect secret key kind"},
      {cs.check_signature(sig(Bytes_(63))), "Generic: invalid signature length: 63 != 64"},
      {cs.check_keypair(make_key_pair(other, BarePublicKey(Bytes_(32)), BareSecretKey(Bytes_(32)))),
       "Generic: incorrect keypair kind"},
      {cs.check_keypair(make_key_pair(kCryptoKindLMK0, BarePublicKey(Bytes_(32)), BareSecretKey(Bytes_(3)))),
       "Generic: invalid secret key length: 3 != 32"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().to_string(), c.text);
  }
  EXPECT_TRUE(cs.check_keypair(a));
  EXPECT_EQ(cs.random_nonce().size(), 24u);
  EXPECT_EQ(cs.random_shared_secret().bytes().size(), 32u);
  EXPECT_EQ(cs.random_bytes(7).size(), 7u);
  EXPECT_NE(cs.random_shared_secret(), cs.random_shared_secret());
}

TEST_F(Lmk0, SignAndVerify) {
  EXPECT_TRUE(*cs.validate_keypair(pa, sa));
  EXPECT_FALSE(*cs.validate_keypair(pa, sb));
  auto s = cs.sign(pa, sa, msg);
  ASSERT_TRUE(s);
  EXPECT_TRUE(*cs.verify(pa, msg, *s));
  EXPECT_FALSE(*cs.verify(pb, msg, *s));
  EXPECT_FALSE(*cs.verify(pa, Bytes_{'h'}, *s));

  auto bad_pair = cs.sign(pa, sb, msg);
  ASSERT_FALSE(bad_pair);
  EXPECT_EQ(bad_pair.error().variant(), LumerkAPIError::Variant::ParseError);
  EXPECT_EQ(bad_pair.error().message(), "Keypair is invalid");

  // A 32-byte key that is not a point: y = 2 has no x.
  Bytes_ not_a_point(32);
  not_a_point[0] = 2;
  auto r = cs.verify(pk(not_a_point), msg, *s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Parse error: 'Public key is invalid' with value '" + pk(not_a_point).to_string() + "'");
  EXPECT_EQ(cs.verify(pk(Bytes_(31)), msg, *s).error().to_string(), "Generic: invalid public key length: 31 != 32");
  // The key is judged before the signature and before the ranges.
  EXPECT_EQ(cs.verify(pk(not_a_point), msg, sig(Bytes_(64, 0xff))).error().message(), "Public key is invalid");
  Bytes_ buf(80);
  EXPECT_EQ(cs.verify_in_place(pk(not_a_point), buf, 0, 81, 0).error().message(), "Public key is invalid");
  EXPECT_EQ(cs.verify_in_place(pk(not_a_point), buf, 0, 10, 70).error().message(), "Public key is invalid");
  EXPECT_EQ(cs.verify_in_place(pk(not_a_point), buf, 0, 10, 16).error().message(), "Public key is invalid");
}

// A pair found sound once is not checked by derivation again, yet every
// other public key with the same secret (and the same public key with
// another secret) keeps failing, before and after the sound pair was used.
TEST_F(Lmk0, SigningPairCheckHoldsAcrossRepeatedSigns) {
  struct Case {
    const PublicKey& key;
    const SecretKey& secret;
    bool ok;
  };
  const Case cases[] = {{pb, sa, false}, {pa, sa, true}, {pb, sa, false}, {pa, sb, false},
                        {pa, sa, true},  {pb, sb, true}, {pa, sb, false}, {pb, sa, false}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto s = cs.sign(c.key, c.secret, msg);
      ASSERT_EQ(bool(s), c.ok);
      Bytes_ buf(80, 1);
      auto in_place = cs.sign_in_place(c.key, c.secret, buf, 0, 16, 16);
      ASSERT_EQ(bool(in_place), c.ok);
      if (!c.ok) {
        EXPECT_EQ(s.error().message(), "Keypair is invalid");
        EXPECT_EQ(in_place.error().message(), "Keypair is invalid");
        continue;
      }
      EXPECT_TRUE(*cs.verify(c.key, msg, *s));
      EXPECT_TRUE(*cs.verify_in_place(c.key, buf, 0, 16, 16));
    }
  }
  // More sound pairs than the cache keeps: the first is checked again and
  // still signs; a mismatched key still fails.
  for (int i = 0; i < 100; ++i) {
    const KeyPair k = cs.generate_keypair();
    ASSERT_TRUE(cs.sign(key_pair_public(k), key_pair_secret(k), msg));
  }
  EXPECT_TRUE(cs.sign(pa, sa, msg));
  EXPECT_FALSE(cs.sign(pb, sa, msg));
}

TEST_F(Lmk0, SignAndVerifyInPlace) {
  // message || signature in one buffer
  Bytes_ buf(msg);
  buf.resize(msg.size() + 64);
  ASSERT_TRUE(cs.sign_in_place(pa, sa, buf, 0, msg.size(), msg.size()));
  const Bytes_ placed(buf.begin() + 5, buf.end());
  EXPECT_EQ(placed, cs.sign(pa, sa, msg)->value().to_vec());
  EXPECT_TRUE(*cs.verify_in_place(pa, buf, 0, msg.size(), msg.size()));
  EXPECT_TRUE(*cs.verify(pa, msg, sig(placed)));
  buf[0] ^= 1;
  EXPECT_FALSE(*cs.verify_in_place(pa, buf, 0, msg.size(), msg.size()));

  Bytes_ small(100, 7);
  const Bytes_ before = small;
  auto range = cs.sign_in_place(pa, sa, small, 10, 101, 0);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().to_string(), "Invalid argument: 'range is out of bounds' for 'range' with value '10..101'");
  EXPECT_EQ(cs.sign_in_place(pa, sa, small, 20, 10, 0).error().value(), "20..10");
  auto pos = cs.sign_in_place(pa, sa, small, 0, 10, 90);
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().to_string(), "Parse error: 'signature index is out of bounds' with value '90'");
  EXPECT_EQ(small, before);
  EXPECT_EQ(cs.sign_in_place(pa, sa, small, 0, 10, SIZE_MAX - 10).error().message(),
            "signature index is out of bounds");

  EXPECT_EQ(cs.verify_in_place(pa, small, 0, 101, 0).error().to_string(), "Internal: range is out of bounds");
  EXPECT_EQ(cs.verify_in_place(pa, small, 0, 10, 90).error().to_string(), "Internal: signature index is out of bounds");
  // An empty range signs the empty message.
  Bytes_ empty_sig(64);
  ASSERT_TRUE(cs.sign_in_place(pa, sa, empty_sig, 0, 0, 0));
  EXPECT_TRUE(*cs.verify(pa, {}, sig(empty_sig)));
}

// 256-bit little-endian a + b.
Bytes_ add_le(const Bytes_& a, const uint8_t* b) {
  Bytes_ out(32);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = a[i] + b[i] + carry;
    out[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

TEST_F(Lmk0, StrictVerificationRefusals) {
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  const Bytes_ good = cs.sign(pa, sa, msg)->value().to_vec();
  const Bytes_ r(good.begin(), good.begin() + 32);
  const Bytes_ s(good.begin() + 32, good.end());

  Bytes_ s_is_l = r;
  s_is_l.insert(s_is_l.end(), kL, kL + 32);
  EXPECT_FALSE(*cs.verify(pa, msg, sig(s_is_l)));

  // S + L satisfies the group equation; only the canonical-S rule refuses it.
  Bytes_ s_plus_l = r;
  const Bytes_ sl = add_le(s, kL);
  s_plus_l.insert(s_plus_l.end(), sl.begin(), sl.end());
  EXPECT_FALSE(*cs.verify(pa, msg, sig(s_plus_l)));

  // Small-order A (the identity): [k]A vanishes, so R = [S]B satisfies the
  // equation for any message; only the small-order rule refuses it.
  Bytes_ identity(32);
  identity[0] = 1;
  uint8_t scalar[32] = {0};
  scalar[0] = 5;
  Bytes_ forged(64);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(forged.data(), scalar), 0);
  std::memcpy(forged.data() + 32, scalar, 32);
  auto ph = ed25519ph::prehash(msg);
  EXPECT_FALSE(ed25519ph::verify_strict(std::span<const uint8_t, 64>(forged.data(), 64), ph,
                                        std::span<const uint8_t, 32>(identity.data(), 32), "LMK0_SIGN"));
  EXPECT_FALSE(*cs.verify(pk(identity), msg, sig(forged)));

  // Small-order R: every encoding of a point of small order.
  for (int i = 0; i < 8; ++i) {
    Bytes_ small_r(32);
    if (i == 0) small_r[0] = 1;      // identity
    if (i == 1) small_r[31] = 0x80;  // y = 0 with the sign bit
    if (i == 2) {
      small_r.assign(32, 0xff);
      small_r[0] = 0xec;
      small_r[31] = 0x7f;
    }  // y = -1
    if (i == 3) {
      small_r.assign(32, 0xff);
      small_r[0] = 0xee;
      small_r[31] = 0x7f;
    }  // p + 1
    if (i >= 4) small_r = identity, small_r[31] |= static_cast<uint8_t>(i == 4 ? 0x80 : 0);
    EXPECT_TRUE(ed25519ph::has_small_order(std::span<const uint8_t, 32>(small_r.data(), 32))) << i;
    Bytes_ with_r = small_r;
    with_r.insert(with_r.end(), s.begin(), s.end());
    EXPECT_FALSE(*cs.verify(pa, msg, sig(with_r))) << i;
  }
  EXPECT_FALSE(ed25519ph::has_small_order(std::span<const uint8_t, 32>(pa.bytes().data(), 32)));
  EXPECT_TRUE(*cs.verify(pa, msg, sig(good)));
}

TEST_F(Lmk0, KeyAgreement) {
  auto ab = cs.compute_dh(pb, sa);
  auto ba = cs.compute_dh(pa, sb);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->kind(), kCryptoKindLMK0);

  const Bytes_ d1{'x'}, d2{'y'};
  EXPECT_EQ(*cs.generate_shared_secret(pb, sa, d1), *cs.generate_shared_secret(pa, sb, d1));
  EXPECT_NE(*cs.generate_shared_secret(pb, sa, d1), *cs.generate_shared_secret(pb, sa, d2));
  // Empty domain: BLAKE3(dh || "LUMERK_API").
  Bytes_ joined = ab->value().to_vec();
  for (char c : std::string_view("LUMERK_API")) joined.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(cs.generate_shared_secret(pb, sa, {})->value().to_vec(), cs.generate_hash(joined).value().to_vec());

  Bytes_ identity(32);
  identity[0] = 1;
  EXPECT_EQ(cs.compute_dh(pk(identity), sa).error().to_string(), "Generic: dh was not contributory");
  EXPECT_EQ(cs.generate_shared_secret(pk(identity), sa, d1).error().to_string(), "Generic: dh was not contributory");
  EXPECT_EQ(cs.compute_dh(pk(Bytes_(31)), sa).error().to_string(), "Internal: could not convert slice to array");
  Bytes_ not_a_point(32);
  not_a_point[0] = 2;
  EXPECT_EQ(cs.compute_dh(pk(not_a_point), sa).error().variant(), LumerkAPIError::Variant::Internal);

  // The converted keys form a working X25519 pair.
  auto enc = cs.encapsulation_key_from_signing_key(pa);
  auto dec = cs.decapsulation_key_from_signing_secret(sa);
  ASSERT_TRUE(enc && dec);
  uint8_t pub[32];
  crypto_scalarmult_base(pub, dec->bytes().data());
  EXPECT_EQ(Bytes_(pub, pub + 32), enc->value().to_vec());

  auto bad = cs.decapsulation_key_from_signing_secret(SecretKey(kCryptoKindLMK0, BareSecretKey(Bytes_(33))));
  EXPECT_EQ(bad.error().to_string(),
            "Invalid argument: 'decapsulation_key_from_signing_secret' for 'secret' with value '33'");
  auto bad_key = cs.encapsulation_key_from_signing_key(pk(Bytes_(31)));
  EXPECT_EQ(bad_key.error().to_string(),
            "Invalid argument: 'encapsulation_key_from_signing_key' for 'key' with value 'Internal: could not convert "
            "slice to array'");
}

TEST_F(Lmk0, SealAndOpen) {
  const auto enc = *cs.encapsulation_key_from_signing_key(pa);
  const auto dec = *cs.decapsulation_key_from_signing_secret(sa);
  const Bytes_ aad{'a', 'd'};

  auto empty = cs.seal(enc, aad, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 53u);
  EXPECT_TRUE(cs.open(dec, aad, *empty)->empty());

  auto one = cs.seal(enc, aad, msg);
  auto two = cs.seal(enc, aad, msg);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(*cs.open(dec, aad, *one), msg);
  EXPECT_EQ(cs.open(dec, Bytes_{}, *one).error().variant(), LumerkAPIError::Variant::Generic);
  for (std::size_t i = 5; i < one->size(); ++i) {
    auto changed = *one;
    changed[i] ^= 0x20;
    EXPECT_EQ(cs.open(dec, aad, changed).error().variant(), LumerkAPIError::Variant::Generic) << i;
  }

  const KeyPair hp = cs.generate_hpke_keypair();
  auto sealed = cs.seal(key_pair_public(hp), {}, msg);
  EXPECT_EQ(*cs.open(key_pair_secret(hp), {}, *sealed), msg);

  // The reader's order: truncation below 5 bytes, version, kind, full header.
  struct Case {
    Bytes_ blob;
    std::string text;
  };
  auto blob_of = [](std::size_t n, uint8_t version, const char* kind) {
    Bytes_ b(n, 0);
    if (n > 0) b[0] = version;
    for (std::size_t i = 0; i < 4 && 1 + i < n; ++i) b[1 + i] = static_cast<uint8_t>(kind[i]);
    return b;
  };
  const Case cases[] = {
      {Bytes_{}, "Parse error: 'sealed blob is truncated' with value '0'"},
      {blob_of(4, 1, "LMK0"), "Parse error: 'sealed blob is truncated' with value '4'"},
      {blob_of(5, 2, "LMK0"), "Parse error: 'unsupported hpke version' with value '2'"},
      {blob_of(10, 1, "ABCD"),
       "Invalid argument: 'sealed blob crypto kind does not match' for 'sealed' with value 'ABCD'"},
      {blob_of(36, 1, "LMK0"), "Parse error: 'sealed blob is truncated' with value '36'"},
  };
  for (const auto& c : cases) EXPECT_EQ(cs.open(dec, {}, c.blob).error().to_string(), c.text);
  EXPECT_EQ(cs.open(dec, {}, blob_of(37, 1, "LMK0")).error().variant(), LumerkAPIError::Variant::Generic);

  auto short_key = cs.seal(pk(Bytes_(31)), {}, msg);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().context(), "hpke_seal");
  EXPECT_EQ(short_key.error().argument(), "recipient");
  auto short_secret = cs.open(SecretKey(kCryptoKindLMK0, BareSecretKey(Bytes_(31))), aad, *one);
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().context(), "hpke_open");
  EXPECT_EQ(short_secret.error().argument(), "secret");
}

class VectorReader final : public ByteReader {
 public:
  VectorReader(Bytes_ data, std::size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_(fail_at_end) {}
  Result<std::size_t, std::string> read(std::span<uint8_t> out) override {
    if (pos_ == data_.size() && fail_) return err(std::string("disk on fire"));
    const std::size_t n = std::min({out.size(), step_, data_.size() - pos_});
    if (n != 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes_ data_;
  std::size_t step_;
  bool fail_;
  std::size_t pos_ = 0;
};

TEST_F(Lmk0, Hashing) {
  Bytes_ data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  VectorReader reader(data, 1000);
  const auto digest = cs.generate_hash(data);
  EXPECT_EQ(*cs.generate_hash_reader(reader), digest);
  VectorReader empty({}, 10);
  EXPECT_EQ(*cs.generate_hash_reader(empty), cs.generate_hash({}));
  VectorReader again(data, 333);
  EXPECT_TRUE(*cs.validate_hash_reader(again, digest));
  EXPECT_FALSE(*cs.validate_hash(Bytes_{1}, digest));
  VectorReader failing(Bytes_(10), 4, true);
  EXPECT_EQ(cs.generate_hash_reader(failing).error().to_string(), "Generic: disk on fire");
  EXPECT_EQ(cs.validate_hash(data, HashDigest(kCryptoKindLMK0, BareHashDigest(Bytes_(31)))).error().to_string(),
            "Generic: invalid hash digest length: 31 != 32");
}

TEST_F(Lmk0, AuthenticatedEncryption) {
  const auto key = cs.random_shared_secret();
  const auto nonce = cs.random_nonce();
  const Bytes_ aad{'a', 'a', 'd'};
  auto ct = cs.encrypt_aead(msg, nonce, key, OptionalBytes(aad));
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), msg.size() + 16);
  EXPECT_EQ(*cs.decrypt_aead(*ct, nonce, key, OptionalBytes(aad)), msg);
  EXPECT_EQ(cs.decrypt_aead(*ct, nonce, key, std::nullopt).error().variant(), LumerkAPIError::Variant::Generic);
  EXPECT_EQ(cs.decrypt_aead(*ct, nonce, key, OptionalBytes(Bytes_{'x'})).error().variant(),
            LumerkAPIError::Variant::Generic);
  EXPECT_EQ(cs.decrypt_aead(Bytes_(15), nonce, key, std::nullopt).error().variant(), LumerkAPIError::Variant::Generic);
  auto empty_ct = cs.encrypt_aead({}, nonce, key, std::nullopt);
  EXPECT_TRUE(cs.decrypt_aead(*empty_ct, nonce, key, std::nullopt)->empty());

  const Nonce short_nonce(Bytes_(23));
  EXPECT_EQ(cs.decrypt_aead(*ct, short_nonce, key, std::nullopt).error().to_string(),
            "Generic: invalid nonce length: 23 != 24");
  EXPECT_EQ(cs.encrypt_aead(msg, short_nonce, key, std::nullopt).error().to_string(),
            "Generic: invalid nonce length: 23 != 24");
  Bytes_ buf = *ct;
  EXPECT_EQ(cs.decrypt_in_place_aead(buf, short_nonce, key, std::nullopt).error().to_string(),
            "Internal: could not convert slice to array");
  EXPECT_EQ(cs.decrypt_in_place_aead(buf, nonce, ss(Bytes_(31)), std::nullopt).error().to_string(),
            "Generic: invalid shared secret length: 31 != 32");

  // A failed in-place decryption leaves every byte as it was.
  for (std::size_t i : {std::size_t{0}, std::size_t{4}, ct->size() - 1}) {
    Bytes_ damaged = *ct;
    damaged[i] ^= 1;
    const Bytes_ before = damaged;
    EXPECT_FALSE(cs.decrypt_in_place_aead(damaged, nonce, key, OptionalBytes(aad)));
    EXPECT_EQ(damaged, before);
  }
  Bytes_ in_place = msg;
  ASSERT_TRUE(cs.encrypt_in_place_aead(in_place, nonce, key, OptionalBytes(aad)));
  EXPECT_EQ(in_place, *ct);
  ASSERT_TRUE(cs.decrypt_in_place_aead(in_place, nonce, key, OptionalBytes(aad)));
  EXPECT_EQ(in_place, msg);
}

TEST_F(Lmk0, StreamCipher) {
  const auto key = cs.random_shared_secret();
  const auto nonce = cs.random_nonce();
  Bytes_ data(1000, 0x5a);
  auto once = cs.crypt_no_auth_unaligned(data, nonce, key);
  ASSERT_TRUE(once);
  EXPECT_NE(*once, data);
  EXPECT_EQ(*cs.crypt_no_auth_unaligned(*once, nonce, key), data);
  Bytes_ in_place = data;
  ASSERT_TRUE(cs.crypt_in_place_no_auth(in_place, nonce, key));
  EXPECT_EQ(in_place, *once);
  Bytes_ out(data.size());
  ASSERT_TRUE(cs.crypt_b2b_no_auth(data, out, nonce, key));
  EXPECT_EQ(out, *once);
  EXPECT_EQ(cs.crypt_no_auth_aligned_8(data, Nonce(Bytes_(23)), key).error().to_string(),
            "Generic: invalid nonce length: 23 != 24");
  EXPECT_EQ(
      cs.crypt_in_place_no_auth(in_place, nonce, ss(Bytes_(32), CryptoKind::from_chars("ABCD"))).error().to_string(),
      "Generic: incorrect shared secret kind");
  Bytes_ shorter(data.size() - 1);
  EXPECT_THROW((void)cs.crypt_b2b_no_auth(data, shorter, nonce, key), FatalFault);
}

TEST_F(Lmk0, Passwords) {
  const Bytes_ pw{'p', 'w'};
  for (std::size_t n : {std::size_t{7}, std::size_t{49}}) {
    EXPECT_EQ(cs.hash_password(pw, Bytes_(n, 1)).error().to_string(), "Generic: invalid salt length");
    EXPECT_EQ(cs.derive_shared_secret(pw, Bytes_(n, 1)).error().to_string(), "Generic: invalid salt length");
  }
  auto h8 = cs.hash_password(pw, Bytes_(8, 1));
  auto h48 = cs.hash_password(pw, Bytes_(48, 1));
  ASSERT_TRUE(h8 && h48);
  EXPECT_TRUE(h8->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(*cs.verify_password(pw, *h48));
  EXPECT_FALSE(*cs.verify_password(Bytes_{'p'}, *h8));
  // The hash field is the B64 of the derived secret.
  const auto derived = cs.derive_shared_secret(pw, Bytes_(8, 1));
  EXPECT_EQ(h8->substr(h8->rfind('$') + 1), display_base64_standard(derived->bytes()));
  EXPECT_EQ(*cs.derive_shared_secret(pw, Bytes_(8, 1)), *derived);

  const std::string salt_hash = h8->substr(std::string("$argon2id$v=19$m=19456,t=2,p=1").size());
  // Not in the format: a parse error carrying the whole text.
  for (std::string text : {std::string("plain"), std::string("$argon2id$$x"), std::string("$ARGON$m=1"),
                           std::string("$argon2id$m=1,m=2$c29tZXNhbHQ$aGFzaA"), std::string("")}) {
    auto r = cs.verify_password(pw, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::ParseError);
    EXPECT_EQ(r.error().value(), text);
  }
  // Well-formed but not verifiable: false.
  for (std::string text :
       {"$scrypt$v=19$m=19456,t=2,p=1" + salt_hash, std::string("$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ"),
        "$argon2id$v=19$m=19456,t=2" + salt_hash, "$argon2id$v=18$m=19456,t=2,p=1" + salt_hash,
        "$argon2id$v=19$m=19456,t=2,p=1,x=1" + salt_hash,
        // above the verification limits
        "$argon2id$v=19$m=4194304,t=2,p=1" + salt_hash, "$argon2id$v=19$m=19456,t=1000,p=1" + salt_hash,
        "$argon2id$v=19$m=19456,t=2,p=255" + salt_hash}) {
    auto r = cs.verify_password(pw, text);
    ASSERT_TRUE(r) << text << " " << r.error().to_string();
    EXPECT_FALSE(*r) << text;
  }
}

TEST_F(Lmk0, CryptoComponentMissingIsFatal) {
  EXPECT_THROW((void)cs.crypto(), FatalFault);
  EXPECT_THROW((void)cs.cached_dh(pa, sa), FatalFault);
}

}  // namespace
}  // namespace lumerk::lmk0_test
