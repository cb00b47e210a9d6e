// The routing table's periodic work between whole cores on the simulated
// network: cores attached one after another, each configured with the first
// core as its bootstrap node and introduced to it and to the three cores
// started just before it (a direct bootstrap answers with the peers the
// node knows, never with the node itself, so the first core learns the
// others this way), with no application traffic. Each core confirms its
// dial info, publishes and pings, refreshes and kicks on its own: within a
// while every core holds enough live DHT peers, and afterwards no bucket
// holds more than its depth and no peer the kick spares (the closest 16
// Reliable DHT peers) leaves a table.
//
// 24 cores over ten simulated minutes are slow (the soak label runs that
// one, private routes kept too); eight cores over three minutes, without
// private routes, run in the default suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/buckets/bucket.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::peer_discovery_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

const Capability kDhtv = Capability::from_chars("DHTV");

bool lists_dhtv(const BucketEntrySnapshot& entry) {
  auto domain = entry.domains.find(RoutingDomain::PublicInternet);
  return domain != entry.domains.end() && domain->second.peer_info &&
         domain->second.peer_info->node_info().has_capability(kDhtv);
}

std::size_t live_dht_peers(const SimCore& core) {
  const auto entries = core.routing_table()->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Initial);
  return static_cast<std::size_t>(
      std::count_if(entries->entries.begin(), entries->entries.end(), [](const auto& e) { return lists_dhtv(*e); }));
}

// The ids of the closest 16 Reliable DHT peers: those no kick removes.
std::set<NodeId> spared(const SimCore& core) {
  const NodeId own = core.node_id();
  const auto entries = core.routing_table()->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Reliable);
  std::vector<std::pair<HashDistance, NodeId>> reliable;
  for (const auto& e : entries->entries)
    if (auto id = e->node_ids.typed_group_get(kCryptoKindLMK0); id && lists_dhtv(*e))
      reliable.emplace_back(hash_coordinate_distance(id->bytes(), own.bytes()), *id);
  std::sort(reliable.begin(), reliable.end());
  std::set<NodeId> out;
  for (std::size_t i = 0; i < reliable.size() && i < 16; ++i) out.insert(reliable[i].second);
  return out;
}

// The buckets holding more entries than their depth.
std::vector<std::string> overfull_buckets(const SimCore& core) {
  std::vector<std::string> out;
  core.routing_table()->with_inner([&](const RoutingTableInner& inner) {
    const auto found = inner.buckets().find(kCryptoKindLMK0);
    if (found == inner.buckets().end()) return;
    for (std::size_t n = 0; n < found->second.size(); ++n)
      if (found->second[n].entries().size() > Bucket::depth(n))
        out.push_back(core.name() + " bucket " + std::to_string(n) + ": " +
                      std::to_string(found->second[n].entries().size()));
  });
  return out;
}

struct DiscoveryRun {
  std::size_t cores;
  std::size_t wanted_dht_peers;
  uint32_t fill_limit_ms;
  uint32_t hold_ms;
  // Whether the cores keep private routes too (on a few cores that costs
  // about as much as the rest of the run).
  bool route_management;
};

// The first core's UDP listener as a bootstrap entry.
std::string bootstrap_url(SimCores& cores, const SimCore& boot) {
  const DialInfo udp = testing::listener_dial_info(cores, boot, ProtocolType::UDP);
  return "udp://" + udp.socket_address().to_string();
}

