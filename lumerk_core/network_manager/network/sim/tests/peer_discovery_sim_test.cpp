// The routing table's periodic work between whole cores on the simulated
// network: 24 cores started one after another, each introduced to the first
// core and to the three cores started just before it (the introductions
// stand in for a bootstrap until the bootstrap task runs), with no
// application traffic. The table's tick pings, refreshes and kicks on its
// own: within five simulated minutes every core holds at least 20 live DHT
// peers, and over the next five no bucket holds more than its depth and no
// peer the kick spares (the closest 16 Reliable DHT peers) leaves a table.
//
// Slow (the soak label runs it). It does not hold yet: without the
// bootstrap task a core whose peers have not answered yet counts no
// responsive peer, so after ten seconds its domain needs a bootstrap again,
// and in that stage neither the pings nor the refreshes run; every core
// keeps only the peers it was introduced to.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/bucket.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::peer_discovery_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

constexpr std::size_t kCores = 24;
constexpr std::size_t kWantedDhtPeers = 20;
const Capability kDhtv = Capability::from_chars("DHTV");

bool lists_dhtv(const BucketEntrySnapshot& entry) {
  auto domain = entry.domains.find(RoutingDomain::PublicInternet);
  return domain != entry.domains.end() && domain->second.peer_info &&
         domain->second.peer_info->node_info().has_capability(kDhtv);
}

std::size_t live_dht_peers(const SimCore& core) {
  const auto entries = core.routing_table()->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Initial);
  return static_cast<std::size_t>(std::count_if(entries->entries.begin(), entries->entries.end(),
                                                [](const auto& e) { return lists_dhtv(*e); }));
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

TEST(PeerDiscoveryOnSim, DISABLED_TwentyFourCoresFillTheirTablesAndKeepTheirClosestDhtPeers) {
  SimCores cores{69};
  for (std::size_t i = 0; i < kCores; ++i) {
    SimCore* core = cores.add_core();
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(cores.attach(*core)) << core->name();
    if (i == 0) continue;
    std::set<std::size_t> known = {0};
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) known.insert(i - back);
    for (std::size_t k : known) {
      ASSERT_TRUE(cores.introduce(*core, cores.core(k))) << core->name() << " learning core" << k;
      ASSERT_TRUE(cores.introduce(cores.core(k), *core)) << "core" << k << " learning " << core->name();
    }
    cores.run_for(1000);
  }

  const auto all_filled = [&] {
    for (std::size_t i = 0; i < cores.size(); ++i)
      if (live_dht_peers(cores.core(i)) < kWantedDhtPeers) return false;
    return true;
  };
  const bool filled = cores.run_until(all_filled, 5 * 60'000, 1000);
  for (std::size_t i = 0; i < cores.size(); ++i)
    EXPECT_GE(live_dht_peers(cores.core(i)), kWantedDhtPeers) << cores.core(i).name();
  ASSERT_TRUE(filled);

  std::map<std::size_t, std::set<NodeId>> kept;
  std::vector<std::string> faults;
  for (uint32_t second = 0; second < 5 * 60; second += 10) {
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
}

}  // namespace
}  // namespace lumerk::sim::peer_discovery_sim_test
