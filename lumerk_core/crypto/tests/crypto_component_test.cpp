// The Crypto component: key agreement between two nodes, the key-agreement
// cache, signature sets and the cache of passed checks, and the kind and
// key-pair checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/crypto/cached_signature_checks.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/crypto/verified_signature_cache.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::crypto_component_test {
namespace {

using Buf = std::vector<uint8_t>;
const CryptoKind kOther = CryptoKind::from_chars("ABCD");

// One node's registry with its Crypto component.
struct Node {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  KeyPair pair = cs->generate_keypair();
  PublicKey pk = key_pair_public(pair);
  SecretKey sk = key_pair_secret(pair);
  ~Node() { registry->release_all(); }
};

std::string counters(uint64_t misses, uint64_t hits, uint64_t lru) {
  return "Crypto { inner: CryptoInner { dh_cache_misses: " + std::to_string(misses) +
         ", dh_cache_hits: " + std::to_string(hits) + ", dh_cache_lru: " + std::to_string(lru) + " } }";
}

TEST(CryptoComponent, NameFacilityLifecycleAndGet) {
  Node n;
  EXPECT_EQ(n.crypto->name(), "Crypto");
  const auto facilities = n.crypto->log_facilities();
  ASSERT_EQ(facilities.size(), 1u);
  EXPECT_EQ(facilities[0].name, "crypto");
  EXPECT_EQ(facilities[0].tags, std::vector<std::string>{"#common"});
  Runtime rt{1};
  EXPECT_TRUE(rt.block_on(n.crypto->init()));
  EXPECT_TRUE(rt.block_on(n.crypto->post_init()));
  rt.block_on(n.crypto->pre_terminate());
  rt.block_on(n.crypto->terminate());

  EXPECT_FALSE(n.crypto->get(kOther).has_value());
  EXPECT_EQ(n.cs->kind(), kCryptoKindLMK0);
  EXPECT_EQ(n.registry->lookup<Crypto>(), n.crypto);
  EXPECT_EQ(n.cs->crypto(), n.crypto);
  EXPECT_EQ(n.crypto->debug_text(), counters(0, 0, 0));
}

TEST(CryptoComponent, TwoNodesAgreeBothWaysAndPerDomain) {
  Node a, b;
  Runtime rt{2};
  // Synchronously through the crypto system's cached form, and through the
  // guard's asynchronous form, on each side.
  auto ab = a.cs->cached_dh(b.pk, a.sk);
  auto ba = rt.block_on(b.cs.cached_dh_async(a.pk, b.sk));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(*ab, *a.cs->compute_dh(b.pk, a.sk));
  EXPECT_EQ(a.crypto->debug_text(), counters(1, 0, 0));
  EXPECT_EQ(b.crypto->debug_text(), counters(1, 0, 0));

  std::vector<SharedSecret> seen;
  for (std::string domain : {"", "route", "envelope", "envelope\x01"}) {
    const Buf d(domain.begin(), domain.end());
    auto x = a.cs->generate_shared_secret(b.pk, a.sk, d);
    auto y = b.cs->generate_shared_secret(a.pk, b.sk, d);
    ASSERT_TRUE(x && y) << domain;
    EXPECT_EQ(*x, *y) << domain;
    EXPECT_NE(*x, *ab) << domain;
    for (const auto& s : seen) EXPECT_NE(*x, s) << domain;
    seen.push_back(*x);
  }
}

TEST(CryptoComponent, CacheCountsHitsAndLeavesFailuresUncached) {
  Node n;
  auto peer = n.cs->generate_keypair();
  auto first = n.crypto->cached_dh(key_pair_public(peer), n.sk);
  auto again = n.crypto->cached_dh(key_pair_public(peer), n.sk);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(n.crypto->debug_text(), counters(1, 1, 0));

  // Key checks fail before the cache is touched.
  struct Case {
    PublicKey pk;
    SecretKey sk;
    std::string error;
  };
  const Case cases[] = {
      {PublicKey(kCryptoKindLMK0, BarePublicKey(Buf(31))), n.sk, "Generic: invalid public key length: 31 != 32"},
      {PublicKey(kOther, n.pk.value()), n.sk, "Generic: incorrect public key kind"},
      {n.pk, SecretKey(kCryptoKindLMK0, BareSecretKey(Buf(33))), "Generic: invalid secret key length: 33 != 32"},
      {n.pk, SecretKey(kOther, n.sk.value()), "Generic: incorrect secret key kind"},
  };
  for (const auto& c : cases) {
    auto r = n.crypto->cached_dh(c.pk, c.sk);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(n.crypto->debug_text(), counters(1, 1, 0));

  // A failed agreement (the identity point gives an all-zero result) is
  // neither cached nor counted, so each call computes again.
  Buf identity(32, 0);
  identity[0] = 1;
  const PublicKey small(kCryptoKindLMK0, BarePublicKey(identity));
  for (int i = 0; i < 2; ++i) {
    auto r = n.crypto->cached_dh(small, n.sk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), n.cs->compute_dh(small, n.sk).error());
  }
  EXPECT_EQ(n.crypto->debug_text(), counters(1, 1, 0));
}

// Fills the cache with distinct pairs (one public key, secret keys counting
// up) and drives it with a table of accesses.
TEST(CryptoComponent, CacheCapacityAndEvictionOrder) {
  Node n;
  auto secret = [](uint32_t i) {
    Buf b(32, 0x5a);
    for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
    return SecretKey(kCryptoKindLMK0, BareSecretKey(b));
  };
  auto access = [&](uint32_t i) { ASSERT_TRUE(n.crypto->cached_dh(n.pk, secret(i))); };

  const uint32_t full = static_cast<uint32_t>(kDhCacheCapacity) + 1;  // holds at most 4097
  for (uint32_t i = 0; i < full; ++i) access(i);
  EXPECT_EQ(n.crypto->debug_text(), counters(full, 0, 0));

  struct Step {
    uint32_t pair;
    uint64_t misses, hits, lru;  // counters after the access
  };
  const Step steps[] = {
      {0, full, 1, 0},         // hit on the oldest makes it the newest
      {full, full + 1, 1, 1},  // a new pair evicts the oldest: pair 1
      {0, full + 1, 2, 1},     // pair 0 survived
      {2, full + 1, 3, 1},     // and so did pair 2
      {1, full + 2, 3, 2},     // pair 1 was gone; it evicts pair 3
      {3, full + 3, 3, 3},     // pair 3 was gone; it evicts pair 4
      {full, full + 3, 4, 3},  // still cached
      {5, full + 3, 5, 3},     // the oldest left after evicting 3 and 4
  };
  for (const auto& s : steps) {
    access(s.pair);
    EXPECT_EQ(n.crypto->debug_text(), counters(s.misses, s.hits, s.lru)) << "pair " << s.pair;
  }
}

TEST(CryptoComponent, VerifySignaturesPairsEachSignatureWithKeysOfItsKind) {
  Node n;
  const Buf data{'d', 'a', 't', 'a'};
  const KeyPair k1 = n.cs->generate_keypair(), k2 = n.cs->generate_keypair();
  const PublicKey p1 = key_pair_public(k1), p2 = key_pair_public(k2);
  const KeyPair foreign = make_key_pair(kOther, BarePublicKey(Buf(32, 1)), BareSecretKey(Buf(32, 2)));
  const PublicKey pf = key_pair_public(foreign);
  const Signature s1 = *n.cs->sign(p1, key_pair_secret(k1), data);
  const Signature s2 = *n.cs->sign(p2, key_pair_secret(k2), data);
  const Signature bad = *n.cs->sign(p1, key_pair_secret(k1), Buf{'x'});
  const Signature sf(kOther, BareSignature(Buf(64, 3)));

  enum class Out { Group, NoGroup };
  struct Case {
    const char* name;
    std::vector<PublicKey> keys;
    std::vector<Signature> sigs;
    Out out;
    std::vector<PublicKey> group;
  };
  const Case cases[] = {
      {"no signatures", {p1}, {}, Out::Group, {}},
      {"one valid", {p1}, {s1}, Out::Group, {p1}},
      {"valid plus a foreign key", {pf, p1}, {s1}, Out::Group, {p1}},
      {"foreign only", {pf}, {sf}, Out::Group, {}},
      {"two keys of one kind, each signing", {p1, p2}, {s1, s2}, Out::Group, {p2}},
      {"signer second among its kind", {p2, p1}, {s1}, Out::Group, {p1}},
      {"one invalid", {p1}, {bad}, Out::NoGroup, {}},
      {"valid then invalid", {p1, p2}, {s1, bad}, Out::NoGroup, {}},
      {"no key of its kind", {pf}, {s1}, Out::NoGroup, {}},
  };
  for (const auto& c : cases) {
    auto r = n.crypto->verify_signatures(c.keys, data, c.sigs);
    ASSERT_TRUE(r) << c.name;
    if (c.out == Out::NoGroup) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ(**r, PublicKeyGroup::typed_group_from_list(c.group)) << c.name;
  }

  // A verification that cannot be done is an error, not a mismatch.
  const Signature short_sig(kCryptoKindLMK0, BareSignature(Buf(63)));
  auto e = n.crypto->verify_signatures(std::vector{p1}, data, std::vector{short_sig});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Generic: invalid signature length: 63 != 64");

  // The checked form refuses an empty group and one lacking a needed kind.
  const CryptoKind lmk0[] = {kCryptoKindLMK0};
  const CryptoKind both[] = {kCryptoKindLMK0, kOther};
  struct Checked {
    const char* name;
    std::vector<Signature> sigs;
    std::span<const CryptoKind> required;
    bool group;
  };
  const Checked checked[] = {
      {"valid, LMK0 needed", {s1}, lmk0, true},
      {"valid, nothing named", {s1}, {}, true},
      {"empty, nothing named", {}, {}, false},
      {"foreign only, LMK0 needed", {sf}, lmk0, false},
      {"valid, a foreign kind needed too", {s1}, both, false},
      {"invalid", {bad}, lmk0, false},
  };
  for (const auto& c : checked) {
    auto r = n.crypto->verify_signatures_of_kinds(std::vector{pf, p1}, data, c.sigs, c.required);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->has_value(), c.group) << c.name;
  }
}

