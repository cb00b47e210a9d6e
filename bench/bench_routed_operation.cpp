// One private-route hop's processing of a Route statement against the
// cryptography that hop must do, in the same run, on the same thread, over
// eight whole cores on the simulated network (the tests' route world).
//
// A safe app message is sent once to the receiver's three-hop private
// route, so that the route's second hop (which opens its layer, signs the
// operation for the hop after it and forwards it) is seen getting a real
// statement. Per iteration, on the runtime's thread:
// - the hop: that hop's processor processes the statement's bytes as they
//   came (decode, open, sign, forward), timed from the bytes handed to the
//   processor to the forward's hand-off to the network (not its delivery);
// - the primitives the hop runs, each called directly and timed alone: the
//   key agreement of its layer as the hop gets it (through the crypto
//   component's cache, a hit after the first round), the layer's
//   decryption, the check of a peer info the layer names (through the
//   verified-signature cache, as the decoder makes it; none when the layer
//   names the next node by id), the hop's own signature over the routed
//   data, and the envelope's key agreement (cached), cipher and signature
//   over an envelope of the size the hop seals;
// - the stages around them: a bare CPU-pool round trip, the hop's layer
//   opening through the processor, the envelope's sealing job alone and
//   with the hop's signature in it (as the forward makes it), the race
//   against the network's stop around an operation done at once (what a
//   dial pays; the hop's send on the next node's flow takes none), a direct
//   app message from the same previous hop carrying the same encrypted data
//   (decode and the handler's refusal).
// The simulated network then runs until what was forwarded has arrived,
// outside the timing. While anything is timed the cores' shared manual
// clock holds still, so the other cores' scheduled work does not run in
// the middle of it, and what is timed starts only once the runtime has run
// the work already queued (see settle).
//
// The iterations fall into five repetitions; "ratio_to_primitives" is the
// median over them of the hop's median over the primitives' summed median
// (target: at most 2.5). Every other counter is the median over all
// iterations, in microseconds; "hop_p90_us" and "hop_max_us" show the
// hop's tail.
#include <benchmark/benchmark.h>
// The harness's checks are the test framework's; a failed one is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/network_manager/network/sim/tests/route_world.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/stop_race.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace bench_routed_operation {

using namespace lumerk;
using sim::testing::RouteWorld;
using sim::testing::SeenRoute;
using sim::testing::SimCore;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRepetitions = 5;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

template <class F>
double timed_call(F&& f) {
  const auto start = Clock::now();
  auto r = f();
  const double us = micros_since(start);
  benchmark::DoNotOptimize(r);
  return us;
}

// The value `fraction` of the way up `v` (0.5: the median).
double quantile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0.0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// Lets the runtime run what it already has queued, and waits for the jobs
// handed off it (to the CPU pool, the blocking pool, a database worker), so
// that what is timed next does not wait behind the other cores' work: a
// jump of the shared clock leaves their handlers queued after the task that
// made it has ended (the bench thread goes on at once on another
// processor), and with the clock held no new deadline comes due. Settled
// when a yield comes back at once a few times in a row with no such job in
// flight; bounded, as on a loaded machine a yield may be slow for no reason
// of ours.
Awaitable<void> settle() {
  constexpr int kQuietTurns = 3;
  constexpr double kQuietTurnUs = 20.0;
  const auto limit = Clock::now() + std::chrono::milliseconds(50);
  int quiet = 0;
  while (quiet < kQuietTurns && Clock::now() < limit) {
    const auto start = Clock::now();
    auto yielding = yield_now();
    co_await std::move(yielding);
    const bool busy = off_runtime_jobs_in_flight() != 0 || micros_since(start) > kQuietTurnUs;
    quiet = busy ? 0 : quiet + 1;
  }
}

// The statement as its sender's send path writes it: unsigned.
std::shared_ptr<const std::vector<uint8_t>> statement_bytes(RouteWorld& w, std::size_t at, RPCStatementDetail detail) {
  const RPCOperation operation = RPCOperation::new_statement(RPCStatement(std::move(detail)), SenderPeerInfo{});
  const std::shared_ptr<Crypto> crypto = registry_crypto(w.core(at).context());
  RPCResult<SignedOperation> signed_operation = w.cores.run(SignedOperation::sign(operation, std::nullopt, *crypto));
  if (!signed_operation) return nullptr;
  RPCResult<std::vector<uint8_t>> bytes = encode_signed_operation_bytes(*signed_operation);
  return bytes ? std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)) : nullptr;
}

