// The node search between 32 whole cores on the simulated network beside
// the same number of find node questions asked one after another, in the
// same run.
//
// Every core knows the four cores closest to it by XOR distance and four
// more drawn from a fixed seed; the cores' keys come from their index, so
// every run builds the same world. Each link takes 40 ms plus up to 20 ms
// of jitter each way (a round trip of 80 to 120 ms, a long-distance
// internet path). The routing tables' own peer searches, pings and relay
// work are off, so the only messages a searching core sends are the
// search's find node questions: they are counted on the router's trace
// (a question still on its way when the search ends counts too).
//
// Per iteration one core runs `RPCProcessor::resolve_node` for the core
// farthest from it that its table does not hold; then the same core asks
// each core the search asked, as often as it asked it, with
// `rpc_call_find_node` for the same id, each call answered before the next
// is sent. Time is the simulated clock's: the search's point is to ask
// several peers at once, which shows as fewer round trips, and the manual
// clock runs only while every core is idle, so the figures hold no
// processing time and are the same on any machine. The reported iteration
// time is the search's; "ratio" is the searches' summed time over the
// sequential calls' (target: at most 0.5).
#include <benchmark/benchmark.h>
// The harness's checks are the test framework's; a failed one is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "bench/smoke.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_tools/clock_source.h"

