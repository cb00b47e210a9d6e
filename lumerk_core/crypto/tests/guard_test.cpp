// The crypto-system guard: the asynchronous forms give the crypto system's
// own results in every mode and tier, and tampered input fails through them
// exactly as it does when called directly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/crypto/guard_borrowed.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::guard_test {
namespace {

using Buf = std::vector<uint8_t>;
const CryptoKind kOther = CryptoKind::from_chars("ABCD");

Buf pattern(std::size_t n, uint8_t seed) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

class Guard : public ::testing::Test {
 protected:
  ~Guard() override { registry->release_all(); }

  // What became of one operation: its result, how many jobs the CPU pool
  // ran for it, and whether a sibling task spawned just before it got a
  // turn of this one-thread runtime while it ran.
  template <class T>
  struct Observed {
    T value;
    std::size_t pool_jobs;
    bool yielded;
  };

  template <class T>
  Observed<T> run_observed(std::function<Awaitable<T>()> op) {
    return rt.block_on([](std::function<Awaitable<T>()> op) -> Awaitable<Observed<T>> {
      bool sibling_ran = false;
      auto sibling = spawn("sibling", [](bool* f) -> Awaitable<void> {
        *f = true;
        co_return;
      }(&sibling_ran));
      const std::size_t jobs_before = cpu_pool_jobs_run();
      auto task = op();
      T value = co_await std::move(task);
      const std::size_t pool_jobs = cpu_pool_jobs_run() - jobs_before;
      const bool yielded = sibling_ran;
      co_await sibling.join();
      co_return Observed<T>{std::move(value), pool_jobs, yielded};
    }(std::move(op)));
  }

