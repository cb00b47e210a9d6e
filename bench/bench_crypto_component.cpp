// The Crypto component's key-agreement cache (hit against miss) and AEAD
// through the guard at the tier thresholds, next to the direct call. The
// guard's goal (at 8,192 bytes, at most 1.5x the direct call by wall time)
// is read from BM_EncryptAeadGuardedOverDirect, which alternates the two
// inside each iteration (the guard reading the caller's bytes in place).
#include <benchmark/benchmark.h>

#include "bench/alternating.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/crypto/guard_borrowed.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/runtime.h"

namespace bench_crypto_component {

using namespace lumerk;

struct Setup {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  KeyPair pair = cs->generate_keypair();
  KeyPair peer = cs->generate_keypair();
  Nonce nonce = cs->random_nonce();
  SharedSecret secret = cs->random_shared_secret();
  Runtime rt{1};
};
Setup& setup() {
  static auto* s = new Setup();
  return *s;
}

void BM_CachedDhHit(benchmark::State& state) {
  auto& s = setup();
  const auto pk = key_pair_public(s.peer);
  const auto sk = key_pair_secret(s.pair);
  (void)s.crypto->cached_dh(pk, sk);
  for (auto _ : state) benchmark::DoNotOptimize(s.crypto->cached_dh(pk, sk));
}
BENCHMARK(BM_CachedDhHit);

void BM_CachedDhMiss(benchmark::State& state) {
  auto& s = setup();
  const auto pk = key_pair_public(s.peer);
  std::vector<uint8_t> bytes(32, 0x33);
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(counter >> (8 * k));
    const SecretKey sk(kCryptoKindLMK0, BareSecretKey(bytes));
    benchmark::DoNotOptimize(s.crypto->cached_dh(pk, sk));
  }
}
BENCHMARK(BM_CachedDhMiss);

void BM_ComputeDh(benchmark::State& state) {
  auto& s = setup();
  const auto pk = key_pair_public(s.peer);
  const auto sk = key_pair_secret(s.pair);
  for (auto _ : state) benchmark::DoNotOptimize(s.cs->compute_dh(pk, sk));
}
BENCHMARK(BM_ComputeDh);

