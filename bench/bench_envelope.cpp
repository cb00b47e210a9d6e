// Envelopes built, decoded and opened per second on one runtime thread at
// 100 B, 1 KiB and 60 KiB bodies, next to the sum of the primitives one
// round trip needs (sign and verify over the envelope's signed length, two
// cached key agreements, XChaCha20 both ways, LZ4 both ways) called directly
// in the same run. The ratio of the two times is the envelope layer's
// overhead.
//
// BM_EnvelopeRoundTrip is the latency of one round trip at a time, hand-offs
// to the CPU pool included. BM_EnvelopeThroughputPerCore keeps 64 round trips
// in flight and measures the CPU time of the whole process, so its rate is
// envelopes per second per core, to set beside BM_PrimitiveSum's.
// BM_EnvelopeOverPrimitives alternates a batch of each inside every
// iteration and reports the ratio of their process CPU times directly, so a
// drift of the machine's speed during the run falls on both sides alike;
// BM_EnvelopeLatencyOverPrimitives does the same for one round trip at a
// time, by wall time.
//
// The process runs on one CPU (the one it starts on, or LUMERK_BENCH_CPU=N;
// LUMERK_BENCH_CPU=all leaves it free): on a shared or virtual machine the
// logical CPUs differ in speed from one moment to the next, and with the
// pool spread over all of them the primitives themselves cost more than on
// the one thread that measures the baseline. On one CPU both sides run on
// the same core, and the pool's hand-offs are still paid in full.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/pinned_cpu.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace bench_envelope {

using namespace lumerk;

struct Setup {
  bench_pinned::Pinned pinned;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  KeyPair sender = cs->generate_keypair();
  KeyPair recipient = cs->generate_keypair();
  Runtime rt{1};
};
Setup& setup() {
  static auto* s = new Setup();
  return *s;
}

// Text-like body: compressible, as RPC messages are.
std::vector<uint8_t> body_of(std::size_t n) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>("peer info, dial info, node id "[i % 30] + (i / 97) % 3);
  return b;
}

Awaitable<bool> round_trip(Setup& s, const std::vector<uint8_t>& body) {
  const NodeId from(kCryptoKindLMK0, BareNodeId(s.sender.value().key.bytes()));
  const NodeId to(kCryptoKindLMK0, BareNodeId(s.recipient.value().key.bytes()));
  auto nonce_task = s.cs.random_nonce_async();
  const Nonce nonce = co_await std::move(nonce_task);
  auto env = EnvelopeENV0::create(*s.crypto, kCryptoKindLMK0, unique_timestamp(), nonce, from, to);
  auto build = env->to_encrypted_data(*s.crypto, body, key_pair_secret(s.sender), std::nullopt);
  auto bytes = co_await std::move(build);
  auto decode = EnvelopeENV0::decode_signed(*bytes, *s.crypto, std::nullopt);
  auto decoded = co_await std::move(decode);
  auto open = decoded->open_body(*bytes, *s.crypto, key_pair_secret(s.recipient), std::nullopt);
  auto opened = co_await std::move(open);
  co_return opened && opened->size() == body.size();
}

void BM_EnvelopeRoundTrip(benchmark::State& state) {
  auto& s = setup();
  const auto body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!s.rt.block_on(round_trip(s, body))) state.SkipWithError("round trip failed");
  }
  state.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeRoundTrip)->Arg(100)->Arg(1024)->Arg(60 * 1024)->UseRealTime();

Awaitable<bool> many_round_trips(Setup& s, const std::vector<uint8_t>& body, int n) {
  std::vector<MustJoinHandle<bool>> running;
  running.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) running.push_back(spawn("envelope round trip", round_trip(s, body)));
  bool all = true;
  for (auto& h : running) {
    auto joining = h.join();
    all = (co_await std::move(joining)) && all;
  }
  co_return all;
}

