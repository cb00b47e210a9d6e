// The ENV0 envelope: exact layout of what is built, decode and open by the
// recipient, network-key separation, the size limits of the writer, and the
// reader's ordered refusals.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/envelope_format/envelope/tests/format_fixture.h"
#include "lumerk_core/envelope_format/envelope/wire_bytes.h"

namespace lumerk::envelope_test {
namespace {

using Buf = std::vector<uint8_t>;
using testing::pattern_bytes;

constexpr Timestamp kTimestamp = 1'700'000'000'123'456ULL;

class Envelope : public testing::FormatFixture {
 protected:
  EnvelopeENV0 make(const Nonce& nonce, const std::string& from = "alice", const std::string& to = "bob") {
    return *EnvelopeENV0::create(*crypto, kCryptoKindLMK0, kTimestamp, nonce, id(from), id(to));
  }
  APIResult<Buf> build(const EnvelopeENV0& env, const Buf& body, const std::string& from = "alice",
                       OptionalNetworkKey nk = std::nullopt) {
    return run(env.to_encrypted_data(*crypto, body, sec(from), std::move(nk)));
  }
  APIResult<EnvelopeENV0> decode(const Buf& data, OptionalNetworkKey nk = std::nullopt) {
    return run(EnvelopeENV0::decode_signed(data, *crypto, std::move(nk)));
  }
  // A structurally valid envelope of `size` bytes signed by alice, with the
  // given ids written unmasked.
  Buf hand_made(std::size_t size, const std::string& from, const std::string& to) {
    Buf b(size, 0);
    wire::write_bytes(b, 0, kEnvelopeVersionENV0);
    wire::write_bytes(b, 4, kCryptoKindLMK0.bytes());
    wire::write_u16(b, 8, static_cast<uint16_t>(size));
    wire::write_bytes(b, 18, fixed_nonce().bytes());
    wire::write_bytes(b, 42, id(from).bytes());
    wire::write_bytes(b, 74, id(to).bytes());
    EXPECT_TRUE(cs->sign_in_place(pub(from), sec(from), b, 0, size - 64, size - 64));
    return b;
  }
  std::string dh_alice_bob() const {
    for (const auto& d : vectors_.at("dh"))
      if (d.at("public_of") == "alice" && d.at("secret_of") == "bob" && d.at("domain_hex") == "")
        return d.at("compute_dh_hex");
    throw std::runtime_error("no dh vector");
  }
  // A foreign network key unmasks the ids to other bytes: the verification
  // fails, or refuses the unmasked sender as no valid key at all.
  static bool refused_by_signature_check(const APIResult<EnvelopeENV0>& r) {
    return !r && (r.error().message() == "signature verification of envelope failed" ||
                  r.error().message() == "Public key is invalid");
  }
  static NetworkKey network_key(uint8_t seed) { return NetworkKey(pattern_bytes(32, seed)); }
};

TEST_F(Envelope, BuiltBytesFollowTheLayoutAndOpenForTheRecipient) {
  const Buf body = pattern_bytes(1000);
  const EnvelopeENV0 env = make(fixed_nonce());
  auto bytes = build(env, body);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  const Buf& b = *bytes;
  const Buf compressed = compress_prepend_size(body);

  ASSERT_EQ(b.size(), compressed.size() + 170);
  EXPECT_EQ(Buf(b.begin(), b.begin() + 8), (Buf{'E', 'N', 'V', '0', 'L', 'M', 'K', '0'}));
  EXPECT_EQ(wire::read_u16(b, 8), b.size());
  EXPECT_EQ(wire::read_u64(b, 10), kTimestamp);
  EXPECT_EQ(Buf(b.begin() + 18, b.begin() + 42), fixed_nonce().to_vec());
  EXPECT_EQ(Buf(b.begin() + 42, b.begin() + 74), pub("alice").value().to_vec());
  EXPECT_EQ(Buf(b.begin() + 74, b.begin() + 106), pub("bob").value().to_vec());

  // The body is XChaCha20 of the compressed body under the key agreement
  // of alice and bob (the reference value).
  const SharedSecret key(kCryptoKindLMK0, BareSharedSecret(testing::unhex(dh_alice_bob())));
  Buf plain(b.begin() + 106, b.end() - 64);
  ASSERT_TRUE(cs->crypt_in_place_no_auth(plain, fixed_nonce(), key));
  EXPECT_EQ(plain, compressed);

  // Ed25519ph over everything before the signature.
  const Signature sig(kCryptoKindLMK0, BareSignature(std::span(b).last(64)));
  EXPECT_TRUE(*cs->verify(pub("alice"), std::span(b).first(b.size() - 64), sig));

  auto decoded = decode(b);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, env);
  auto opened = run(decoded->open_body(b, *crypto, sec("bob"), std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, body);

  // Deterministic for fixed inputs; a fresh nonce changes body and signature.
  EXPECT_EQ(*build(env, body), b);
  auto other = build(make(cs->random_nonce()), body);
  ASSERT_TRUE(other);
  EXPECT_NE(Buf(other->begin() + 106, other->end()), Buf(b.begin() + 106, b.end()));
}

TEST_F(Envelope, EmptyAndLargestBodiesRoundTrip) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65337}}) {
    const Buf body = pattern_bytes(n, static_cast<uint8_t>(n));
    const EnvelopeENV0 env = make(cs->random_nonce());
    auto b = build(env, body);
    ASSERT_TRUE(b) << n << " " << b.error().to_string();
    auto d = decode(*b);
    ASSERT_TRUE(d) << n;
    auto opened = run(d->open_body(*b, *crypto, sec("bob"), std::nullopt));
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, body) << n;
  }
}

