// The LMK0 crypto system against libsodium's own primitives and the BLAKE3
// reference hasher, in one run. The goals' ratios (an LMK0 signature at
// most 1.3x libsodium's Ed25519 signature, its strict check at most 2.5x
// libsodium's verification) come from BM_Lmk0SignOverSodium and
// BM_Lmk0VerifyOverSodium, which alternate the two sides inside each
// iteration; the others are each side alone.
#include <benchmark/benchmark.h>

#include "bench/alternating.h"
#include "bench/busy_threads.h"
#include <blake3.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto_system/lmk0.h"

namespace bench_crypto {

using namespace lumerk;

const CryptoSystemLMK0& cs() {
  static const auto* s = new CryptoSystemLMK0(std::make_shared<ComponentDirectory>());
  return *s;
}

struct Keys {
  KeyPair pair = cs().generate_keypair();
  KeyPair other = cs().generate_keypair();
  uint8_t sodium_pk[32];
  uint8_t sodium_sk[64];
  Keys() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(sodium_pk, sodium_sk, pair.value().secret.data());
  }
};
const Keys& keys() {
  static const auto* k = new Keys();
  return *k;
}

const std::vector<uint8_t> kMessage(64, 0x42);

void BM_Lmk0Sign(benchmark::State& state) {
  const auto pk = key_pair_public(keys().pair);
  const auto sk = key_pair_secret(keys().pair);
  for (auto _ : state) benchmark::DoNotOptimize(cs().sign(pk, sk, kMessage));
}
BENCHMARK(BM_Lmk0Sign);

void BM_SodiumSign(benchmark::State& state) {
  uint8_t sig[64];
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), keys().sodium_sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SodiumSign);

void BM_Lmk0Verify(benchmark::State& state) {
  const auto pk = key_pair_public(keys().pair);
  const auto sig = *cs().sign(pk, key_pair_secret(keys().pair), kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(cs().verify(pk, kMessage, sig));
}
BENCHMARK(BM_Lmk0Verify);

void BM_SodiumVerify(benchmark::State& state) {
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), keys().sodium_sk);
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), keys().sodium_pk));
}
BENCHMARK(BM_SodiumVerify);

// Goal: an LMK0 signature at most 1.3x libsodium's, by the thread's
// processor time, batches of 20 of each side alternated.
void BM_Lmk0SignOverSodium(benchmark::State& state) {
  const auto pk = key_pair_public(keys().pair);
  const auto sk = key_pair_secret(keys().pair);
  uint8_t sig[64];
  bench::AlternatingRatio ratio(bench::Timing::thread_processor, 20);
  for (auto _ : state)
    ratio.iteration([&] { benchmark::DoNotOptimize(cs().sign(pk, sk, kMessage)); },
                    [&] {
                      crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), keys().sodium_sk);
                      benchmark::DoNotOptimize(sig);
                    });
  ratio.report(state, "lmk0", "sodium");
}
BENCHMARK(BM_Lmk0SignOverSodium);

// Goal: an LMK0 strict check at most 2.5x libsodium's verification, by the
// thread's processor time, batches of 20 of each side alternated.
void BM_Lmk0VerifyOverSodium(benchmark::State& state) {
  const auto pk = key_pair_public(keys().pair);
  const auto lmk0_sig = *cs().sign(pk, key_pair_secret(keys().pair), kMessage);
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), keys().sodium_sk);
  bench::AlternatingRatio ratio(bench::Timing::thread_processor, 20);
  for (auto _ : state)
    ratio.iteration([&] { benchmark::DoNotOptimize(cs().verify(pk, kMessage, lmk0_sig)); },
                    [&] {
                      benchmark::DoNotOptimize(
                          crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), keys().sodium_pk));
                    });
  ratio.report(state, "lmk0", "sodium");
}
BENCHMARK(BM_Lmk0VerifyOverSodium);

void BM_Lmk0ComputeDh(benchmark::State& state) {
  const auto pk = key_pair_public(keys().other);
  const auto sk = key_pair_secret(keys().pair);
  for (auto _ : state) benchmark::DoNotOptimize(cs().compute_dh(pk, sk));
}
BENCHMARK(BM_Lmk0ComputeDh);

void BM_SodiumX25519(benchmark::State& state) {
  uint8_t q[32], n[32], p[32];
  randombytes_buf(n, 32);
  crypto_scalarmult_base(p, n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(q, n, p));
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_SodiumX25519);

void BM_Lmk0AeadEncrypt(benchmark::State& state) {
  const auto key = cs().random_shared_secret();
  const auto nonce = cs().random_nonce();
  std::vector<uint8_t> buf;
  buf.reserve(state.range(0) + 16);
  for (auto _ : state) {
    buf.assign(state.range(0), 0x33);
    benchmark::DoNotOptimize(cs().encrypt_in_place_aead(buf, nonce, key, std::nullopt));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Lmk0AeadEncrypt)->Arg(1024)->Arg(64 * 1024);

void BM_SodiumAeadEncrypt(benchmark::State& state) {
  uint8_t key[32], nonce[24];
  randombytes_buf(key, 32);
  randombytes_buf(nonce, 24);
  std::vector<uint8_t> buf;
  buf.reserve(state.range(0) + 16);
  for (auto _ : state) {
    buf.assign(state.range(0), 0x33);
    buf.resize(state.range(0) + 16);
    unsigned long long clen;
    crypto_aead_xchacha20poly1305_ietf_encrypt(buf.data(), &clen, buf.data(), state.range(0), nullptr, 0, nullptr,
                                               nonce, key);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SodiumAeadEncrypt)->Arg(1024)->Arg(64 * 1024);

void BM_Lmk0AeadDecrypt(benchmark::State& state) {
  const auto key = cs().random_shared_secret();
  const auto nonce = cs().random_nonce();
  const auto ct = *cs().encrypt_aead(std::vector<uint8_t>(state.range(0), 0x33), nonce, key, std::nullopt);
  std::vector<uint8_t> buf;
  buf.reserve(ct.size());
  for (auto _ : state) {
    buf.assign(ct.begin(), ct.end());
    benchmark::DoNotOptimize(cs().decrypt_in_place_aead(buf, nonce, key, std::nullopt));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Lmk0AeadDecrypt)->Arg(1024)->Arg(64 * 1024);

void BM_SodiumAeadDecrypt(benchmark::State& state) {
  uint8_t key[32], nonce[24];
  randombytes_buf(key, 32);
  randombytes_buf(nonce, 24);
  std::vector<uint8_t> ct(state.range(0) + 16);
  unsigned long long clen;
  const std::vector<uint8_t> pt(state.range(0), 0x33);
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &clen, pt.data(), pt.size(), nullptr, 0, nullptr, nonce, key);
  std::vector<uint8_t> buf;
  buf.reserve(ct.size());
  for (auto _ : state) {
    buf.assign(ct.begin(), ct.end());
    unsigned long long mlen;
    benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(buf.data(), &mlen, nullptr, buf.data(),
                                                                        buf.size(), nullptr, 0, nonce, key));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SodiumAeadDecrypt)->Arg(1024)->Arg(64 * 1024);

void BM_Lmk0Blake3(benchmark::State& state) {
  const std::vector<uint8_t> data(state.range(0), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(cs().generate_hash(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Lmk0Blake3)->Arg(1 << 20);

void BM_ReferenceBlake3(benchmark::State& state) {
  const std::vector<uint8_t> data(state.range(0), 0x61);
  uint8_t out[32];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out, 32);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceBlake3)->Arg(1 << 20);

}  // namespace bench_crypto

LUMERK_BENCHMARK_MAIN()