  Runtime rt{1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  KeyPair pair = cs->generate_keypair();
  PublicKey pk = key_pair_public(pair);
  SecretKey sk = key_pair_secret(pair);
  Nonce nonce = cs->random_nonce();
  SharedSecret secret = cs->random_shared_secret();
  Buf aad = {'a', 'a', 'd'};
};

// Where a transform of `size` bytes ran: from the pool limit on as one pool
// job; below it in place, with one turn after the work from the inline
// limit on. (A pool job may be handed back before its task looks, and
// then the task goes on without a turn.)
template <class Seen>
void expect_placed_by_size(const Seen& seen, std::size_t size) {
  const bool on_pool = size >= kGuardYieldLimit;
  EXPECT_EQ(seen.pool_jobs, on_pool ? 1u : 0u) << size;
  if (!on_pool) EXPECT_EQ(seen.yielded, size >= kGuardInlineLimit) << size;
}

TEST_F(Guard, CiphersGiveTheSameBytesInEveryTier) {
  for (std::size_t n : {0u, 1023u, 1024u, 8191u, 8192u}) {
    const Buf body = pattern(n, static_cast<uint8_t>(n));
    const Buf sealed = *cs->encrypt_aead(body, nonce, secret, aad);

    const auto enc = run_observed<APIResult<Buf>>([&] { return cs.encrypt_aead_async(body, nonce, secret, aad); });
    ASSERT_TRUE(enc.value) << n;
    EXPECT_EQ(*enc.value, sealed) << n;
    expect_placed_by_size(enc, n);

    const auto in_place =
        run_observed<APIResult<Buf>>([&] { return cs.encrypt_aead_in_place_async(body, nonce, secret, aad); });
    ASSERT_TRUE(in_place.value) << n;
    EXPECT_EQ(*in_place.value, sealed) << n;
    expect_placed_by_size(in_place, n);

    const auto lent =
        run_observed<APIResult<Buf>>([&] { return encrypt_aead_borrowed_async(cs, body, nonce, secret, aad); });
    ASSERT_TRUE(lent.value) << n;
    EXPECT_EQ(*lent.value, sealed) << n;
    expect_placed_by_size(lent, n);

    // The tier of a decryption is chosen by its body, 16 bytes longer.
    const auto dec = run_observed<APIResult<Buf>>([&] { return cs.decrypt_aead_async(sealed, nonce, secret, aad); });
    ASSERT_TRUE(dec.value) << n;
    EXPECT_EQ(*dec.value, body) << n;
    expect_placed_by_size(dec, sealed.size());

    const auto lent_dec =
        run_observed<APIResult<Buf>>([&] { return decrypt_aead_borrowed_async(cs, sealed, nonce, secret, aad); });
    ASSERT_TRUE(lent_dec.value) << n;
    EXPECT_EQ(*lent_dec.value, body) << n;
    expect_placed_by_size(lent_dec, sealed.size());

    const auto plain =
        run_observed<APIResult<Buf>>([&] { return cs.crypt_no_auth_unaligned_async(body, nonce, secret); });
    ASSERT_TRUE(plain.value) << n;
    EXPECT_EQ(*plain.value, *cs->crypt_no_auth_unaligned(body, nonce, secret)) << n;
    expect_placed_by_size(plain, n);

    // Into the middle of a larger buffer: the bytes around it stay.
    const Buf out = pattern(n + 40, 7);
    const auto b2b = run_observed<APIResult<Buf>>([&] { return cs.crypt_no_auth_async(body, out, 24, nonce, secret); });
    ASSERT_TRUE(b2b.value) << n;
    Buf expected = out;
    ASSERT_TRUE(cs->crypt_b2b_no_auth(body, std::span<uint8_t>(expected).subspan(24, n), nonce, secret));
    EXPECT_EQ(*b2b.value, expected) << n;
    expect_placed_by_size(b2b, n);
  }
}

TEST_F(Guard, CryptNoAuthFillsOnlyItsPartOfTheOutput) {
  const Buf input = pattern(100, 3);
  const Buf out(124, 0xee);
  auto r = rt.block_on(cs.crypt_no_auth_async(input, out, 24, nonce, secret));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 124u);
  EXPECT_EQ(Buf(r->begin(), r->begin() + 24), Buf(24, 0xee));
  EXPECT_EQ(Buf(r->begin() + 24, r->end()), *cs->crypt_no_auth_unaligned(input, nonce, secret));
}

TEST_F(Guard, SignAndVerifyRunOnThePool) {
  for (const Buf& msg : {Buf{}, pattern(5000, 1)}) {
    const auto signed_msg = run_observed<APIResult<Signature>>([&] { return cs.sign_async(pk, sk, msg); });
    const APIResult<Signature>& sig = signed_msg.value;
    ASSERT_TRUE(sig) << msg.size();
    EXPECT_EQ(signed_msg.pool_jobs, 1u) << msg.size();
    EXPECT_EQ(*sig, *cs->sign(pk, sk, msg)) << msg.size();

    const auto ok = run_observed<APIResult<bool>>([&] { return cs.verify_async(pk, msg, *sig); });
    ASSERT_TRUE(ok.value) << msg.size();
    EXPECT_TRUE(*ok.value) << msg.size();
    EXPECT_EQ(ok.pool_jobs, 1u) << msg.size();
  }

  // In place: the signature of bytes [10, 90) lands at 100.
  const Buf buffer = pattern(200, 9);
  const auto signed_in_place =
      run_observed<APIResult<Buf>>([&] { return cs.sign_in_place_async(pk, sk, buffer, 10, 90, 100); });
  EXPECT_EQ(signed_in_place.pool_jobs, 1u);
  const APIResult<Buf>& signed_buffer = signed_in_place.value;
  ASSERT_TRUE(signed_buffer);
  EXPECT_TRUE(*cs->verify_in_place(pk, *signed_buffer, 10, 90, 100));
  const Signature expected = *cs->sign(pk, sk, Bytes(buffer).subspan(10, 80));
  EXPECT_EQ(Buf(signed_buffer->begin() + 100, signed_buffer->begin() + 164), expected.value().to_vec());
  auto out_of_range = rt.block_on(cs.sign_in_place_async(pk, sk, buffer, 10, 300, 100));
  ASSERT_FALSE(out_of_range);
  Buf direct = buffer;
  EXPECT_EQ(out_of_range.error(), cs->sign_in_place(pk, sk, direct, 10, 300, 100).error());
}

TEST_F(Guard, YieldModeOperationsMatchTheDirectCalls) {
  const Buf data = pattern(20000, 4);
  const auto digest = run_observed<HashDigest>([&] { return cs.generate_hash_async(data); });
  EXPECT_EQ(digest.value, cs->generate_hash(data));
  EXPECT_TRUE(digest.yielded);
  EXPECT_EQ(digest.pool_jobs, 0u);

  const KeyPair other = cs->generate_keypair();
  const auto dh = run_observed<APIResult<SharedSecret>>([&] { return cs.cached_dh_async(key_pair_public(other), sk); });
  ASSERT_TRUE(dh.value);
  EXPECT_EQ(*dh.value, *cs->compute_dh(key_pair_public(other), sk));
  EXPECT_TRUE(dh.yielded);
  EXPECT_EQ(dh.pool_jobs, 0u);

  EXPECT_TRUE(*rt.block_on(cs.validate_keypair_async(pk, sk)));
  EXPECT_FALSE(*rt.block_on(cs.validate_keypair_async(key_pair_public(other), sk)));
  EXPECT_EQ(rt.block_on(cs.random_nonce_async()).size(), 24u);
  EXPECT_EQ(rt.block_on(cs.random_shared_secret_async()).bytes().size(), 32u);
  const KeyPair fresh = rt.block_on(cs.generate_keypair_async());
  EXPECT_TRUE(*cs->validate_keypair(key_pair_public(fresh), key_pair_secret(fresh)));
  EXPECT_NE(fresh, pair);

  // Key derivation from a password runs on the pool.
  const Buf password = {'p', 'w'}, salt = pattern(16, 8);
  const auto derived =
      run_observed<APIResult<SharedSecret>>([&] { return cs.derive_shared_secret_async(password, salt); });
  ASSERT_TRUE(derived.value);
  EXPECT_EQ(*derived.value, *cs->derive_shared_secret(password, salt));
  EXPECT_EQ(derived.pool_jobs, 1u);
}

// A composite unit runs where its mode says, sees the guard's system and
// hands back its result, an error included.
TEST_F(Guard, CompositeUnitsRunWhereTheirModeSays) {
  const std::thread::id runtime_thread =
      rt.block_on([]() -> Awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  using Placed = std::pair<APIResult<Signature>, std::thread::id>;
  auto sign_unit = [this](const CryptoSystem& system) -> Placed {
    return {system.sign(pk, sk, pattern(300, 5)), std::this_thread::get_id()};
  };

  const auto on_pool = run_observed<Placed>([&] { return cs.async_op(sign_unit); });
  ASSERT_TRUE(on_pool.value.first);
  EXPECT_EQ(*on_pool.value.first, *cs->sign(pk, sk, pattern(300, 5)));
  EXPECT_NE(on_pool.value.second, runtime_thread);
  EXPECT_EQ(on_pool.pool_jobs, 1u);

  for (std::size_t n : {0u, 1023u, 1024u, 8191u, 8192u}) {
    const auto sized = run_observed<Placed>([&] { return cs.async_op_sized(n, sign_unit); });
    ASSERT_TRUE(sized.value.first) << n;
    EXPECT_EQ(sized.value.second != runtime_thread, n >= kGuardYieldLimit) << n;
    expect_placed_by_size(sized, n);
  }

  auto failing = [](const CryptoSystem& system) -> APIResult<Signature> {
    return system.sign(PublicKey(kOther, BarePublicKey(Buf(32))), SecretKey(kOther, BareSecretKey(Buf(32))), Buf{});
  };
  auto failed = rt.block_on(cs.async_op(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error(),
      cs->sign(PublicKey(kOther, BarePublicKey(Buf(32))), SecretKey(kOther, BareSecretKey(Buf(32))), Buf{}).error());
}

// What a case's result was: valid, a mismatch (false), or an error.
struct Outcome {
  enum Kind { Valid, Mismatch, Error } kind;
  std::string error;
};
template <class T>
Outcome outcome_of(const APIResult<T>& r) {
  if (!r) return {Outcome::Error, r.error().to_string()};
  if constexpr (std::is_same_v<T, bool>) return {*r ? Outcome::Valid : Outcome::Mismatch, ""};
  return {Outcome::Valid, ""};
}

Buf flipped(Buf b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

TEST_F(Guard, TamperedInputFailsInEveryTier) {
  for (std::size_t n : {100u, 9000u}) {
    const Buf msg = pattern(n, 2);
    const Signature sig = *cs->sign(pk, sk, msg);
    const Buf sealed = *cs->encrypt_aead(msg, nonce, secret, aad);
    const KeyPair hpke = cs->generate_hpke_keypair();
    const Buf blob = *cs->seal(key_pair_public(hpke), aad, msg);
    const Signature flipped_sig(kCryptoKindLMK0, BareSignature(flipped(sig.value().to_vec(), 3)));
    const Signature foreign_sig(kOther, sig.value());
    const SharedSecret foreign_secret(kOther, secret.value());
    const Nonce short_nonce(Buf(23));
    const Buf wrong_aad = {'a', 'a', 'e'};

    struct Case {
      const char* name;
      std::function<Awaitable<Outcome>()> run;
      Outcome::Kind kind;
      std::string error_part;  // a part of the error text
    };
    auto verify = [&](Buf data, Signature s) {
      return [this, data, s]() -> Awaitable<Outcome> {
        auto task = cs.verify_async(pk, data, s);
        const auto r = co_await std::move(task);
        co_return outcome_of(r);
      };
    };
    auto decrypt = [&](Buf body, Nonce nn, SharedSecret key, OptionalByteBuffer ad) {
      return [this, body, nn, key, ad]() -> Awaitable<Outcome> {
        auto task = cs.decrypt_aead_async(body, nn, key, ad);
        const auto r = co_await std::move(task);
        co_return outcome_of(r);
      };
    };
    auto open = [&](Buf b, Buf ad) {
      return
          [this, hpke, b, ad]() -> Awaitable<Outcome> { co_return outcome_of(cs->open(key_pair_secret(hpke), ad, b)); };
    };
    const Case cases[] = {
        {"untouched signature", verify(msg, sig), Outcome::Valid, ""},
        {"flipped signature byte", verify(msg, flipped_sig), Outcome::Mismatch, ""},
        {"flipped data byte", verify(flipped(msg, n / 2), sig), Outcome::Mismatch, ""},
        {"signature of another kind", verify(msg, foreign_sig), Outcome::Error, "incorrect signature kind"},
        {"untouched ciphertext", decrypt(sealed, nonce, secret, aad), Outcome::Valid, ""},
        {"flipped ciphertext byte", decrypt(flipped(sealed, 0), nonce, secret, aad), Outcome::Error,
         "aead authentication failed"},
        {"flipped tag byte", decrypt(flipped(sealed, sealed.size() - 1), nonce, secret, aad), Outcome::Error,
         "aead authentication failed"},
        {"wrong aad", decrypt(sealed, nonce, secret, wrong_aad), Outcome::Error, "aead authentication failed"},
        {"missing aad", decrypt(sealed, nonce, secret, std::nullopt), Outcome::Error, "aead authentication failed"},
        {"truncated below the tag", decrypt(Buf(sealed.begin(), sealed.begin() + 15), nonce, secret, aad),
         Outcome::Error, "aead authentication failed"},
        {"truncated by one byte", decrypt(Buf(sealed.begin(), sealed.end() - 1), nonce, secret, aad), Outcome::Error,
         "aead authentication failed"},
        {"secret of another kind", decrypt(sealed, nonce, foreign_secret, aad), Outcome::Error,
         "incorrect shared secret kind"},
        {"short nonce", decrypt(sealed, short_nonce, secret, aad), Outcome::Error, "invalid nonce length: 23 != 24"},
        {"untouched blob", open(blob, aad), Outcome::Valid, ""},
        {"flipped blob byte", open(flipped(blob, blob.size() / 2), aad), Outcome::Error, ""},
        {"flipped blob kind", open(flipped(blob, 1), aad), Outcome::Error, "sealed blob crypto kind does not match"},
        {"blob with wrong aad", open(blob, wrong_aad), Outcome::Error, ""},
        {"blob truncated to its version and kind", open(Buf(blob.begin(), blob.begin() + 4), aad), Outcome::Error,
         "sealed blob is truncated"},
        {"blob truncated inside its header", open(Buf(blob.begin(), blob.begin() + 36), aad), Outcome::Error,
         "sealed blob is truncated"},
        {"blob truncated by one byte", open(Buf(blob.begin(), blob.end() - 1), aad), Outcome::Error, ""},
    };
    for (const auto& c : cases) {
      auto task = c.run();
      const Outcome o = rt.block_on(std::move(task));
      EXPECT_EQ(o.kind, c.kind) << c.name << " at " << n << ": " << o.error;
      EXPECT_NE(o.error.find(c.error_part), std::string::npos) << c.name << " at " << n << ": " << o.error;
    }

    // The same error value comes back from a pool job as from a direct call.
    auto pooled = rt.block_on(cs.decrypt_aead_async(sealed, short_nonce, secret, aad));
    ASSERT_FALSE(pooled);
    EXPECT_EQ(pooled.error(), cs->decrypt_aead(sealed, short_nonce, secret, aad).error());
  }
}

}  // namespace
}  // namespace lumerk::guard_test