TEST_F(Envelope, NetworkKeyMasksIdsAndSeparatesNetworks) {
  const Buf body = pattern_bytes(300);
  const EnvelopeENV0 env = make(fixed_nonce());
  auto b = build(env, body, "alice", network_key(1));
  ASSERT_TRUE(b);
  EXPECT_NE(Buf(b->begin() + 18, b->begin() + 42), fixed_nonce().to_vec());
  EXPECT_NE(Buf(b->begin() + 42, b->begin() + 74), pub("alice").value().to_vec());
  EXPECT_NE(Buf(b->begin() + 74, b->begin() + 106), pub("bob").value().to_vec());

  auto d = decode(*b, network_key(1));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(*d, env);
  auto opened = run(d->open_body(*b, *crypto, sec("bob"), network_key(1)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, body);

  for (const OptionalNetworkKey& other : {OptionalNetworkKey{}, OptionalNetworkKey{network_key(2)}}) {
    EXPECT_TRUE(refused_by_signature_check(decode(*b, other)));
  }
  // And an envelope without a key does not verify on a keyed node.
  auto plain = build(env, body);
  EXPECT_TRUE(refused_by_signature_check(decode(*plain, network_key(1))));
}

TEST_F(Envelope, WriterSizeLimits) {
  const EnvelopeENV0 env = make(fixed_nonce());
  auto fits = build(env, Buf(65337, 0));
  ASSERT_TRUE(fits) << fits.error().to_string();

  auto before = build(env, Buf(65338, 0));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "envelope size before compression is too large");
  EXPECT_EQ(before.error().value(), "65508");

  std::mt19937 rng(3);
  Buf noise(65300);
  for (auto& x : noise) x = static_cast<uint8_t>(rng());
  auto after = build(env, noise);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "envelope size after compression is too large");
  EXPECT_EQ(after.error().value(), std::to_string(compress_prepend_size(noise).size() + 170));
}

// A body made inside the sealing job seals to the bytes of the same body
// given as it is; the maker runs on the CPU pool, once, after the checks
// of kind and keys, and its own failure comes back unchanged.
TEST_F(Envelope, MadeBodySealsToTheSameBytesOnThePool) {
  const EnvelopeENV0 env = make(fixed_nonce());
  for (const std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{65337}}) {
    for (const OptionalNetworkKey& nk : {OptionalNetworkKey{}, OptionalNetworkKey{network_key(4)}}) {
      const Buf body = pattern_bytes(n, static_cast<uint8_t>(n));
      int calls = 0;
      std::thread::id awaiting, making;
      auto made = run([&]() -> Awaitable<APIResult<Buf>> {
        awaiting = std::this_thread::get_id();
        auto sealing = env.to_encrypted_data_made(
            *crypto,
            [&](const CryptoSystem&) -> APIResult<Buf> {
              ++calls;
              making = std::this_thread::get_id();
              return body;
            },
            sec("alice"), nk);
        co_return co_await std::move(sealing);
      }());
      ASSERT_TRUE(made) << n << " " << made.error().to_string();
      EXPECT_EQ(*made, *build(env, body, "alice", nk)) << n;
      EXPECT_EQ(calls, 1);
      EXPECT_NE(making, awaiting) << "the body is made on the CPU pool";
    }
  }

  int calls = 0;
  const EnvelopeBodyMaker counted = [&](const CryptoSystem&) -> APIResult<Buf> {
    ++calls;
    return Buf(10, 1);
  };
  auto bad_key = run(env.to_encrypted_data_made(*crypto, counted, sec("alice"), NetworkKey(pattern_bytes(31))));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(calls, 0) << "the key checks come before the job";

  auto refused = run(env.to_encrypted_data_made(
      *crypto, [](const CryptoSystem&) -> APIResult<Buf> { return err(LumerkAPIError::generic("no body")); },
      sec("alice"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no body");

  auto too_large = run(env.to_encrypted_data_made(
      *crypto, [](const CryptoSystem&) -> APIResult<Buf> { return Buf(65338, 0); }, sec("alice"), std::nullopt));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "envelope size before compression is too large");
}

TEST_F(Envelope, CreateRefusesBadIdsAndNonces) {
  const NodeId other_kind(CryptoKind::from_chars("ABCD"), BareNodeId(pattern_bytes(32)));
  const NodeId short_id(kCryptoKindLMK0, BareNodeId(pattern_bytes(31)));
  const NodeId long_id(kCryptoKindLMK0, BareNodeId(pattern_bytes(33)));
  struct Case {
    CryptoKind kind;
    Nonce nonce;
    NodeId sender, recipient;
    std::string message, value;
  };
  const Case cases[] = {
      {CryptoKind::from_chars("ABCD"), fixed_nonce(), id("alice"), id("bob"), "unsupported crypto kind", "ABCD"},
      {kCryptoKindLMK0, Nonce(pattern_bytes(23)), id("alice"), id("bob"), "invalid nonce length: 23 != 24", ""},
      {kCryptoKindLMK0, fixed_nonce(), other_kind, id("bob"), "invalid crypto kind for ENV0", "ABCD"},
      {kCryptoKindLMK0, fixed_nonce(), short_id, id("bob"), "invalid node_id length for ENV0", "31"},
      {kCryptoKindLMK0, fixed_nonce(), id("alice"), long_id, "invalid node_id length for ENV0", "33"},
  };
  for (const auto& c : cases) {
    auto r = EnvelopeENV0::create(*crypto, c.kind, kTimestamp, c.nonce, c.sender, c.recipient);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().value(), c.value);
  }
}