TEST(CryptoComponent, PassedSignatureChecksAreRememberedAndNothingElse) {
  Node n;
  const Buf data{'d', 'a', 't', 'a'};
  const Buf other_data{'d', 'a', 't', 'b'};
  const KeyPair k1 = n.cs->generate_keypair(), k2 = n.cs->generate_keypair();
  const PublicKey p1 = key_pair_public(k1), p2 = key_pair_public(k2);
  const Signature s1 = *n.cs->sign(p1, key_pair_secret(k1), data);
  const Signature s2 = *n.cs->sign(p2, key_pair_secret(k2), data);

  // A digest names one key, one signature and one set of bytes, under the
  // cache's own key.
  detail::VerifiedSignatureCache cache(2);
  const auto d11 = cache.digest(p1, s1, data);
  EXPECT_EQ(d11, cache.digest(p1, s1, data));
  EXPECT_NE(d11, cache.digest(p2, s1, data));
  EXPECT_NE(d11, cache.digest(p1, s2, data));
  EXPECT_NE(d11, cache.digest(p1, s1, other_data));
  detail::VerifiedSignatureCache another(2);
  EXPECT_NE(d11, another.digest(p1, s1, data));

  // Least recently used goes first.
  const auto d22 = cache.digest(p2, s2, data);
  const auto d12 = cache.digest(p1, s1, other_data);
  EXPECT_FALSE(cache.contains(d11));
  cache.insert(d11);
  cache.insert(d22);
  EXPECT_TRUE(cache.contains(d11));  // now the newest
  cache.insert(d12);                 // drops d22
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.contains(d11));
  EXPECT_TRUE(cache.contains(d12));
  EXPECT_FALSE(cache.contains(d22));

  // Through the component: a passed check passes again, and a change of
  // any part is checked afresh and fails.
  Buf flipped_bytes(s1.bytes().begin(), s1.bytes().end());
  flipped_bytes[10] ^= 0x01;
  const Signature flipped(kCryptoKindLMK0, BareSignature(flipped_bytes));
  for (int round = 0; round < 2; ++round) {
    auto r = n.crypto->verify_signatures(std::vector{p1}, data, std::vector{s1});
    ASSERT_TRUE(r && r->has_value()) << round;
    EXPECT_EQ(**r, PublicKeyGroup::typed_group_from_list({p1})) << round;
  }
  struct Case {
    const char* name;
    PublicKey key;
    const Buf* bytes;
    Signature signature;
  };
  const Case changed[] = {
      {"other bytes", p1, &other_data, s1},
      {"a flipped signature byte", p1, &data, flipped},
      {"another key", p2, &data, s1},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& c : changed) {
      auto r = n.crypto->verify_signatures(std::vector{c.key}, *c.bytes, std::vector{c.signature});
      ASSERT_TRUE(r) << c.name;
      EXPECT_FALSE(r->has_value()) << c.name << ", round " << round;
    }
}