// What the hop's own cryptography works on, taken from the statement it got
// and the one it forwarded.
struct HopCrypto {
  std::shared_ptr<Crypto> crypto;
  CryptoSystemGuard system;
  std::shared_ptr<RPCProcessor> rpc;
  PublicKey route_key;
  RouteHopData layer;
  RoutedOperation operation;
  PublicKey own_key;
  SecretKey secret;
  // The next node when the layer names it by its peer info.
  SharedPeerInfo next_peer_info;
  PublicKeyGroup next_peer_keys;
  // The envelope's recipient, and an envelope of the size the hop seals.
  PublicKey next_key;
  NodeId own_id;
  NodeId next_id;
  std::vector<uint8_t> forwarded_body;
  std::size_t envelope_size = 0;
};

struct PrimitiveTimes {
  double layer_dh = 0;
  double layer_decrypt = 0;
  double peer_info_check = 0;
  double hop_signature = 0;
  double envelope_dh = 0;
  double envelope_cipher = 0;
  double envelope_signature = 0;
  double sum() const {
    return layer_dh + layer_decrypt + peer_info_check + hop_signature + envelope_dh + envelope_cipher +
           envelope_signature;
  }
};

// Each primitive once, called directly on this thread.
PrimitiveTimes time_primitives(const HopCrypto& h) {
  const CryptoSystem& cs = *h.system;
  PrimitiveTimes t;
  APIResult<SharedSecret> shared = err(LumerkAPIError::generic("unset"));
  t.layer_dh = timed_call([&] {
    shared = cs.cached_dh(h.route_key, h.secret);
    return shared.has_value();
  });
  t.layer_decrypt = timed_call([&] { return cs.decrypt_aead(h.layer.blob, h.layer.nonce, *shared, std::nullopt); });
  if (h.next_peer_info)
    t.peer_info_check = timed_call([&] {
      return h.crypto->verify_signatures(h.next_peer_keys.items, h.next_peer_info->node_info_message(),
                                         h.next_peer_info->signatures());
    });
  t.hop_signature = timed_call([&] { return cs.sign(h.own_key, h.secret, h.operation.data()); });
  APIResult<SharedSecret> envelope_key = err(LumerkAPIError::generic("unset"));
  t.envelope_dh = timed_call([&] {
    envelope_key = cs.cached_dh(h.next_key, h.secret);
    return envelope_key.has_value();
  });
  std::vector<uint8_t> envelope(h.envelope_size, 0x5a);
  const std::size_t signed_end = envelope.size() - kEnvelopeSignatureSize;
  const Nonce nonce = cs.random_nonce();
  t.envelope_cipher = timed_call([&] {
    return cs.crypt_in_place_no_auth(
        std::span<uint8_t>(envelope).subspan(kEnvelopeHeaderSize, signed_end - kEnvelopeHeaderSize), nonce,
        *envelope_key);
  });
  t.envelope_signature =
      timed_call([&] { return cs.sign_in_place(h.own_key, h.secret, envelope, 0, signed_end, signed_end); });
  return t;
}

struct StageTimes {
  double pool_round_trip = 0;
  double layer_job = 0;
  double seal_job = 0;
  // The hop's own signature and the envelope's sealing in one job, as the
  // forward makes its envelope.
  double signed_seal_job = 0;
  // The send's race against the network's stop, around an operation that
  // is done at once.
  double stop_race = 0;
};

