// Envelopes built, decoded and opened per second on one runtime thread at
// 100 B, 1 KiB and 60 KiB bodies, next to the sum of the primitives one
// round trip needs (sign, verify, two cached key agreements, XChaCha20 both
// ways, LZ4 both ways) called directly in the same run. The ratio of the
// two times is the envelope layer's overhead.
//
// BM_EnvelopeRoundTrip is the latency of one round trip at a time, hand-offs
// to the CPU pool included. BM_EnvelopeThroughputPerCore keeps 64 round trips
// in flight and measures the CPU time of the whole process, so its rate is
// envelopes per second per core, to set beside BM_PrimitiveSum's.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/crypto/envelope/envelope.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace {

using namespace lumerk;

struct Setup {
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
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("peer info, dial info, node id "[i % 30] + (i / 97) % 3);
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
  state.counters["envelopes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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

void BM_PrimitiveSum(benchmark::State& state) {
  auto& s = setup();
  const auto body = body_of(static_cast<std::size_t>(state.range(0)));
  const PublicKey spk = key_pair_public(s.sender);
  const SecretKey ssk = key_pair_secret(s.sender);
  const PublicKey rpk = key_pair_public(s.recipient);
  const SecretKey rsk = key_pair_secret(s.recipient);
  const Nonce nonce = s.cs->random_nonce();
  std::vector<uint8_t> compressed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(body.size()))));
  std::vector<uint8_t> plain(body.size());
  for (auto _ : state) {
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(compressed.data()),
                                       static_cast<int>(body.size()), static_cast<int>(compressed.size()));
    auto k1 = s.crypto->cached_dh(rpk, ssk);
    std::span<uint8_t> ct(compressed.data(), static_cast<std::size_t>(n));
    (void)s.cs->crypt_in_place_no_auth(ct, nonce, *k1);
    auto sig = s.cs->sign(spk, ssk, ct);
    benchmark::DoNotOptimize(s.cs->verify(spk, ct, *sig));
    auto k2 = s.crypto->cached_dh(spk, rsk);
    (void)s.cs->crypt_in_place_no_auth(ct, nonce, *k2);
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(ct.data()), reinterpret_cast<char*>(plain.data()),
                                                 n, static_cast<int>(plain.size())));
  }
  state.counters["sums_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrimitiveSum)->Arg(100)->Arg(1024)->Arg(60 * 1024)->UseRealTime();

}  // namespace