// Where no check may run, only the cache answers: a check it does not hold
// (a good signature not seen before, or a bad one, which is never kept)
// marks the section and is not taken as passed; after a check ran outside,
// the same signature passes there too, and a signature set with a key of
// another kind needs no check.
TEST(CryptoComponent, ChecksFromTheCacheOnly) {
  Node n;
  const Buf data{7, 7, 7, 1};
  const KeyPair k1 = n.cs->generate_keypair(), k2 = n.cs->generate_keypair();
  const PublicKey p1 = key_pair_public(k1);
  const Signature s1 = *n.cs->sign(p1, key_pair_secret(k1), data);
  const Signature s2 = *n.cs->sign(key_pair_public(k2), key_pair_secret(k2), data);
  const PublicKey foreign = PublicKey(kOther, BarePublicKey(Buf(32, 3)));
  const auto from_cache = [&](const Signature& signature, bool& missed) {
    const CachedSignatureChecksOnly section;
    auto r = n.crypto->verify_signatures(std::vector{foreign, p1}, data, std::vector{signature});
    missed = section.missed();
    return r;
  };
  const auto not_checked = err(LumerkAPIError::generic("signature not checked here"));
  for (const Signature* signature : {&s1, &s2}) {
    bool missed = false;
    EXPECT_EQ(from_cache(*signature, missed), not_checked);
    EXPECT_TRUE(missed);
  }
  // Checked where checks run: s1 passes and is kept, s2 fails and is not.
  auto full = n.crypto->verify_signatures(std::vector{foreign, p1}, data, std::vector{s1});
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ(n.crypto->verify_signatures(std::vector{p1}, data, std::vector{s2}),
            APIResult<std::optional<PublicKeyGroup>>(std::nullopt));
  bool missed = true;
  EXPECT_EQ(from_cache(s1, missed), full);
  EXPECT_FALSE(missed);
  EXPECT_EQ(from_cache(s2, missed), not_checked);
  EXPECT_TRUE(missed);
  // The section is over: checks run again.
  EXPECT_EQ(n.crypto->verify_signatures(std::vector{p1}, data, std::vector{s2}),
            APIResult<std::optional<PublicKeyGroup>>(std::nullopt));
}