namespace bench_node_search {

using namespace lumerk;
using sim::testing::SimCore;
using sim::testing::SimCoreOptions;
using sim::testing::SimCores;

// A smoke run searches a smaller world.
const std::size_t kCores = lumerk::bench::full_or_smoke<std::size_t>(32, 12);
constexpr std::size_t kClosestKnown = 4;
constexpr std::size_t kRandomKnown = 4;
constexpr std::chrono::microseconds kLinkLatency{40'000};
constexpr std::chrono::microseconds kLinkJitter{20'000};

SimCoreOptions fixed_keys(std::size_t index) {
  SimCoreOptions options;
  // Nothing but the measured questions.
  options.adjust_routing_domain_hooks = sim::testing::keep_tick_off_own_messages;
  options.adjust_config = [index](LumerkConfig& config) { sim::testing::use_fixed_keys(config, index); };
  return options;
}

HashDistance distance(const SimCore& a, const SimCore& b) {
  return hash_coordinate_distance(a.node_id().bytes(), b.node_id().bytes());
}

int64_t simulated_us() { return clock_source().steady_ns() / 1000; }

struct SearchWorld {
  SimCores cores{90};
  std::map<Address, SimCore*> by_address;
  bool ready = false;

  SearchWorld() {
    cores.net().set_default_link(sim::LinkParams{kLinkLatency, kLinkJitter});
    for (std::size_t i = 0; i < kCores; ++i)
      if (!cores.add_core(fixed_keys(i))) return;
    if (!cores.attach_all()) return;
    std::mt19937_64 draw(90);
    for (std::size_t i = 0; i < kCores; ++i) {
      SimCore& learner = cores.core(i);
      by_address.emplace(cores.net().address_of(learner.host()), &learner);
      std::vector<std::size_t> others;
      for (std::size_t j = 0; j < kCores; ++j)
        if (j != i) others.push_back(j);
      std::sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
        return distance(learner, cores.core(a)) < distance(learner, cores.core(b));
      });
      std::vector<std::size_t> known(others.begin(), others.begin() + kClosestKnown);
      std::vector<std::size_t> rest(others.begin() + kClosestKnown, others.end());
      std::shuffle(rest.begin(), rest.end(), draw);
      known.insert(known.end(), rest.begin(), rest.begin() + kRandomKnown);
      for (std::size_t j : known)
        if (!cores.introduce(learner, cores.core(j))) return;
    }
    ready = true;
  }

  bool knows(SimCore& at, const SimCore& other) {
    auto looked_up = at.routing_table()->lookup_node_ref(other.node_id());
    return looked_up && looked_up->has_value();
  }

  // The core farthest from `asker` by XOR distance that its table lacks.
  SimCore* unknown_target(SimCore& asker) {
    SimCore* target = nullptr;
    for (std::size_t j = 0; j < kCores; ++j) {
      SimCore& other = cores.core(j);
      if (&other == &asker || knows(asker, other)) continue;
      if (target == nullptr || distance(asker, *target) < distance(asker, other)) target = &other;
    }
    return target;
  }

  // The cores `asker` sent messages to since the trace was cleared, in
  // sending order, one entry a message.
  std::vector<SimCore*> asked_by(const SimCore& asker) {
    const Address own = cores.net().address_of(asker.host());
    std::vector<SimCore*> asked;
    for (const sim::TraceEntry& e : cores.net().trace()) {
      if (e.from.address != own || e.kind == sim::TraceKind::Duplicated) continue;
      auto to = by_address.find(e.to.address);
      if (to != by_address.end()) asked.push_back(to->second);
    }
    return asked;
  }

  // The search for `target` from `asker` and its simulated time, both read
  // on the runtime: between two runs the clock jumps ahead to the cores'
  // next timers.
  struct Search {
    bool found = false;
    int64_t us = 0;
  };
  Search search(SimCore& asker, const NodeId& target) { return cores.run(timed_search(asker.rpc(), target)); }

  static Awaitable<Search> timed_search(std::shared_ptr<RPCProcessor> rpc, NodeId target) {
    const int64_t start = simulated_us();
    auto searching = rpc->resolve_node(std::move(target), SafetySelection::unsafe());
    RPCResult<std::optional<NodeRef>> found = co_await std::move(searching);
    co_return Search{found && found->has_value(), simulated_us() - start};
  }

  // A find node question for `target` from `asker` to each of `asked` in
  // turn, each answered before the next is sent, as the search's routine
  // sends them; their summed simulated time, none when one went unanswered.
  std::optional<int64_t> ask_in_turn(SimCore& asker, const std::vector<SimCore*>& asked, const NodeId& target) {
    std::vector<Destination> destinations;
    for (SimCore* to : asked) {
      auto ref = asker.routing_table()->lookup_node_ref(to->node_id());
      if (!ref || !*ref) return std::nullopt;
      NodeRefFilter filter;
      filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
      destinations.push_back(Destination::direct(FilteredNodeRef(std::move(**ref), filter, Sequencing::PreferUnordered),
                                                 SafetySelection::unsafe()));
    }
    return cores.run(find_nodes_in_turn(asker.rpc(), std::move(destinations), hash_coordinate_of(target)));
  }

  static Awaitable<std::optional<int64_t>> find_nodes_in_turn(std::shared_ptr<RPCProcessor> rpc,
                                                              std::vector<Destination> destinations,
                                                              HashCoordinate coordinate) {
    const int64_t start = simulated_us();
    for (Destination& dest : destinations) {
      auto calling = rpc->rpc_call_find_node(std::move(dest), coordinate, {});
      auto called = co_await std::move(calling);
      if (!called || !called->is_value()) co_return std::nullopt;
    }
    co_return simulated_us() - start;
  }
};

void BM_NodeSearchOverSequentialFindNode(benchmark::State& state) {
  SearchWorld w;
  if (!w.ready) {
    state.SkipWithError("the simulated world did not start");
    return;
  }
  double search_us = 0;
  double sequential_us = 0;
  std::size_t questions = 0;
  std::size_t asker_index = 0;
  for (auto _ : state) {
    SimCore& asker = w.cores.core(asker_index++ % kCores);
    SimCore* target = w.unknown_target(asker);
    if (target == nullptr) {
      state.SkipWithError("the asker knows every core");
      return;
    }
    w.cores.net().clear_trace();
    const SearchWorld::Search search = w.search(asker, target->node_id());
    if (!search.found) {
      state.SkipWithError("the search did not find its target");
      return;
    }
    const std::vector<SimCore*> asked = w.asked_by(asker);
    const std::optional<int64_t> in_turn = w.ask_in_turn(asker, asked, target->node_id());
    if (!in_turn) {
      state.SkipWithError("a find node question went unanswered");
      return;
    }
    search_us += static_cast<double>(search.us);
    sequential_us += static_cast<double>(*in_turn);
    questions += asked.size();
    state.SetIterationTime(static_cast<double>(search.us) / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["questions"] = static_cast<double>(questions) / n;
  state.counters["search_ms"] = search_us / n / 1000;
  state.counters["sequential_ms"] = sequential_us / n / 1000;
  state.counters["ratio"] = sequential_us > 0 ? search_us / sequential_us : 0;
}
BENCHMARK(BM_NodeSearchOverSequentialFindNode)
    ->UseManualTime()
    ->Iterations(lumerk::bench::iterations(16))
    ->Unit(benchmark::kMillisecond);

}  // namespace bench_node_search