void BM_EnvelopeThroughputPerCore(benchmark::State& state) {
  auto& s = setup();
  const auto body = body_of(static_cast<std::size_t>(state.range(0)));
  constexpr int kInFlight = 64;
  for (auto _ : state) {
    if (!s.rt.block_on(many_round_trips(s, body, kInFlight))) state.SkipWithError("round trip failed");
  }
  state.counters["envelopes_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kInFlight), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeThroughputPerCore)->Arg(100)->Arg(1024)->Arg(60 * 1024)->MeasureProcessCPUTime();

// The primitives of one round trip, called directly with buffers prepared
// once: what the envelope layer cannot avoid.
struct Primitives {
  explicit Primitives(Setup& s, const std::vector<uint8_t>& body)
      : s(s),
        body(body),
        spk(key_pair_public(s.sender)),
        ssk(key_pair_secret(s.sender)),
        rpk(key_pair_public(s.recipient)),
        rsk(key_pair_secret(s.recipient)),
        nonce(s.cs->random_nonce()),
        // header, compressed body (behind its 4-byte length) and signature,
        // as an envelope lays them out
        buffer(kEnvelopeOverhead + 4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(body.size())))),
        plain(body.size()) {
    for (std::size_t i = 0; i < kEnvelopeHeaderSize; ++i) buffer[i] = static_cast<uint8_t>(i);
  }

  bool run() {
    const std::size_t bound = buffer.size() - kEnvelopeOverhead - 4;
    uint8_t* block = buffer.data() + kEnvelopeHeaderSize + 4;
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(block),
                                       static_cast<int>(body.size()), static_cast<int>(bound));
    const std::size_t sealed_size = 4 + static_cast<std::size_t>(n);
    const std::span<uint8_t> sealed(buffer.data() + kEnvelopeHeaderSize, sealed_size);
    const std::span<uint8_t> signed_bytes(buffer.data(), kEnvelopeHeaderSize + sealed_size);
    auto k1 = s.crypto->cached_dh(rpk, ssk);
    (void)s.cs->crypt_in_place_no_auth(sealed, nonce, *k1);
    auto sig = s.cs->sign(spk, ssk, signed_bytes);
    auto ok = s.cs->verify(spk, signed_bytes, *sig);
    auto k2 = s.crypto->cached_dh(spk, rsk);
    (void)s.cs->crypt_in_place_no_auth(sealed, nonce, *k2);
    const int m = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(plain.data()), n,
                                      static_cast<int>(plain.size()));
    return ok && *ok && m == static_cast<int>(body.size());
  }

  Setup& s;
  const std::vector<uint8_t>& body;
  PublicKey spk;
  SecretKey ssk;
  PublicKey rpk;
  SecretKey rsk;
  Nonce nonce;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> plain;
};

void BM_PrimitiveSum(benchmark::State& state) {
  auto& s = setup();
  const auto body = body_of(static_cast<std::size_t>(state.range(0)));
  Primitives primitives(s, body);
  for (auto _ : state) {
    if (!primitives.run()) state.SkipWithError("primitives failed");
  }
  state.counters["sums_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrimitiveSum)->Arg(100)->Arg(1024)->Arg(60 * 1024)->UseRealTime();

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The baseline with one thread per logical CPU, each timing its own CPU:
// what the primitives cost when every CPU is busy, as they are when the
// throughput benchmark runs without the pin.
void BM_PrimitiveSumOnEveryCpu(benchmark::State& state) {
  auto& s = setup();
  const auto body = body_of(static_cast<std::size_t>(state.range(0)));
  Primitives primitives(s, body);
  const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    if (!primitives.run()) state.SkipWithError("primitives failed");
  }
  const double t1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  state.counters["primitive_cpu_us"] = benchmark::Counter(
      (t1 - t0) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * 1e6,
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PrimitiveSumOnEveryCpu)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(60 * 1024)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

// Alternates, in every iteration, `batch` primitive sums and `batch` round
// trips run by `envelopes`, timing both on `clock`; reports their ratio and
// the cost of one of each in microseconds under the two counter names.
template <class Envelopes>
void alternate_with_primitives(benchmark::State& state, clockid_t clock, int batch, const char* envelope_counter,
                               const char* primitive_counter, Envelopes envelopes) {
  auto& s = setup();
  const auto body = body_of(static_cast<std::size_t>(state.range(0)));
  Primitives primitives(s, body);
  double primitive_time = 0;
  double envelope_time = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds(clock);
    for (int i = 0; i < batch; ++i) {
      if (!primitives.run()) state.SkipWithError("primitives failed");
    }
    const double t1 = cpu_seconds(clock);
    if (!s.rt.block_on(envelopes(s, body, batch))) state.SkipWithError("round trip failed");
    const double t2 = cpu_seconds(clock);
    primitive_time += t1 - t0;
    envelope_time += t2 - t1;
  }
  const double rounds = static_cast<double>(state.iterations()) * batch;
  state.counters["ratio"] = envelope_time / primitive_time;
  state.counters[envelope_counter] = envelope_time / rounds * 1e6;
  state.counters[primitive_counter] = primitive_time / rounds * 1e6;
}

void BM_EnvelopeOverPrimitives(benchmark::State& state) {
  alternate_with_primitives(state, CLOCK_PROCESS_CPUTIME_ID, 64, "envelope_cpu_us", "primitive_cpu_us",
                            many_round_trips);
}
BENCHMARK(BM_EnvelopeOverPrimitives)->Arg(100)->Arg(1024)->Arg(60 * 1024)->MeasureProcessCPUTime();

Awaitable<bool> round_trips_one_at_a_time(Setup& s, const std::vector<uint8_t>& body, int n) {
  bool all = true;
  for (int i = 0; i < n; ++i) {
    auto one = round_trip(s, body);
    all = (co_await std::move(one)) && all;
  }
  co_return all;
}

// Latency beside the primitives, alternated the same way: the wall time of
// round trips run one after another on the runtime, hand-offs and waits for
// the pool included, over the wall time of the primitives called in a row.
void BM_EnvelopeLatencyOverPrimitives(benchmark::State& state) {
  alternate_with_primitives(state, CLOCK_MONOTONIC, 16, "envelope_us", "primitive_us", round_trips_one_at_a_time);
}
BENCHMARK(BM_EnvelopeLatencyOverPrimitives)->Arg(100)->Arg(1024)->Arg(60 * 1024)->UseRealTime();

}  // namespace bench_envelope