TEST_F(Envelope, ReaderRefusesInItsOrder) {
  auto good = build(make(fixed_nonce()), pattern_bytes(100));
  ASSERT_TRUE(good);
  auto with = [&](auto patch) {
    Buf b = *good;
    patch(b);
    return b;
  };
  struct Case {
    std::string name;
    Buf data;
    std::string message, value;
  };
  const Case cases[] = {
      {"unknown version", with([](Buf& b) { b[3] = '1'; }), "unsupported envelope version", "ENV1"},
      {"receipt tag", with([](Buf& b) {
         b[0] = 'R';
         b[1] = 'C';
         b[2] = 'P';
       }),
       "unsupported envelope version", "RCP0"},
      {"three bytes", Buf{'E', 'N', 'V'}, "unsupported envelope version", "ENV"},
      {"wrong kind", with([](Buf& b) { b[7] = '1'; }), "unsupported crypto kind", "LMK1"},
      {"size field 65508", with([](Buf& b) { wire::write_u16(b, 8, 65508); }), "envelope too large", "65508"},
      {"size off by one", with([](Buf& b) { wire::write_u16(b, 8, static_cast<uint16_t>(b.size() + 1)); }),
       "size doesn't match envelope size",
       "size=" + std::to_string(good->size() + 1) + " data.len()=" + std::to_string(good->size())},
      {"sender is recipient", hand_made(200, "alice", "alice"),
       "bare_sender_id should not be same as bare_recipient_id", id("alice").value().to_string()},
      {"tampered header", with([](Buf& b) { b[12] ^= 1; }), "signature verification of envelope failed",
       pub("alice").to_string()},
      {"tampered body", with([](Buf& b) { b[120] ^= 1; }), "signature verification of envelope failed",
       pub("alice").to_string()},
      {"tampered signature", with([](Buf& b) { b.back() ^= 1; }), "signature verification of envelope failed",
       pub("alice").to_string()},
  };
  for (const auto& c : cases) {
    auto r = decode(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().value(), c.value) << c.name;
  }

  Buf small = hand_made(170, "alice", "bob");
  small.pop_back();
  wire::write_u16(small, 8, 169);
  auto r = decode(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "envelope data too small");

  // 170 bytes with a matching size and a valid signature decodes (its
  // empty body then fails to open).
  const Buf smallest = hand_made(170, "alice", "bob");
  auto d = decode(smallest);
  ASSERT_TRUE(d) << d.error().to_string();
  auto opened = run(d->open_body(smallest, *crypto, sec("bob"), std::nullopt));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().substr(0, 32), "failed to get uncompressed size:");
}

TEST(EnvelopeBody, DecompressionChecks) {
  Buf declared_max = compress_prepend_size(Buf(65507, 9));
  auto ok = decompress_size_prepended(declared_max, kMaxEnvelopeSize);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 65507u);

  struct Case {
    Buf data;
    std::string prefix;
  };
  Buf too_big = compress_prepend_size(Buf(10, 1));
  wire::write_u32(too_big, 0, 65508);
  Buf short_claim = compress_prepend_size(Buf(100, 1));
  wire::write_u32(short_claim, 0, 50);
  const Case cases[] = {
      {Buf{1, 2, 3}, "failed to get uncompressed size: "},
      {too_big, "decompression exceeded maximum size: 65508 > 65507"},
      {Buf{10, 0, 0, 0, 0xff, 0xff}, "lz4 block decode error"},
      {short_claim, "lz4 block decode error"},
  };
  for (const auto& c : cases) {
    auto r = decompress_size_prepended(c.data, kMaxEnvelopeSize);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix);
  }
}

}  // namespace
}  // namespace lumerk::envelope_test
