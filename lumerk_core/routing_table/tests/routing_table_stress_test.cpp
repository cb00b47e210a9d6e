// Eight threads look entries up, hold and drop node references, add entries,
// kick buckets and walk the table at once. Run under ThreadSanitizer for the
// race check; afterwards every reference count must be back at zero.
// LUMERK_STRESS_SECONDS sets the length (a short run by default; the soak
// label runs it for 5 s).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::routing_table_stress_test {
namespace {

std::chrono::milliseconds stress_length() {
  const char* s = std::getenv("LUMERK_STRESS_SECONDS");
  return std::chrono::milliseconds(s ? static_cast<int64_t>(std::atof(s) * 1000) : 300);
}

TEST(RoutingTableStress, LookupsAddsKicksAndWalks) {
  auto rt = testing::TableFixture::make_table();
  std::vector<NodeId> ids;
  std::mt19937 gen(7);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b(32);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    b[0] = static_cast<uint8_t>(0x55 ^ (0x80 >> (i % 9)));  // spread over the first buckets, never the own id
    ids.emplace_back(kCryptoKindLMK0, BareNodeId(b));
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> found{0}, mismatched{0}, lookup_errors{0};
  const TransportKey udp{ProtocolType::UDP, AddressType::IPV4};
  auto worker = [&](int role, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<NodeRef> held;
    while (!stop.load(std::memory_order_relaxed)) {
      const NodeId& id = ids[rng() % ids.size()];
      switch (role) {
        case 0: {  // look up, keep a few references for a while
          auto r = rt->lookup_node_ref(id);
          if (!r) {
            lookup_errors.fetch_add(1);
            break;
          }
          if (*r) {
            found.fetch_add(1, std::memory_order_relaxed);
            if ((*r)->best_node_id() != id) mismatched.fetch_add(1);
            (*r)->operate_mut([&](BucketEntryInner& e) { e.message_sent(raw_timestamp(), 10, true, udp); });
            held.push_back(std::move(**r));
            if (held.size() > 8) held.erase(held.begin() + static_cast<long>(rng() % held.size()));
          }
          break;
        }
        case 1: {  // add unless present
          const BucketIndex index = rt->calculate_bucket_index(id).value();
          rt->with_inner_mut([&](RoutingTableInner& in) {
            if (in.bucket(index).entries().contains(id.value())) return;
            in.insert_entry(in.bucket_mut(index).add_new_entry(id.value()));
          });
          rt->queue_bucket_kicks(NodeIdGroup::typed_group_from_value(id));
          break;
        }
        case 2:  // kick what was queued
          rt->kick_queued_buckets({});
          break;
        case 3: {  // walk, copy snapshots, and reset
          auto snapshots = rt->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Punished);
          std::vector<NodeRef> copies;
          for (std::size_t i = 0; i < snapshots->entries.size() && i < 16; ++i)
            copies.push_back(snapshots->entries[i]->node_ref);
          if (rng() % 16 == 0) rt->reset_entries_for_network_change();
          if (rng() % 16 == 0) rt->with_inner_mut([](RoutingTableInner& in) { in.purge_dead_entries(); });
          break;
        }
      }
    }
  };

  std::vector<std::thread> threads;
  const int roles[8] = {0, 0, 0, 0, 1, 1, 2, 3};
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, roles[t], 100u + t);
  std::this_thread::sleep_for(stress_length());
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(found.load(), 0u);
  EXPECT_EQ(mismatched.load(), 0u);
  EXPECT_EQ(lookup_errors.load(), 0u);
  // Every reference is gone: no count was lost or doubled.
  std::size_t live = 0;
  rt->with_inner([&](const RoutingTableInner& in) {
    in.for_each_live_entry([&](const SharedBucketEntry& e) {
      ++live;
      EXPECT_EQ(e->ref_count(), 1u);  // the walk's own raise
    });
  });
  EXPECT_GT(live, 0u);
  rt->kick_queued_buckets({});
  const std::size_t excess =
      rt->with_inner([](const RoutingTableInner& in) { return in.count_excess_bucket_entries(); });
  EXPECT_EQ(excess, 0u);
}

}  // namespace
}  // namespace lumerk::routing_table_stress_test
