// The RCP0 receipt: exact bytes for fixed inputs, the value checks, and the
// decoder's ordered refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/envelope_format/envelope/tests/format_fixture.h"
#include "lumerk_core/envelope_format/envelope/wire_bytes.h"
#include "lumerk_core/envelope_format/receipt/receipt.h"

namespace lumerk::receipt_test {
namespace {

using Buf = std::vector<uint8_t>;
using testing::pattern_bytes;

class Receipt : public testing::FormatFixture {
 protected:
  APIResult<Buf> signed_bytes(const std::string& who, Buf extra, const Nonce& nonce) {
    auto r = ReceiptRCP0::try_new(*crypto, kCryptoKindLMK0, nonce, id(who), std::move(extra));
    EXPECT_TRUE(r);
    return run(r->to_signed_data(*crypto, sec(who)));
  }
  APIResult<ReceiptRCP0> decode(const Buf& b) { return run(ReceiptRCP0::decode_signed(b, *crypto)); }
};

TEST_F(Receipt, KnownAnswerBytes) {
  const Buf extra = {'h', 'e', 'l', 'l', 'o'};
  auto bytes = signed_bytes("alice", extra, fixed_nonce());
  ASSERT_TRUE(bytes) << bytes.error().to_string();

  // Header, nonce, issuer id and extra data exactly as laid out, then the
  // Ed25519ph signature of alice over all of it.
  Buf expected = {'R', 'C', 'P', '0', 'L', 'M', 'K', '0', 135, 0};
  const Buf nonce = fixed_nonce().to_vec();
  const Buf alice = pub("alice").value().to_vec();
  expected.insert(expected.end(), nonce.begin(), nonce.end());
  expected.insert(expected.end(), alice.begin(), alice.end());
  expected.insert(expected.end(), extra.begin(), extra.end());
  const Signature sig = *cs->sign(pub("alice"), sec("alice"), expected);
  const Buf sig_bytes = sig.value().to_vec();
  expected.insert(expected.end(), sig_bytes.begin(), sig_bytes.end());
  EXPECT_EQ(*bytes, expected);

  auto decoded = decode(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->nonce(), fixed_nonce());
  EXPECT_EQ(decoded->sender_id(), id("alice"));
  EXPECT_EQ(decoded->extra_data(), extra);
  EXPECT_EQ(decoded->crypto_kind(), kCryptoKindLMK0);
}

TEST_F(Receipt, SizesFromEmptyToLargestExtraData) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1250}}) {
    auto b = signed_bytes("bob", pattern_bytes(n), cs->random_nonce());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), n + 130);
    EXPECT_EQ(wire::read_u16(*b, 8), n + 130);
    auto d = decode(*b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->extra_data(), pattern_bytes(n));
  }
}

TEST_F(Receipt, TryNewRefusals) {
  struct Case {
    CryptoKind kind;
    Nonce nonce;
    NodeId sender;
    std::size_t extra;
    std::string message, value;
  };
  const Case cases[] = {
      {CryptoKind::from_chars("ABCD"), fixed_nonce(), id("alice"), 0, "unsupported crypto kind", "ABCD"},
      {kCryptoKindLMK0, Nonce(pattern_bytes(25)), id("alice"), 0, "invalid nonce length: 25 != 24", ""},
      {kCryptoKindLMK0, fixed_nonce(), NodeId(CryptoKind::from_chars("ABCD"), BareNodeId(pattern_bytes(32))), 0,
       "invalid crypto kind for RCP0", "ABCD"},
      {kCryptoKindLMK0, fixed_nonce(), NodeId(kCryptoKindLMK0, BareNodeId(pattern_bytes(31))), 0,
       "invalid node_id length for RCP0", "31"},
      {kCryptoKindLMK0, fixed_nonce(), id("alice"), 1251, "extra data too large for receipt", "1251"},
  };
  for (const auto& c : cases) {
    auto r = ReceiptRCP0::try_new(*crypto, c.kind, c.nonce, c.sender, pattern_bytes(c.extra));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().value(), c.value);
  }
}

TEST_F(Receipt, DecoderRefusesInItsOrder) {
  auto good = signed_bytes("alice", pattern_bytes(20), fixed_nonce());
  ASSERT_TRUE(good);
  auto with = [&](auto patch) {
    Buf b = *good;
    patch(b);
    return b;
  };
  auto rcp0_of = [](std::size_t n, uint16_t size_field) {
    Buf b(std::max<std::size_t>(n, 10), 0);
    wire::write_bytes(b, 0, kReceiptVersionRCP0);
    wire::write_bytes(b, 4, kCryptoKindLMK0.bytes());
    wire::write_u16(b, 8, size_field);
    b.resize(n);
    return b;
  };
  Buf env(200, 0);
  wire::write_bytes(env, 0, std::array<uint8_t, 4>{'E', 'N', 'V', '0'});
  const std::string sig_text = Signature(kCryptoKindLMK0, BareSignature(std::span(*good).last(64))).to_string();
  struct Case {
    std::string name;
    Buf data;
    std::string message, value;
  };
  const Case cases[] = {
      {"3 bytes", Buf{'R', 'C', 'P'}, "receipt header too small", "3"},
      {"envelope", env, "unsupported receipt version", "ENV0"},
      {"129 bytes", rcp0_of(129, 129), "receipt too small", "129"},
      {"other kind", with([](Buf& b) { b[7] = '9'; }), "unsupported crypto kind", "LMK9"},
      {"1381 bytes", rcp0_of(1381, 1381), "receipt size is too large", "1381"},
      {"size 140, 150 long", rcp0_of(150, 140), "size doesn't match receipt size", "size=140 data.len()=150"},
      {"tampered nonce", with([](Buf& b) { b[12] ^= 0x40; }), "signature failure in receipt", sig_text},
      {"tampered extra", with([](Buf& b) { b[70] ^= 1; }), "signature failure in receipt", sig_text},
  };
  for (const auto& c : cases) {
    auto r = decode(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().value(), c.value) << c.name;
  }
  auto four = decode(rcp0_of(4, 4));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), "receipt too small");
}

TEST_F(Receipt, AnyIssuerDecodes) {
  auto carol = signed_bytes("carol", {}, cs->random_nonce());
  ASSERT_TRUE(carol);
  auto d = decode(*carol);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sender_id(), id("carol"));
}

}  // namespace
}  // namespace lumerk::receipt_test
