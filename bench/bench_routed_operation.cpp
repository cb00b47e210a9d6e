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
// app message is). Each is timed on the wall clock around its processing
// alone; the simulated network then runs until what was forwarded has
// arrived, outside the timing. "ratio" is the hop's time over the direct
// statement's (target: at most 3).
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

// Wall-clock microseconds of one processing of `bytes` at core `at`.
double process_once(RouteWorld& w, std::size_t at, const MessageHeader& header,
                    const std::shared_ptr<const std::vector<uint8_t>>& bytes, bool expect_value) {
  const std::shared_ptr<RPCProcessor> rpc = w.core(at).rpc();
  const auto start = std::chrono::steady_clock::now();
  const RPCNetworkResult<> outcome = w.cores.run(rpc->process_rpc_message(ReceivedRPCMessage{header, bytes}));
  const auto end = std::chrono::steady_clock::now();
  if (expect_value && !(outcome && outcome->is_value())) {
    std::fprintf(stderr, "hop processing: %s\n", sim::testing::routed_outcome_text(outcome).c_str());
    std::abort();
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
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

  double hop_us = 0;
  double direct_us = 0;
  for (auto _ : state) {
    const double one = process_once(w, hop, header, route_bytes, true);
    w.cores.run_for(50);
    const double other = process_once(w, hop, header, direct_bytes, false);
    w.cores.run_for(50);
    hop_us += one;
    direct_us += other;
    state.SetIterationTime(one / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hop_us"] = hop_us / n;
  state.counters["direct_us"] = direct_us / n;
  state.counters["ratio"] = direct_us > 0 ? hop_us / direct_us : 0;
}
BENCHMARK(BM_PrivateRouteHopOverDirectStatement)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace
