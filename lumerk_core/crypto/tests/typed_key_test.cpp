#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::typed_key_test {
namespace {

std::vector<uint8_t> seq(std::size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

TEST(Base64Url, EncodesUnpaddedByLength) {
  struct Case {
    std::size_t bytes;
    std::size_t chars;
  };
  for (auto c : {Case{0, 0}, Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{32, 43}, Case{64, 86}}) {
    const auto text = display_base64url(seq(c.bytes, 250));
    EXPECT_EQ(text.size(), c.chars);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = decode_base64url(text);
    ASSERT_TRUE(back) << c.bytes;
    EXPECT_EQ(*back, seq(c.bytes, 250));
  }
  // The URL-safe characters, not "+" and "/".
  EXPECT_EQ(display_base64url(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
}

// The encoders' two-symbol lookups and the decoder's one pass against the
// alphabet itself, at every length up to a few words, and the first foreign
// character found wherever it stands.
TEST(Base64Url, EveryLengthAgainstTheAlphabet) {
  const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string standard = url.substr(0, 62) + "+/";
  auto reference = [](const std::vector<uint8_t>& b, const std::string& alphabet) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, b.size() - i);
      uint32_t v = 0;
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? b[i + k] : 0);
      for (std::size_t k = 0; k <= n; ++k) out += alphabet[(v >> (18 - 6 * k)) & 63];
    }
    return out;
  };
  // Up to a few of the widest decoding steps, and the narrower ones after.
  for (std::size_t n = 0; n <= 130; ++n) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 167 + n * 37) ^ (i >> 1));
    const std::string text = display_base64url(bytes);
    ASSERT_EQ(text, reference(bytes, url)) << n;
    EXPECT_EQ(display_base64_standard(bytes), reference(bytes, standard)) << n;
    auto back = decode_base64url_bytes(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
    for (std::size_t k = 0; k < text.size(); ++k) {
      for (char foreign : {'=', '+', '\0', '\xff'}) {
        std::string bad = text;
        bad[k] = foreign;
        if (k + 1 < bad.size()) bad.back() = '/';
        auto r = decode_base64url_bytes(bad);
        ASSERT_FALSE(r) << n << " " << k;
        EXPECT_EQ(r.error().kind, Base64DecodeErrorKind::InvalidSymbol);
        EXPECT_EQ(r.error().position, k);
      }
    }
  }
  // Every byte value at every place of a long run of blocks.
  std::vector<uint8_t> all(3 * 256 + 5);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + i / 256);
  EXPECT_EQ(display_base64url(all), reference(all, url));
  EXPECT_EQ(display_base64_standard(all), reference(all, standard));
  auto all_back = decode_base64url_bytes(reference(all, url));
  ASSERT_TRUE(all_back);
  EXPECT_EQ(*all_back, all);
  // A length no byte string has is judged before any character.
  auto odd = decode_base64url_bytes("=====");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, Base64DecodeErrorKind::InvalidLength);
}

TEST(Base64Url, RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string valid43 = display_base64url(seq(32));
  std::string bad_bits = valid43;
  bad_bits.back() = valid43.back() == 'A' ? 'B' : static_cast<char>(valid43.back() + 1);
  const Case cases[] = {
      {"A", "Generic: failed to get decode length"}, {"AAAAA", "Generic: failed to get decode length"},
      {"AA==", "Generic: failed to decode"},         {"AAA=", "Generic: failed to decode"},
      {"AA A", "Generic: failed to decode"},         {"AAA:", "Generic: failed to decode"},
      {"AB", "Generic: failed to decode"},   // unused bits set
      {"AAB", "Generic: failed to decode"},  // unused bits set
      {"A+", "Generic: failed to decode"},           {"A/", "Generic: failed to decode"},
      {bad_bits, "Generic: failed to decode"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64url(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  auto empty = decode_base64url("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(TypedKeyText, ReadsWithAndWithoutKind) {
  const std::string body = display_base64url(seq(32));
  auto with = typed_key_from_text<PublicKey>("LMK0:" + body);
  auto without = typed_key_from_text<PublicKey>(body);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(*with, *without);
  EXPECT_EQ(with->kind(), kCryptoKindLMK0);
  EXPECT_EQ(with->to_string(), "LMK0:" + body);
  EXPECT_EQ(with->to_string().size(), 48u);

  auto other = typed_key_from_text<NodeId>("ABCD:" + body);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind(), CryptoKind::from_chars("ABCD"));
  EXPECT_EQ(check_crypto_kind(other->kind()).error().to_string(), "Generic: invalid crypto kind");
  EXPECT_TRUE(check_crypto_kind(kCryptoKindLMK0));

  auto empty = typed_key_from_text<PublicKey>("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind(), kCryptoKindLMK0);
  EXPECT_TRUE(empty->bytes().empty());

  for (const char* text : {"LMK0:", "LMK0:A"}) {
    auto r = typed_key_from_text<PublicKey>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), "Generic: failed to get decode length") << text;
  }
  EXPECT_EQ(typed_key_from_text<PublicKey>("LMK0:" + body + "=").error().to_string(), "Generic: failed to decode");
}

TEST(TypedKeyText, CompositeValues) {
  const std::string a = display_base64url(seq(32, 1));
  const std::string b = display_base64url(seq(32, 100));

  auto pair = typed_key_from_text<KeyPair>("LMK0:" + a + ":" + b);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->value().key.to_string(), a);
  EXPECT_EQ(pair->secret_text(), "LMK0:" + a + ":" + b);
  EXPECT_EQ(key_pair_public(*pair).to_string(), "LMK0:" + a);

  struct Bad {
    std::string text;
    std::string value;
  };
  for (const auto& c : {Bad{a, "parts=1"}, Bad{a + ":" + b + ":" + a, "parts=3"}, Bad{"", "parts=1"}}) {
    auto r = key_pair_from_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Parse error: 'input has incorrect parts' with value '" + c.value + "'");
  }
  // The first decoding failure wins: the public part is read first.
  EXPECT_EQ(key_pair_from_text("A:=").error().to_string(), "Generic: failed to get decode length");

  auto rk1 = typed_key_from_text<RecordKey>(a);
  auto rk2 = typed_key_from_text<RecordKey>("LMK0:" + a + ":" + b);
  ASSERT_TRUE(rk1 && rk2);
  EXPECT_FALSE(rk1->value().encryption_key.has_value());
  ASSERT_TRUE(rk2->value().encryption_key.has_value());
  EXPECT_EQ(rk2->secret_text(), "LMK0:" + a + ":" + b);
  EXPECT_EQ(rk1->secret_text(), "LMK0:" + a);
  EXPECT_EQ(record_key_from_text(a + ":" + b + ":" + b).error().value(), "parts=3");
}

TEST(CryptoKindText, ExactlyFourBytes) {
  EXPECT_EQ(*crypto_kind_from_text("LMK0"), kCryptoKindLMK0);
  for (const char* text : {"LMK", "LMK00", ""}) {
    auto r = crypto_kind_from_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              std::string("Parse error: 'could not convert slice to array' with value '") + text + "'");
  }
  EXPECT_EQ(kCryptoKindLMK0.to_u32(), 0x304B4D4Cu);  // "L" is the lowest byte
  EXPECT_EQ(CryptoKind::from_u32(kCryptoKindLMK0.to_u32()), kCryptoKindLMK0);
  EXPECT_EQ(CryptoKind({'A', 0xff, 0xc3, 0xa9}).to_string(), "A\xEF\xBF\xBD\xC3\xA9");
}

TEST(TypedKeyBytes, RoundTripAndShortInput) {
  const PublicKey k(CryptoKind::from_chars("AAAA"), BarePublicKey(seq(32)));
  const auto bytes = typed_key_to_bytes(k);
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(*typed_key_from_bytes<PublicKey>(bytes), k);

  const uint8_t four[] = {'L', 'M', 'K', '0'};
  auto only_kind = typed_key_from_bytes<NodeId>(four);
  ASSERT_TRUE(only_kind);
  EXPECT_TRUE(only_kind->bytes().empty());
  EXPECT_EQ(typed_key_from_bytes<NodeId>(std::span<const uint8_t>(four, 3)).error().to_string(),
            "Generic: invalid cryptotyped format");
}

TEST(TypedKeyOrder, KindsThenBytes) {
  const NodeId lmk_high(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>{0xff}));
  const NodeId aaaa_low(CryptoKind::from_chars("AAAA"), BareNodeId(std::vector<uint8_t>{0x00}));
  const NodeId bbbb(CryptoKind::from_chars("BBBB"), BareNodeId(std::vector<uint8_t>{0x00}));
  EXPECT_LT(lmk_high, aaaa_low);  // the supported kind before any other
  EXPECT_LT(aaaa_low, bbbb);
  const NodeId short_id(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>{0x01}));
  const NodeId long_id(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_LT(short_id, long_id);

  const auto key = BareOpaqueRecordKey(seq(32));
  const RecordKey without(kCryptoKindLMK0, BareRecordKey{key, std::nullopt});
  const RecordKey with(kCryptoKindLMK0, BareRecordKey{key, BareSharedSecret(seq(32))});
  EXPECT_LT(without, with);
  EXPECT_NE(without, with);

  std::set<NodeId> ordered{bbbb, long_id, aaaa_low, short_id, lmk_high};
  std::vector<NodeId> expected{short_id, long_id, lmk_high, aaaa_low, bbbb};
  EXPECT_EQ(std::vector<NodeId>(ordered.begin(), ordered.end()), expected);

  std::unordered_set<NodeId> hashed{short_id, NodeId(short_id), long_id};
  EXPECT_EQ(hashed.size(), 2u);
}

TEST(TypedKeyDiagnostics, NamesAndMaskedSecrets) {
  const std::string body = display_base64url(seq(32));
  EXPECT_EQ(NodeId(kCryptoKindLMK0, BareNodeId(seq(32))).debug_text(), "NodeId(" + body + ")");
  EXPECT_EQ(PublicKey(CryptoKind::from_chars("ZZZZ"), BarePublicKey(seq(32))).debug_text(), "PublicKey(" + body + ")");
  EXPECT_EQ(BareMemberId(seq(32)).debug_text(), "BareMemberId(" + body + ")");
  EXPECT_EQ(Nonce(seq(24)).debug_text(), "Nonce(" + display_base64url(seq(24)) + ")");

  const std::string secret_body = display_base64url(seq(32, 77));
  const std::string stars(43, '*');
  const SecretKey sk(kCryptoKindLMK0, BareSecretKey(seq(32, 77)));
  const SharedSecret ss(kCryptoKindLMK0, BareSharedSecret(seq(32, 77)));
  const KeyPair kp = make_key_pair(kCryptoKindLMK0, BarePublicKey(seq(32)), BareSecretKey(seq(32, 77)));
  const RecordKey rk(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(seq(32)), BareSharedSecret(seq(32, 77))});
  for (const std::string& text : {sk.debug_text(), ss.debug_text(), kp.debug_text(), rk.debug_text(),
                                  BareSharedSecret(seq(32, 77)).debug_text(), kp.masked_text(), rk.masked_text()}) {
    EXPECT_EQ(text.find(secret_body), std::string::npos) << text;
    EXPECT_NE(text.find(stars), std::string::npos) << text;
  }
  EXPECT_EQ(kp.debug_text(), "KeyPair(" + body + ":" + stars + ")");
  EXPECT_EQ(kp.masked_text(), "LMK0:" + body + ":" + stars);
  EXPECT_EQ(rk.debug_text(), "RecordKey(" + body + ":" + stars + ")");
  EXPECT_EQ(sk.secret_text(), "LMK0:" + secret_body);
}