// Every core is started before the first attaches: a core's start-up runs
// simulated time of its own (as long as its database and key work leave
// the clock free, the attached cores' timers move it on), a span that
// grows with the machine's load. Started between attaches, it could keep
// the first cores without a fourth peer for over ten seconds, after which
// they only retry their bootstrap (which never answers here) and stop
// pinging for good. Attached on a schedule of their own, one a second, the
// first four cores have their four peers within a few seconds. The first
// core is attached once beforehand for its listener's address (the others'
// bootstrap entry), and detached again until its turn.
void run_discovery(uint64_t seed, const DiscoveryRun& run) {
  SimCores cores{seed};
  ASSERT_NE(cores.add_core(), nullptr);
  ASSERT_TRUE(cores.attach(cores.core(0)));
  const std::string url = bootstrap_url(cores, cores.core(0));
  ASSERT_TRUE(cores.detach(cores.core(0)));
  for (std::size_t i = 1; i < run.cores; ++i) {
    testing::SimCoreOptions options;
    options.adjust_config = [url](LumerkConfig& c) { c.network.routing_table.bootstrap = {url}; };
    if (!run.route_management)
      options.adjust_routing_domain_hooks = [](RoutingDomainControllerHooks& hooks) {
        hooks.private_route_management = testing::idle_tick_routine();
      };
    ASSERT_NE(cores.add_core(options), nullptr);
  }
  const Timestamp first_attach = raw_timestamp();
  for (std::size_t i = 0; i < run.cores; ++i) {
    SimCore& core = cores.core(i);
    ASSERT_TRUE(cores.attach(core)) << core.name();
    if (i == 0) ASSERT_EQ(bootstrap_url(cores, core), url);
    if (i != 0) {
      std::set<std::size_t> known = {0};
      for (std::size_t back = 1; back <= 3 && back <= i; ++back) known.insert(i - back);
      for (std::size_t k : known) {
        ASSERT_TRUE(cores.introduce(core, cores.core(k))) << core.name() << " learning core" << k;
        ASSERT_TRUE(cores.introduce(cores.core(k), core)) << "core" << k << " learning " << core.name();
      }
    }
    const Timestamp next_attach = first_attach + (i + 1) * 1'000'000;
    if (const Timestamp now = raw_timestamp(); now < next_attach)
      cores.run_for(static_cast<uint32_t>((next_attach - now) / 1000));
  }

  const auto all_filled = [&] {
    for (std::size_t i = 0; i < cores.size(); ++i)
      if (live_dht_peers(cores.core(i)) < run.wanted_dht_peers || !cores.core(i).published_peer_info()) return false;
    return true;
  };
  const bool filled = cores.run_until(all_filled, run.fill_limit_ms, 1000);
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EXPECT_GE(live_dht_peers(cores.core(i)), run.wanted_dht_peers) << cores.core(i).name();
    EXPECT_TRUE(cores.core(i).published_peer_info()) << cores.core(i).name();
  }
  ASSERT_TRUE(filled);

  std::map<std::size_t, std::set<NodeId>> kept;
  std::vector<std::string> faults;
  for (uint32_t waited = 0; waited < run.hold_ms; waited += 10'000) {
    for (std::size_t i = 0; i < cores.size(); ++i) {
      const SimCore& core = cores.core(i);
      for (const std::string& o : overfull_buckets(core)) faults.push_back(o);
      for (const NodeId& id : kept[i]) {
        auto found = core.routing_table()->lookup_node_ref(id);
        if (!found || !*found) faults.push_back(core.name() + " lost spared " + id.to_string());
      }
      kept[i] = spared(core);
    }
    cores.run_for(10'000);
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << (faults.empty() ? "" : faults.front());
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EXPECT_GE(live_dht_peers(cores.core(i)), run.wanted_dht_peers) << cores.core(i).name() << " at the end";
    EXPECT_TRUE(cores.core(i).published_peer_info()) << cores.core(i).name() << " at the end";
  }
}

TEST(PeerDiscoveryOnSim, EightCoresFillTheirTablesAndKeepThem) {
  run_discovery(68, DiscoveryRun{8, 7, 2 * 60'000, 60'000, false});
}

TEST(PeerDiscoveryOnSim, DISABLED_TwentyFourCoresFillTheirTablesAndKeepTheirClosestDhtPeers) {
  run_discovery(69, DiscoveryRun{24, 20, 5 * 60'000, 5 * 60'000, true});
}

}  // namespace
}  // namespace lumerk::sim::peer_discovery_sim_test