// The stages around the primitives, each awaited as the hop awaits it.
Awaitable<StageTimes> time_stages(const HopCrypto* h) {
  auto settling = settle();
  co_await std::move(settling);
  StageTimes t;
  auto start = Clock::now();
  auto bare = cpu_pool_run([] { return 0; });
  benchmark::DoNotOptimize(co_await std::move(bare));
  t.pool_round_trip = micros_since(start);

  RoutedOperation operation = h->operation;
  start = Clock::now();
  auto opening = h->rpc->decrypt_private_route_hop(h->layer, h->route_key, operation);
  const RPCNetworkResult<RouteHop> opened = co_await std::move(opening);
  t.layer_job = micros_since(start);
  if (!opened || !opened->is_value()) std::abort();

  start = Clock::now();
  APIResult<EnvelopeENV0> envelope = EnvelopeENV0::create(*h->crypto, kCryptoKindLMK0, raw_timestamp(),
                                                          h->system->random_nonce(), h->own_id, h->next_id);
  if (!envelope) std::abort();
  auto sealing = envelope->to_encrypted_data(*h->crypto, h->forwarded_body, h->secret, std::nullopt);
  const APIResult<std::vector<uint8_t>> sealed = co_await std::move(sealing);
  t.seal_job = micros_since(start);
  if (!sealed) std::abort();

  start = Clock::now();
  envelope = EnvelopeENV0::create(*h->crypto, kCryptoKindLMK0, raw_timestamp(), h->system->random_nonce(), h->own_id,
                                  h->next_id);
  if (!envelope) std::abort();
  auto signing_sealing = envelope->to_encrypted_data_made(
      *h->crypto,
      [operation = h->operation, body = h->forwarded_body, key = h->own_key,
       secret = h->secret](const CryptoSystem& cs) -> APIResult<std::vector<uint8_t>> {
        APIResult<Signature> signature = cs.sign(key, secret, operation.data());
        if (!signature) return err(std::move(signature).error());
        return body;
      },
      h->secret, std::nullopt);
  const APIResult<std::vector<uint8_t>> signed_sealed = co_await std::move(signing_sealing);
  t.signed_seal_job = micros_since(start);
  if (!signed_sealed) std::abort();

  const StopSource never;
  start = Clock::now();
  auto racing = race_stop([]() -> Awaitable<int> { co_return 1; }(), never.token());
  benchmark::DoNotOptimize(co_await std::move(racing));
  t.stop_race = micros_since(start);
  co_return t;
}

// Wall-clock microseconds of one processing of `bytes`, read on the
// runtime's thread just before the processing starts and just after it
// ends (for the hop, the forward's hand-off to the network), without the
// bench thread's hand-over to the runtime and back.
Awaitable<double> timed_processing(std::shared_ptr<RPCProcessor> rpc, MessageHeader header,
                                   std::shared_ptr<const std::vector<uint8_t>> bytes, bool expect_value) {
  auto settling = settle();
  co_await std::move(settling);
  auto processing = rpc->process_rpc_message(ReceivedRPCMessage{std::move(header), std::move(bytes)});
  const auto start = Clock::now();
  const RPCNetworkResult<> outcome = co_await std::move(processing);
  const double us = micros_since(start);
  if (expect_value && !(outcome && outcome->is_value())) {
    std::fprintf(stderr, "hop processing: %s\n", sim::testing::routed_outcome_text(outcome).c_str());
    std::abort();
  }
  co_return us;
}

