// One private-route hop's processing of a Route statement beside a direct
// statement's processing on the same node, in the same run, over eight
// whole cores on the simulated network (the tests' route world).
//
// A safe app message is sent once to the receiver's three-hop private
// route, so that the route's second hop (which opens its layer, signs the
// operation for the hop after it and forwards it) is seen getting a real
// statement. Per iteration that hop's processor processes the statement's
// bytes as they came (decode, open, sign, forward), then the bytes of a
// direct app message from the same previous hop carrying the same
// encrypted data (decode, the handler's checks, refused as every direct
// app message is). Each is timed on the wall clock, on the runtime's
// thread, from the bytes handed to the processor to the end of its
// handling: for the hop that end is the forward's hand-off to the network,
// not its delivery. The simulated network then runs until what was
// forwarded has arrived, outside the timing. "ratio" is the hop's time
// over the direct statement's (target: at most 3); "hop_p50_us",
// "direct_p50_us" and "ratio_p50" are the same for the medians, which the
// other cores' work on the one runtime thread sways less.
#include <benchmark/benchmark.h>
// The harness's checks are the test framework's; a failed one is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/route_world.h"
#include "lumerk_core/rpc_processor/coders/operations/signed_operation.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace {

using namespace lumerk;
using sim::testing::RouteWorld;
using sim::testing::SeenRoute;

// The statement as its sender's send path writes it: unsigned.
std::shared_ptr<const std::vector<uint8_t>> statement_bytes(RouteWorld& w, std::size_t at, RPCStatementDetail detail) {
  const RPCOperation operation = RPCOperation::new_statement(RPCStatement(std::move(detail)), SenderPeerInfo{});
  const std::shared_ptr<Crypto> crypto = registry_crypto(w.core(at).context());
  RPCResult<SignedOperation> signed_operation = w.cores.run(SignedOperation::sign(operation, std::nullopt, *crypto));
  if (!signed_operation) return nullptr;
  RPCResult<std::vector<uint8_t>> bytes = encode_signed_operation_bytes(*signed_operation);
  return bytes ? std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)) : nullptr;
}

// Wall-clock microseconds of one processing of `bytes` at core `at`, read
// on the runtime's thread just before the processing starts and just
// after it ends, so that both statements are timed over the same span:
// from the received bytes to the end of the processor's handling (for the
// hop, the forward's hand-off to the network), without the bench thread's
// hand-over to the runtime and back.
Awaitable<double> timed_processing(std::shared_ptr<RPCProcessor> rpc, MessageHeader header,
                                   std::shared_ptr<const std::vector<uint8_t>> bytes, bool expect_value) {
  auto processing = rpc->process_rpc_message(ReceivedRPCMessage{std::move(header), std::move(bytes)});
  const auto start = std::chrono::steady_clock::now();
  const RPCNetworkResult<> outcome = co_await std::move(processing);
  const auto end = std::chrono::steady_clock::now();
  if (expect_value && !(outcome && outcome->is_value())) {
    std::fprintf(stderr, "hop processing: %s\n", sim::testing::routed_outcome_text(outcome).c_str());
    std::abort();
  }
  co_return std::chrono::duration<double, std::micro>(end - start).count();
}

double process_once(RouteWorld& w, std::size_t at, const MessageHeader& header,
                    const std::shared_ptr<const std::vector<uint8_t>>& bytes, bool expect_value) {
  return w.cores.run(timed_processing(w.core(at).rpc(), header, bytes, expect_value));
}

void BM_PrivateRouteHopOverDirectStatement(benchmark::State& state) {
  RouteWorld w;
  if (!w.ready) {
    state.SkipWithError("the route world did not come up");
    return;
  }
  Destination dest = Destination::private_route(
      w.route, SafetySelection::safe(SafetySpec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferUnordered}));
  const RPCNetworkResult<> sent =
      w.cores.run(w.core(sim::testing::kRouteSender).rpc()->rpc_call_app_message(std::move(dest), {'b', 'e', 'n', 'c', 'h'}));
  if (!sent || !sent->is_value() || !w.await_delivered(1)) {
    state.SkipWithError("the first message did not arrive");
    return;
  }
  const std::size_t hop = w.private_hops()[1];
  const std::vector<SeenRoute> routes = w.watch->route_copies();
  const auto seen = std::find_if(routes.begin(), routes.end(), [&](const SeenRoute& r) {
    return r.at == hop && std::holds_alternative<SharedPrivateRoute>(r.safety_route->hops.value);
  });
  if (seen == routes.end()) {
    state.SkipWithError("the hop saw no statement");
    return;
  }
  const auto route_bytes =
      statement_bytes(w, hop, RPCStatementDetail{RPCOperationRoute(seen->safety_route, seen->operation())});
  RPCResult<RPCOperationAppMessage> app = set_app_message(seen->operation().data());
  const auto direct_bytes = app ? statement_bytes(w, hop, RPCStatementDetail{std::move(*app)}) : nullptr;
  if (!route_bytes || !direct_bytes) {
    state.SkipWithError("the statements did not encode");
    return;
  }
  MessageHeader header = seen->header;

  std::vector<double> hop_us;
  std::vector<double> direct_us;
  for (auto _ : state) {
    const double one = process_once(w, hop, header, route_bytes, true);
    w.cores.run_for(50);
    const double other = process_once(w, hop, header, direct_bytes, false);
    w.cores.run_for(50);
    hop_us.push_back(one);
    direct_us.push_back(other);
    state.SetIterationTime(one / 1e6);
  }
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double hop_mean = mean(hop_us);
  const double direct_mean = mean(direct_us);
  const double hop_median = median(hop_us);
  const double direct_median = median(direct_us);
  state.counters["hop_us"] = hop_mean;
  state.counters["direct_us"] = direct_mean;
  state.counters["ratio"] = direct_mean > 0 ? hop_mean / direct_mean : 0;
  state.counters["hop_p50_us"] = hop_median;
  state.counters["direct_p50_us"] = direct_median;
  state.counters["ratio_p50"] = direct_median > 0 ? hop_median / direct_median : 0;
}
BENCHMARK(BM_PrivateRouteHopOverDirectStatement)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace
