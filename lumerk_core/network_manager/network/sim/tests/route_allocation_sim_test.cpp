// Route allocation between whole cores on the simulated network: sixteen
// cores, six public and the others behind every kind of NAT, bootstrap
// from the signed DNS records of the public ones, attach and publish by
// their own ticks (a core whose NAT keeps peers from reaching it publishes
// the relay its relay choice took). Then every core allocates a one-hop
// and a two-hop route set through its route store, with the context and
// the allocation lock its own callers use: each succeeds and ends at a hop
// that passes the core's relay-candidate test. Further one-hop sets, one
// per peer, bring the peers that cannot relay forward; a hop behind a
// symmetric NAT (no dial info of its own) is only ever chosen as the
// allocating core holds it, with its relay, and that relay passes the
// relay-candidate test of the hop that chose it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"
#include "lumerk_core/network_manager/network/sim/tests/route_allocation_support.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/testing/dnsmasq.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::sim::route_allocation_sim_test {
namespace {

using lumerk::testing::BootstrapRecordSigner;
using lumerk::testing::Dnsmasq;
using lumerk::testing::V1RecordFields;
using testing::SimCore;
using testing::SimCores;

// The NATs of the sixteen hosts. The public cores start first and are
// the bootstrap nodes of the others.
constexpr NatType kNats[] = {
    NatType::None,
    NatType::None,
    NatType::None,
    NatType::None,
    NatType::None,
    NatType::None,
    NatType::FullCone,
    NatType::Symmetric,
    NatType::PortRestricted,
    NatType::FullCone,
    NatType::AddressRestricted,
    NatType::Symmetric,
    NatType::PortRestricted,
    NatType::FullCone,
    NatType::AddressRestricted,
    NatType::Symmetric,
};
constexpr std::size_t kCoreCount = std::size(kNats);
constexpr std::size_t kPublicCores = 6;
constexpr const char* kBootstrapName = "boot.test";

using testing::allocation_context;

// A route set for both directions, as safety route selection asks, under
// the store's allocation lock.
Awaitable<APIResult<AllocatedRoute>> allocate(const SimCore& core, std::size_t hop_count) {
  RouteAllocationRequest request;
  request.crypto_kinds = {kCryptoKindLMK0};
  request.stability = Stability::LowLatency;
  request.sequencing = Sequencing::PreferUnordered;
  request.hop_count = hop_count;
  request.directions = DirectionSet{Direction::Inbound, Direction::Outbound};
  request.automatic = true;
  return testing::allocate_locked(core, std::move(request));
}

bool attached(const SimCore& core) {
  const AttachmentState state = core.attachment_manager()->attachment_state();
  return state >= AttachmentState::AttachedWeak && state <= AttachmentState::AttachedFull;
}

// Published with what its NAT needs: a relay when it needs one (peers
// cannot reach it unasked on some transport), else its dial info.
bool published(const SimCore& core) {
  const SharedPeerInfo info = core.published_peer_info();
  const RoutingDomainReadiness readiness = core.public_internet()->compute_readiness();
  if (!info || !readiness.published) return false;
  if (readiness.relay_requirements && readiness.relay_requirements->needs_relays())
    return !info->node_info().relay_info_list().empty();
  return !info->node_info().dial_info_detail_list().empty();
}

// The peers of `core` that pass its relay-candidate test now.
std::size_t relay_candidates(const SimCore& core) {
  const Timestamp now = raw_timestamp();
  const auto test = public_internet_route_allocation_domain(*core.routing_table())->relay_candidate_test();
  const auto entries = core.routing_table()->get_entries_with_min_state(now, BucketEntryState::Unreliable);
  std::size_t n = 0;
  for (const auto& entry : entries->entries) n += test(*entry);
  return n;
}

std::string state_of(const SimCore& core, NatType nat) {
  const SharedPeerInfo info = core.published_peer_info();
  const RoutingDomainReadiness readiness = core.public_internet()->compute_readiness();
  return core.name() + " (" + std::string(to_string(nat)) + "): attachment " +
         std::to_string(static_cast<int>(core.attachment_manager()->attachment_state())) + ", inbound " +
         std::string(to_string(readiness.inbound)) + ", outbound " + std::string(to_string(readiness.outbound)) +
         ", published " + (info ? "yes" : "no") +
         (info ? ", dial infos " + std::to_string(info->node_info().dial_info_detail_list().size()) + ", relays " +
                     std::to_string(info->node_info().relay_info_list().size())
               : std::string()) +
         ", relay candidates " + std::to_string(relay_candidates(core));
}

// What the core holds of each other core: "core3:RELIBL+@1.2", the mark
// when it passes the core's relay-candidate test, then its tm90 latency
// (ms) when it has one.
std::string table_of(const SimCore& core, const std::map<NodeId, std::size_t>& core_of) {
  const Timestamp now = raw_timestamp();
  const auto test = public_internet_route_allocation_domain(*core.routing_table())->relay_candidate_test();
  const auto entries = core.routing_table()->get_entries_with_min_state(now, BucketEntryState::Dead);
  std::string out;
  for (const auto& entry : entries->entries) {
    const std::optional<NodeId> id = entry->node_ids.typed_group_get(kCryptoKindLMK0);
    const auto found = id ? core_of.find(*id) : core_of.end();
    out += " " + (found == core_of.end() ? std::string("?") : "core" + std::to_string(found->second)) + ":" +
           entry->state_reason.to_text(true) + (test(*entry) ? "+" : "") +
           (entry->peer_stats.latency ? "@" + std::to_string(entry->peer_stats.latency->tm90 / 1000.0) : "");
  }
  return out;
}

// The signed bootstrap record of a public core at its UDP and TCP dial
// infos.
std::string record_of(const BootstrapRecordSigner& signer, const SimCore& core) {
  const SharedPeerInfo info = core.introduction();
  std::string host, dial_infos;
  for (const DialInfoDetail& d : info->node_info().dial_info_detail_list()) {
    host = d.dial_info.address().to_string();
    dial_infos += (dial_infos.empty() ? "" : ",") +
                  std::string(d.dial_info.protocol_type() == ProtocolType::UDP ? "U" : "T") +
                  std::to_string(d.dial_info.port());
  }
  const std::string key = core.routing_table()->public_key(kCryptoKindLMK0).value().to_string();
  return signer.record(V1RecordFields{"0", key, host, dial_infos, "1", {}});
}

// The bootstrap operator's key, made with a crypto component of its own.
struct Operator {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  BootstrapRecordSigner signer{*crypto};
  ~Operator() { registry->release_all(); }
};

class RouteAllocationOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_unique<Dnsmasq>(std::vector<std::string>{});
    if (!dns_->running()) GTEST_SKIP() << "no dnsmasq: " << dns_->log();
  }

  // The sixteen cores, attached and bootstrapped from the records of the
  // public ones.
  void start(SimCores& cores) {
    testing::SimCoreOptions options;
    options.resolver = dns_->config();
    for (std::size_t i = 0; i < kCoreCount; ++i) {
      if (i == kPublicCores) {
        // The public cores know each other and publish; then their records
        // are served.
        for (std::size_t a = 0; a < kPublicCores; ++a)
          for (std::size_t b = 0; b < kPublicCores; ++b)
            if (a != b) ASSERT_TRUE(cores.introduce(cores.core(a), cores.core(b)));
        ASSERT_TRUE(cores.run_until(
            [&] {
              for (std::size_t a = 0; a < kPublicCores; ++a)
                if (!cores.core(a).published_peer_info()) return false;
              return true;
            },
            30'000, 1000));
        const auto conf = dir_.path() / "records.conf";
        std::ofstream out(conf);
        for (std::size_t a = 0; a < kPublicCores; ++a)
          out << "txt-record=" << kBootstrapName << ",\"" << record_of(operator_.signer, cores.core(a)) << "\"\n";
        out.close();
        ASSERT_TRUE(dns_->restart({"--conf-file=" + conf.string()})) << dns_->log();
      }
      options.nat = kNats[i];
      // The cores' own route management stays idle: its automatic routes
      // would hold hop sequences that the sets allocated here must not
      // repeat (a one-hop route through every peer that can relay leaves
      // only peers that cannot for a new one).
      options.adjust_routing_domain_hooks = [](RoutingDomainControllerHooks& hooks) {
        hooks.private_route_management = testing::idle_tick_routine();
      };
      options.adjust_config = [i, key = operator_.signer.public_key()](LumerkConfig& c) {
        testing::use_fixed_keys(c, i);
        c.network.routing_table.bootstrap = {kBootstrapName};
        c.network.routing_table.bootstrap_keys = {key};
      };
      SimCore* core = cores.add_core(options);
      ASSERT_NE(core, nullptr);
      ASSERT_TRUE(cores.attach(*core)) << core->name();
    }
  }

  lumerk::testing::TempDir dir_;
  std::unique_ptr<Dnsmasq> dns_;
  Operator operator_;
};

// The allocation's hops, as the allocating core's cache holds them.
std::vector<NodeRef> hops_of(const SimCore& core, const RouteId& id) {
  const SharedAllocatedRouteInfo info = core.routing_table()->route_spec_store()->with_cache(
      [&](const RouteSpecStoreCache& cache) { return cache.allocated_route_info(id); });
  return info ? info->hop_node_refs : std::vector<NodeRef>{};
}

TEST_F(RouteAllocationOnSim, EveryCoreAllocatesOneAndTwoHopSetsAndASymmetricHopHasARelayThatCanRelay) {
  SimCores cores{76};
  start(cores);
  if (HasFatalFailure()) return;
  std::map<NodeId, std::size_t> core_of;
  for (std::size_t i = 0; i < kCoreCount; ++i) core_of[cores.core(i).node_id()] = i;

  // The allocation's latency cull drops the slowest fifth of the
  // candidates (2 of 15), relay candidates among them: with more relay
  // candidates than that, one is left for the last hop.
  constexpr std::size_t kRelayCandidates = 3;
  const auto settled = [&] {
    for (std::size_t i = 0; i < kCoreCount; ++i) {
      const SimCore& core = cores.core(i);
      if (!attached(core) || !published(core) || relay_candidates(core) < kRelayCandidates) return false;
    }
    return true;
  };
  const bool all_settled = cores.run_until(settled, 2 * 60'000, 1000);
  for (std::size_t i = 0; i < kCoreCount; ++i) {
    const SimCore& core = cores.core(i);
    EXPECT_TRUE(attached(core) && published(core) && relay_candidates(core) >= kRelayCandidates)
        << state_of(core, kNats[i]) << "\n   " << table_of(core, core_of);
  }
  ASSERT_TRUE(all_settled);

  // A hop behind a symmetric NAT is reached only through the relay its
  // own relay choice took: the allocating core holds it with that relay,
  // and the relay passes the hop's relay-candidate test.
  std::size_t symmetric_hops = 0;
  const auto check_hop = [&](const NodeRef& hop) {
    const std::size_t index = core_of.at(*hop.node_ids().typed_group_get(kCryptoKindLMK0));
    if (kNats[index] != NatType::Symmetric) return;
    ++symmetric_hops;
    const SimCore& natted = cores.core(index);
    const SharedPeerInfo held = hop.peer_info(RoutingDomain::PublicInternet);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(held->node_info().dial_info_detail_list().empty()) << natted.name();
    ASSERT_FALSE(held->node_info().relay_info_list().empty()) << natted.name() << " is held without a relay";
    const auto relay_test = public_internet_route_allocation_domain(*natted.routing_table())->relay_candidate_test();
    for (const RelayInfo& relay : held->node_info().relay_info_list()) {
      const NodeId relay_id = relay.node_ids().front();
      ASSERT_TRUE(core_of.contains(relay_id)) << natted.name();
      SCOPED_TRACE(natted.name() + " relayed by core" + std::to_string(core_of.at(relay_id)));
      auto entry = natted.routing_table()->lookup_node_ref(relay_id);
      ASSERT_TRUE(entry && *entry);
      // A question the relay lost (simulated time runs on between runs, and
      // on a loaded machine far) keeps it out of the test until it answers
      // again.
      EXPECT_TRUE(
          cores.run_until([&] { return relay_test(BucketEntrySnapshot::of(**entry, raw_timestamp())); }, 30'000, 500));
    }
  };

  // Every core's first one-hop and two-hop sets: the route ends at a hop
  // that can relay, so no hop behind a symmetric NAT ends it.
  for (std::size_t i = 0; i < kCoreCount; ++i) {
    const SimCore& core = cores.core(i);
    const auto relay_test = public_internet_route_allocation_domain(*core.routing_table())->relay_candidate_test();
    for (const std::size_t hop_count : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(core.name() + ", " + std::to_string(hop_count) + " hops");
      // Simulated time runs on between runs: a relay candidate of the
      // settled check may have lost a question since (on a loaded machine).
      ASSERT_TRUE(cores.run_until([&] { return relay_candidates(core) >= kRelayCandidates; }, 30'000, 500))
          << state_of(core, kNats[i]) << "\n   " << table_of(core, core_of);
      // The last hop is judged as the allocation left it: simulated time
      // runs on between runs, and a later ping could change its entry.
      struct Allocated {
        APIResult<AllocatedRoute> route;
        std::vector<NodeRef> hops;
        bool last_can_relay = false;
        std::string table;
      };
      const Allocated allocated = cores.run([&]() -> Awaitable<Allocated> {
        std::string table = table_of(core, core_of);
        APIResult<AllocatedRoute> route = co_await allocate(core, hop_count);
        std::vector<NodeRef> hops;
        if (route) hops = hops_of(core, route->id);
        const bool last_can_relay = !hops.empty() && relay_test(BucketEntrySnapshot::of(hops.back(), raw_timestamp()));
        co_return Allocated{std::move(route), std::move(hops), last_can_relay, std::move(table)};
      }());
      const APIResult<AllocatedRoute>& route = allocated.route;
      ASSERT_TRUE(route) << route.error().to_string();
      const std::vector<NodeRef>& hops = allocated.hops;
      ASSERT_EQ(hops.size(), hop_count);
      EXPECT_TRUE(allocated.last_can_relay)
          << "core" << core_of.at(*hops.back().node_ids().typed_group_get(kCryptoKindLMK0))
          << " ends the route; the table at the allocation:" << allocated.table;
      for (const NodeRef& hop : hops) check_hop(hop);
    }
  }

  // Then a one-hop set per further peer: the peers that can relay are used
  // up first, then the others come forward, those behind a symmetric NAT
  // with their relays.
  for (std::size_t i = 0; i < kCoreCount; ++i) {
    const SimCore& core = cores.core(i);
    for (std::size_t n = 1; n < kCoreCount - 1; ++n) {
      SCOPED_TRACE(core.name() + ", one-hop set " + std::to_string(n + 1));
      const APIResult<AllocatedRoute> route = cores.run(allocate(core, 1));
      ASSERT_TRUE(route) << route.error().to_string();
      const std::vector<NodeRef> hops = hops_of(core, route->id);
      ASSERT_EQ(hops.size(), 1u);
      check_hop(hops.front());
    }
  }
  EXPECT_GT(symmetric_hops, 0u);
}

}  // namespace
}  // namespace lumerk::sim::route_allocation_sim_test