// The cores share one runtime thread and one manual clock, which jumps to
// the next deadline whenever that thread has nothing to run: the other
// cores' scheduled work (ticks, pings, their own sends) would then run in
// the middle of what is timed, between its hand-offs. While something is
// timed the clock holds still; work already queued still runs.
class HeldClock {
 public:
  HeldClock() { manual().set_auto_advance(false); }
  ~HeldClock() { manual().set_auto_advance(true); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;

 private:
  static lumerk::testing::ManualClock& manual() { return dynamic_cast<lumerk::testing::ManualClock&>(clock_source()); }
};

double process_once(RouteWorld& w, std::size_t at, const MessageHeader& header,
                    const std::shared_ptr<const std::vector<uint8_t>>& bytes, bool expect_value) {
  return w.cores.run(timed_processing(w.core(at).rpc(), header, bytes, expect_value));
}

const SeenRoute* seen_at(const std::vector<SeenRoute>& routes, std::size_t at) {
  const auto seen = std::find_if(routes.begin(), routes.end(), [&](const SeenRoute& r) {
    return r.at == at && std::holds_alternative<SharedPrivateRoute>(r.safety_route->hops.value);
  });
  return seen == routes.end() ? nullptr : &*seen;
}

// The hop's inputs, or the reason there are none.
std::optional<HopCrypto> hop_crypto(RouteWorld& w, std::size_t hop, std::size_t next, const SeenRoute& got,
                                    const SeenRoute& forwarded, std::string& why) {
  SimCore& core = w.core(hop);
  const std::shared_ptr<Crypto> crypto = registry_crypto(core.context());
  const SharedPrivateRoute& route = std::get<SharedPrivateRoute>(got.safety_route->hops.value);
  const auto* layer = std::get_if<RouteHopData>(&route->hops.value);
  if (!layer) {
    why = "the hop's route holds no layer";
    return std::nullopt;
  }
  HopCrypto h{crypto,
              *crypto->get(kCryptoKindLMK0),
              w.core(hop).rpc(),
              route->public_key,
              *layer,
              got.operation(),
              core.routing_table()->public_key(kCryptoKindLMK0),
              core.routing_table()->secret_key(kCryptoKindLMK0),
              nullptr,
              {},
              PublicKey(kCryptoKindLMK0, BarePublicKey(w.core(next).node_id().value().bytes())),
              w.core(hop).node_id(),
              w.core(next).node_id(),
              {},
              0};

  const APIResult<SharedSecret> shared = h.system->cached_dh(h.route_key, h.secret);
  if (!shared) {
    why = "no key agreement for the hop's layer";
    return std::nullopt;
  }
  const APIResult<std::vector<uint8_t>> plaintext =
      h.system->decrypt_aead(layer->blob, layer->nonce, *shared, std::nullopt);
  if (!plaintext) {
    why = "the hop's layer does not open";
    return std::nullopt;
  }
  const RPCResult<RouteHop> next_hop = read_private_hop_plaintext(
      OperationDecodeContext{core.context().component_directory(), h.operation.origin_routing_domain()}, *plaintext);
  if (!next_hop) {
    why = "the hop's layer does not decode";
    return std::nullopt;
  }
  if (const SharedPeerInfo* info = std::get_if<SharedPeerInfo>(&next_hop->node.value)) {
    h.next_peer_info = *info;
    for (const NodeId& id : (*info)->node_ids())
      h.next_peer_keys.typed_group_add(PublicKey(id.kind(), BarePublicKey(id.value().bytes())));
  }

  // The statement the hop sent on, as the next hop got it.
  const auto body =
      statement_bytes(w, hop, RPCStatementDetail{RPCOperationRoute(forwarded.safety_route, forwarded.operation())});
  if (!body) {
    why = "the forwarded statement does not encode";
    return std::nullopt;
  }
  h.forwarded_body = *body;
  APIResult<EnvelopeENV0> envelope =
      EnvelopeENV0::create(*crypto, kCryptoKindLMK0, raw_timestamp(), h.system->random_nonce(), h.own_id, h.next_id);
  if (!envelope) {
    why = "no envelope to the next hop";
    return std::nullopt;
  }
  const APIResult<std::vector<uint8_t>> sealed =
      w.cores.run(envelope->to_encrypted_data(*crypto, h.forwarded_body, h.secret, std::nullopt));
  if (!sealed) {
    why = "the forwarded envelope does not seal";
    return std::nullopt;
  }
  h.envelope_size = sealed->size();
  return h;
}

void BM_PrivateRouteHopOverItsPrimitives(benchmark::State& state) {
  RouteWorld w;
  if (!w.ready) {
    state.SkipWithError("the route world did not come up");
    return;
  }
  Destination dest = Destination::private_route(
      w.route, SafetySelection::safe(SafetySpec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferUnordered}));
  const RPCNetworkResult<> sent = w.cores.run(
      w.core(sim::testing::kRouteSender).rpc()->rpc_call_app_message(std::move(dest), {'b', 'e', 'n', 'c', 'h'}));
  if (!sent || !sent->is_value() || !w.await_delivered(1)) {
    state.SkipWithError("the first message did not arrive");
    return;
  }
  const std::vector<std::size_t> hops = w.private_hops();
  const std::size_t hop = hops[1];
  const std::size_t next = hops.size() > 2 ? hops[2] : sim::testing::kRouteReceiver;
  const std::vector<SeenRoute> routes = w.watch->route_copies();
  const SeenRoute* got = seen_at(routes, hop);
  const SeenRoute* forwarded = seen_at(routes, next);
  if (!got || !forwarded) {
    state.SkipWithError("the hop or the one after it saw no statement");
    return;
  }
  std::string why;
  const std::optional<HopCrypto> crypto = hop_crypto(w, hop, next, *got, *forwarded, why);
  if (!crypto) {
    state.SkipWithError(why.c_str());
    return;
  }
  const auto route_bytes =
      statement_bytes(w, hop, RPCStatementDetail{RPCOperationRoute(got->safety_route, got->operation())});
  RPCResult<RPCOperationAppMessage> app = set_app_message(got->operation().data());
  const auto direct_bytes = app ? statement_bytes(w, hop, RPCStatementDetail{std::move(*app)}) : nullptr;
  if (!route_bytes || !direct_bytes) {
    state.SkipWithError("the statements did not encode");
    return;
  }
  const MessageHeader header = got->header;
  // What the hops get is known: from here on they are timed, not recorded.
  w.watch->recording_routes = false;