TEST(CryptoComponent, GenerateSignaturesSkipsUnsupportedKinds) {
  Node n;
  const Buf data{1, 2, 3};
  const KeyPair k1 = n.cs->generate_keypair(), k2 = n.cs->generate_keypair();
  const KeyPair foreign = make_key_pair(kOther, BarePublicKey(Buf(32, 1)), BareSecretKey(Buf(32, 2)));
  auto sigs = n.crypto->generate_signatures(data, std::vector{k2, foreign, k1});
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 2u);
  EXPECT_TRUE(*n.cs->verify(key_pair_public(k2), data, (*sigs)[0]));
  EXPECT_TRUE(*n.cs->verify(key_pair_public(k1), data, (*sigs)[1]));
  // They verify as a set, too.
  auto group = n.crypto->verify_signatures(std::vector{key_pair_public(k1)}, data, std::vector{(*sigs)[1]});
  ASSERT_TRUE(group && group->has_value());

  const KeyPair broken = make_key_pair(kCryptoKindLMK0, BarePublicKey(Buf(32, 9)), BareSecretKey(Buf(31)));
  auto e = n.crypto->generate_signatures(data, std::vector{k1, broken});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Generic: invalid secret key length: 31 != 32");
}

TEST(CryptoComponent, KindAndKeyPairChecks) {
  Node n;
  struct Case {
    CryptoKind kind;
    bool ok;
  };
  const Case kinds[] = {{kCryptoKindLMK0, true},
                        {CryptoKind::from_chars("lmk0"), false},
                        {CryptoKind::from_chars("LMK1"), false},
                        {kOther, false}};
  for (const auto& c : kinds) {
    auto r = check_crypto_kind(c.kind);
    EXPECT_EQ(r.has_value(), c.ok) << c.kind.to_string();
    if (!c.ok) EXPECT_EQ(r.error().to_string(), "Generic: invalid crypto kind");
  }

  struct Pair {
    KeyPair pair;
    std::string error;  // empty: valid
  };
  const Pair pairs[] = {
      {n.pair, ""},
      {make_key_pair(kOther, n.pair.value().key, n.pair.value().secret), "Generic: unsupported crypto kind"},
      {make_key_pair(kCryptoKindLMK0, BarePublicKey(Buf(31)), n.pair.value().secret),
       "Generic: invalid public key length: 31 != 32"},
      {make_key_pair(kCryptoKindLMK0, n.pair.value().key, BareSecretKey(Buf(30))),
       "Generic: invalid secret key length: 30 != 32"},
  };
  for (const auto& p : pairs) {
    auto r = n.crypto->validate_keypair(p.pair);
    EXPECT_EQ(r.has_value(), p.error.empty()) << p.error;
    if (!r) EXPECT_EQ(r.error().to_string(), p.error);
  }

  auto other = n.crypto->with_crypto_system(
      PublicKey(kOther, n.pk.value()),
      [](const CryptoSystem& cs) -> APIResult<std::size_t> { return cs.public_key_length(); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "Generic: unsupported crypto kind");
  auto lmk0 = n.crypto->with_crypto_system(
      n.pk, [](const CryptoSystem& cs) -> APIResult<std::size_t> { return cs.public_key_length(); });
  ASSERT_TRUE(lmk0);
  EXPECT_EQ(*lmk0, 32u);
}

}  // namespace
}  // namespace lumerk::crypto_component_test