TEST(TypedKeyJson, RoundTripsAndErrors) {
  const PublicKey pk(kCryptoKindLMK0, BarePublicKey(seq(32)));
  const KeyPair kp = make_key_pair(kCryptoKindLMK0, BarePublicKey(seq(32)), BareSecretKey(seq(32, 9)));
  const RecordKey rk(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(seq(32)), BareSharedSecret(seq(32, 3))});
  const RecordKey rk_plain(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(seq(32)), std::nullopt});
  auto round = [](const auto& v) {
    nlohmann::json j = v;
    EXPECT_TRUE(j.is_string());
    return nlohmann::json::parse(j.dump()).get<std::remove_cvref_t<decltype(v)>>();
  };
  EXPECT_EQ(round(pk), pk);
  EXPECT_EQ(round(SecretKey(kCryptoKindLMK0, BareSecretKey(seq(32, 5)))),
            SecretKey(kCryptoKindLMK0, BareSecretKey(seq(32, 5))));
  EXPECT_EQ(round(Signature(kCryptoKindLMK0, BareSignature(seq(64)))),
            Signature(kCryptoKindLMK0, BareSignature(seq(64))));
  EXPECT_EQ(round(SharedSecret(kCryptoKindLMK0, BareSharedSecret(seq(32)))),
            SharedSecret(kCryptoKindLMK0, BareSharedSecret(seq(32))));
  EXPECT_EQ(round(HashDigest(kCryptoKindLMK0, BareHashDigest(seq(32)))),
            HashDigest(kCryptoKindLMK0, BareHashDigest(seq(32))));
  EXPECT_EQ(round(NodeId(kCryptoKindLMK0, BareNodeId(seq(32)))), NodeId(kCryptoKindLMK0, BareNodeId(seq(32))));
  EXPECT_EQ(round(RouteId(kCryptoKindLMK0, BareRouteId(seq(32)))), RouteId(kCryptoKindLMK0, BareRouteId(seq(32))));
  EXPECT_EQ(round(MemberId(kCryptoKindLMK0, BareMemberId(seq(32)))), MemberId(kCryptoKindLMK0, BareMemberId(seq(32))));
  EXPECT_EQ(round(OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(seq(32)))),
            OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(seq(32))));
  EXPECT_EQ(round(HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(seq(32)))),
            HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(seq(32))));
  EXPECT_EQ(round(kp), kp);
  EXPECT_EQ(round(rk), rk);
  EXPECT_EQ(round(rk_plain), rk_plain);
  EXPECT_EQ(round(CryptoKind::from_chars("AAAA")), CryptoKind::from_chars("AAAA"));

  try {
    (void)nlohmann::json("LMK0:A").get<PublicKey>();
    ADD_FAILURE() << "no error";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Generic: failed to get decode length"), std::string::npos) << e.what();
  }
  try {
    (void)nlohmann::json("LMK").get<CryptoKind>();
    ADD_FAILURE() << "no error";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Parse error: 'could not convert slice to array' with value 'LMK'"),
              std::string::npos);
  }
  EXPECT_THROW((void)nlohmann::json(5).get<PublicKey>(), nlohmann::json::exception);
}

TEST(TypedKeyVectors, PublicKeysPrintBackIdentically) {
  std::ifstream in(testing::vectors_file("lmk0-crypto.json"));
  ASSERT_TRUE(in) << testing::vectors_file("lmk0-crypto.json");
  const auto doc = nlohmann::json::parse(in);
  ASSERT_FALSE(doc.at("keys").empty());
  for (const auto& k : doc.at("keys")) {
    const auto text = k.at("public_text").get<std::string>();
    auto pk = typed_key_from_text<PublicKey>(text);
    ASSERT_TRUE(pk) << text;
    EXPECT_EQ(pk->to_string(), text);
    EXPECT_EQ(pk->bytes().size(), 32u);
    auto sk = typed_key_from_text<SecretKey>(k.at("secret_text").get<std::string>());
    ASSERT_TRUE(sk);
    EXPECT_EQ(sk->secret_text(), k.at("secret_text").get<std::string>());
  }
}

TEST(TypedKeyBuffers, CopiesShareBytes) {
  const PublicKey a(kCryptoKindLMK0, BarePublicKey(seq(32)));
  const PublicKey b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(a.bytes().data(), b.bytes().data());
}

}  // namespace
}  // namespace lumerk::typed_key_test