  std::vector<double> hop_us, primitives_us, direct_us;
  std::vector<std::array<double, 7>> each;
  std::vector<StageTimes> stages;
  for (auto _ : state) {
    std::optional<HeldClock> held(std::in_place);
    const double one = process_once(w, hop, header, route_bytes, true);
    held.reset();
    w.cores.run_for(50);
    held.emplace();
    const PrimitiveTimes p = w.cores.run([](const HopCrypto* h) -> Awaitable<PrimitiveTimes> {
      auto settling = settle();
      co_await std::move(settling);
      co_return time_primitives(*h);
    }(&*crypto));
    stages.push_back(w.cores.run(time_stages(&*crypto)));
    held.reset();
    w.cores.run_for(50);
    held.emplace();
    direct_us.push_back(process_once(w, hop, header, direct_bytes, false));
    held.reset();
    w.cores.run_for(50);
    hop_us.push_back(one);
    primitives_us.push_back(p.sum());
    each.push_back({p.layer_dh, p.layer_decrypt, p.peer_info_check, p.hop_signature, p.envelope_dh, p.envelope_cipher,
                    p.envelope_signature});
    state.SetIterationTime(one / 1e6);
  }

  // Per repetition: the hop's median over the primitives' summed median.
  std::vector<double> ratios;
  const std::size_t per = std::max<std::size_t>(1, hop_us.size() / kRepetitions);
  for (std::size_t from = 0; from + per <= hop_us.size(); from += per) {
    const auto slice = [&](const std::vector<double>& v) {
      return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                 v.begin() + static_cast<std::ptrdiff_t>(from + per));
    };
    const double primitives = median(slice(primitives_us));
    if (primitives > 0) ratios.push_back(median(slice(hop_us)) / primitives);
  }
  const auto column = [&](std::size_t i) {
    std::vector<double> v;
    for (const auto& e : each) v.push_back(e[i]);
    return median(std::move(v));
  };
  const auto stage = [&](double StageTimes::*member) {
    std::vector<double> v;
    for (const StageTimes& s : stages) v.push_back(s.*member);
    return median(std::move(v));
  };
  state.counters["ratio_to_primitives"] = median(ratios);
  state.counters["hop_p50_us"] = median(hop_us);
  state.counters["hop_p90_us"] = quantile(hop_us, 0.9);
  state.counters["hop_max_us"] = hop_us.empty() ? 0.0 : *std::max_element(hop_us.begin(), hop_us.end());
  state.counters["primitives_p50_us"] = median(primitives_us);
  state.counters["layer_dh_us"] = column(0);
  state.counters["layer_decrypt_us"] = column(1);
  state.counters["peer_info_check_us"] = column(2);
  state.counters["hop_signature_us"] = column(3);
  state.counters["envelope_dh_us"] = column(4);
  state.counters["envelope_cipher_us"] = column(5);
  state.counters["envelope_signature_us"] = column(6);
  state.counters["pool_round_trip_us"] = stage(&StageTimes::pool_round_trip);
  state.counters["layer_job_us"] = stage(&StageTimes::layer_job);
  state.counters["seal_job_us"] = stage(&StageTimes::seal_job);
  state.counters["signed_seal_job_us"] = stage(&StageTimes::signed_seal_job);
  state.counters["stop_race_us"] = stage(&StageTimes::stop_race);
  state.counters["direct_statement_us"] = median(direct_us);
  state.counters["envelope_bytes"] = static_cast<double>(crypto->envelope_size);
}
BENCHMARK(BM_PrivateRouteHopOverItsPrimitives)
    ->UseManualTime()
    ->Iterations(lumerk::bench::iterations(400))
    ->Unit(benchmark::kMicrosecond);

}  // namespace bench_routed_operation