void BM_EncryptAeadDirect(benchmark::State& state) {
  auto& s = setup();
  const std::vector<uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(s.cs->encrypt_aead(body, s.nonce, s.secret, std::nullopt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptAeadDirect)->Arg(1023)->Arg(1024)->Arg(8191)->Arg(8192);

// The benchmark loop runs inside one task on a one-thread runtime, so each
// iteration measures the guard and its tier, not a hand-off to the runtime.
void BM_EncryptAeadGuarded(benchmark::State& state) {
  auto& s = setup();
  s.rt.block_on([](benchmark::State& st, Setup& s) -> Awaitable<void> {
    const std::vector<uint8_t> body(static_cast<std::size_t>(st.range(0)), 0x42);
    for (auto _ : st) {
      auto task = s.cs.encrypt_aead_async(body, s.nonce, s.secret, std::nullopt);
      auto r = co_await std::move(task);
      benchmark::DoNotOptimize(r);
    }
  }(state, s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptAeadGuarded)->Arg(1023)->Arg(1024)->Arg(8191)->Arg(8192);

// Batches of 16 of the guarded call (`guarded(setup, body)` awaited) and of the
// direct call alternated, inside one task on a one-thread runtime.
template <class Guarded>
void guarded_over_direct(benchmark::State& state, Guarded guarded) {
  auto& s = setup();
  bench::AlternatingRatio ratio(bench::Timing::wall, 16);
  s.rt.block_on([](benchmark::State& st, Setup& s, bench::AlternatingRatio& ratio, Guarded guarded) -> Awaitable<void> {
    const std::vector<uint8_t> body(static_cast<std::size_t>(st.range(0)), 0x42);
    const auto direct = [&] {
      const double start = ratio.now_us();
      for (int i = 0; i < ratio.calls_a_batch(); ++i)
        benchmark::DoNotOptimize(s.cs->encrypt_aead(body, s.nonce, s.secret, std::nullopt));
      return ratio.now_us() - start;
    };
    for (auto _ : st) {
      const bool direct_first = ratio.baseline_first();
      const double before = direct_first ? direct() : 0;
      const double start = ratio.now_us();
      for (int i = 0; i < ratio.calls_a_batch(); ++i) {
        auto task = guarded(s, body);
        auto r = co_await std::move(task);
        benchmark::DoNotOptimize(r);
      }
      const double guarded_us = ratio.now_us() - start;
      ratio.record(guarded_us, direct_first ? before : direct());
    }
  }(state, s, ratio, std::move(guarded)));
  ratio.report(state, "guarded", "direct");
}

// Goal: AEAD through the guard at most 1.5x the direct call by wall time
// at 8,192 bytes (where the guard hands the work to the CPU pool), read
// from the form that reads the caller's bytes in place; the form that
// takes its own copy beside it.
void BM_EncryptAeadGuardedOverDirect(benchmark::State& state) {
  guarded_over_direct(state, [](Setup& s, const std::vector<uint8_t>& body) {
    return encrypt_aead_borrowed_async(s.cs, body, s.nonce, s.secret, std::nullopt);
  });
}
BENCHMARK(BM_EncryptAeadGuardedOverDirect)->Arg(8192);

void BM_EncryptAeadGuardedCopyOverDirect(benchmark::State& state) {
  guarded_over_direct(state, [](Setup& s, const std::vector<uint8_t>& body) {
    return s.cs.encrypt_aead_async(body, s.nonce, s.secret, std::nullopt);
  });
}
BENCHMARK(BM_EncryptAeadGuardedCopyOverDirect)->Arg(8192);

// Where a pool job's time goes, beside the direct call in the same
// iterations (batches alternated as above): the job's work awaited through
// cpu_pool_run, stamped where it starts and ends on the pool thread.
// Counters (medians, microseconds): "pick_up_us" from the submit to the
// job's start, "job_us" the work on the pool thread, "hand_back_us" from
// its end to the awaiting task going on, and "direct_us". A job slower than
// the direct call is the other processor's doing (its speed, or how far its
// cache is from the caller's), not the hand-off's.
struct PoolStages {
  std::vector<double> pick_up, job, hand_back;
};

Awaitable<APIResult<std::vector<uint8_t>>> stamped_pool_encrypt(Setup& s, const std::vector<uint8_t>& body,
                                                                PoolStages& stages) {
  using Clock = std::chrono::steady_clock;
  const auto us = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  Clock::time_point started, ended;
  const Clock::time_point submitted = Clock::now();
  auto task = cpu_pool_run(
      [&s, &body, &started, &ended] {
        started = Clock::now();
        auto r = s.cs->encrypt_aead(body, s.nonce, s.secret, std::nullopt);
        ended = Clock::now();
        return r;
      },
      PoolWait::ToEnd);
  auto r = co_await std::move(task);
  const Clock::time_point back = Clock::now();
  stages.pick_up.push_back(us(submitted, started));
  stages.job.push_back(us(started, ended));
  stages.hand_back.push_back(us(ended, back));
  co_return r;
}

void BM_EncryptAeadPoolStages(benchmark::State& state) {
  PoolStages stages;
  guarded_over_direct(
      state, [&stages](Setup& s, const std::vector<uint8_t>& body) { return stamped_pool_encrypt(s, body, stages); });
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["pick_up_us"] = median(stages.pick_up);
  state.counters["job_us"] = median(stages.job);
  state.counters["hand_back_us"] = median(stages.hand_back);
}
BENCHMARK(BM_EncryptAeadPoolStages)->Arg(8192);

}  // namespace bench_crypto_component
