// Route allocation of a 2-hop route over a table of 1,000 routing peers
// (snapshots, candidate filter, latency cull, ranking, hop-order search,
// one key pair made on the crypto pool, registration; the route is
// released again outside the timing) against one find_closest_nodes over
// the same table, in the same run. The public internet is a double that
// reaches every peer, so the search's own work is what is measured, not
// the contact-method resolution. Counters: the mean time of each per
// iteration and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/runtime.h"

namespace bench_route_allocation {

using namespace lumerk;

constexpr Capability kBenchRout = Capability::from_chars("ROUT");
constexpr Capability kBenchRlay = Capability::from_chars("RLAY");
constexpr EnvelopeVersion kBenchEnv = {'E', 'N', 'V', '0'};

SharedPeerInfo bench_peer_info(const NodeId& id, uint32_t n) {
  const std::string address = "10." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
                              std::to_string(n & 0xff) + ":5150";
  NodeInfo info = NodeInfo::create(10, {kBenchEnv}, {}, {kBenchRout, kBenchRlay}, ProtocolTypeSet::all(),
                                   AddressTypeSet::all(),
                                   {{DialInfoClass::Direct, DialInfo::udp(SocketAddress::parse(address).value())}}, {});
  return std::make_shared<const PeerInfo>(
      RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(id), std::move(info), std::vector<uint8_t>{1},
      std::vector<Signature>{Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1)))});
}

class BenchOwnPeerInfo final : public OwnPeerInfoSource {
 public:
  SharedPeerInfo own_peer_info(RoutingDomain domain) const override {
    return domain == RoutingDomain::PublicInternet ? own : nullptr;
  }
  SharedPeerInfo own;
};

class BenchAllocationDomain final : public RouteAllocationDomain {
 public:
  std::vector<NodeIdGroup> relay_node_ids() const override { return {}; }
  bool has_contact_method(const SharedPeerInfo&, const SharedPeerInfo&, Sequencing) const override { return true; }
  RelayCandidateTest relay_candidate_test() const override {
    return [](const BucketEntrySnapshot&) { return true; };
  }
};

struct BenchWorld {
  std::shared_ptr<BenchOwnPeerInfo> own = std::make_shared<BenchOwnPeerInfo>();
  std::shared_ptr<RoutingTable> rt;
  std::shared_ptr<Crypto> crypto = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  RouteSpecStore store{"bench"};
  Runtime runtime{2, 2};
  RouteAllocationContext context;

  explicit BenchWorld(std::size_t n) {
    const std::vector<uint8_t> own_bytes(32, 0x55);
    const NodeId own_id(kCryptoKindLMK0, BareNodeId(own_bytes));
    own->own = bench_peer_info(own_id, 0xffffff);
    rt = RoutingTable::create({crypto, own, {}});
    rt->set_own_identity(NodeIdGroup::typed_group_from_value(own_id),
                         PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own_bytes))),
                         SecretKeyGroup::typed_group_from_value(SecretKey(kCryptoKindLMK0, BareSecretKey(own_bytes))));
    std::mt19937_64 gen(42);
    const Timestamp now = raw_timestamp();
    const TransportKey udp4{ProtocolType::UDP, AddressType::IPV4};
    for (uint32_t i = 1; i <= n; ++i) {
      std::vector<uint8_t> b(32);
      for (auto& x : b) x = static_cast<uint8_t>(gen());
      const NodeId id(kCryptoKindLMK0, BareNodeId(b));
      const BucketIndex index = rt->calculate_bucket_index(id).value();
      SharedBucketEntry e = rt->with_inner_mut([&](RoutingTableInner& in) {
        SharedBucketEntry made = in.bucket_mut(index).add_new_entry(id.value());
        in.insert_entry(made);
        return made;
      });
      e->with_mut([&](BucketEntryInner& in) {
        (void)in.update_signed_node_info(RoutingDomain::PublicInternet, bench_peer_info(id, i), now);
        in.answer_received(now - 1000 - (gen() % 50'000), now, 100, udp4);
      });
    }
    context.routing_table = rt;
    context.domain = std::make_shared<BenchAllocationDomain>();
    context.crypto = crypto;
  }
};

void BM_allocate_route_vs_find_closest_nodes(benchmark::State& state) {
  BenchWorld world(static_cast<std::size_t>(state.range(0)));
  RouteAllocationRequest request;
  request.crypto_kinds = {kCryptoKindLMK0};
  request.hop_count = 2;
  request.directions = {Direction::Inbound, Direction::Outbound};
  std::mt19937_64 gen(7);
  using Clock = std::chrono::steady_clock;
  Clock::duration allocate{}, closest{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    APIResult<AllocatedRoute> route = world.runtime.block_on(world.store.allocate_route(world.context, request));
    const auto t1 = Clock::now();
    std::vector<uint8_t> target(32);
    for (auto& x : target) x = static_cast<uint8_t>(gen());
    auto nodes = world.rt->find_closest_nodes(20, HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(target)), {},
                                              [](const get_nodes::Snapshot& s) { return s; });
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(nodes);
    if (!route) {
      state.SkipWithError(route.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    (void)world.store.release_allocated_route(route->id);
    state.ResumeTiming();
    allocate += t1 - t0;
    closest += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double allocate_us = std::chrono::duration<double, std::micro>(allocate).count() / n;
  const double closest_us = std::chrono::duration<double, std::micro>(closest).count() / n;
  state.counters["allocate_us"] = allocate_us;
  state.counters["closest_us"] = closest_us;
  state.counters["ratio"] = closest_us > 0 ? allocate_us / closest_us : 0;
}
BENCHMARK(BM_allocate_route_vs_find_closest_nodes)->Arg(1'000)->Unit(benchmark::kMicrosecond);

}  // namespace bench_route_allocation
