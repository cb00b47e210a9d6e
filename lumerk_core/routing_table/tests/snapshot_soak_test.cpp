// Registrations, kicks and both purges run on several threads while others
// take snapshots of the table; every snapshot must read back and list each
// entry once. LUMERK_SOAK_SECONDS sets the length (a short run by default;
// the soak label runs it for 60 s).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::snapshot_soak_test {
namespace {

using testing::node;
using testing::udp;

std::chrono::milliseconds soak_length() {
  const char* s = std::getenv("LUMERK_SOAK_SECONDS");
  return std::chrono::milliseconds(s ? static_cast<int64_t>(std::atof(s) * 1000) : 300);
}

// What is wrong with a snapshot, or empty: each bucket reads, names entries
// of the list only, and each entry of the list is named once and reads.
std::string snapshot_fault(const RoutingTable::SerializedBuckets& snapshot) {
  const std::size_t count = snapshot.all_entry_bytes.size();
  std::vector<int> named(count, 0);
  for (const auto& [kind, buckets] : snapshot.serialized_bucket_map) {
    if (buckets.size() != 256) return "bucket count " + std::to_string(buckets.size());
    for (const ByteBuffer& bucket : buckets) {
      const auto doc = nlohmann::json::parse(bucket.begin(), bucket.end(), nullptr, false);
      if (doc.is_discarded() || !doc.contains("entries")) return "bucket does not read";
      for (const auto& slot : doc["entries"]) {
        const uint64_t index = slot.value("value", uint64_t{count});
        if (index >= count) return "bucket names entry " + std::to_string(index) + " of " + std::to_string(count);
        ++named[index];
      }
    }
  }
  std::set<NodeId> ids;
  for (std::size_t i = 0; i < count; ++i) {
    if (named[i] != 1) return "entry " + std::to_string(i) + " named " + std::to_string(named[i]) + " times";
    auto entry = bucket_entry_from_json(snapshot.all_entry_bytes[i], std::make_shared<const BucketEntryContext>());
    if (!entry) return "entry does not read: " + entry.error();
    const NodeId id = (*entry)->with([](const BucketEntryInner& e) { return e.best_node_id(); });
    if (!ids.insert(id).second) return "entry listed twice: " + id.to_string();
  }
  return {};
}

TEST(RoutingTableSnapshotSoak, RegistrationsKicksAndPurgesBesideSnapshots) {
  auto rt = testing::TableFixture::make_table();
  std::mt19937 gen(11);
  std::vector<NodeId> ids;
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> b(32);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    b[0] = static_cast<uint8_t>(0x55 ^ (0x80 >> (i % 6)));  // never the own id
    ids.emplace_back(kCryptoKindLMK0, BareNodeId(b));
  }
  // Half of the peers publish a dial info (and survive the first purge);
  // the second purge takes those whose address we claim as ours.
  auto address_of = [](std::size_t i) {
    return "203.0.113." + std::to_string(i % 200) + ":" + std::to_string(5000 + i % 7);
  };

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> snapshots{0}, registration_errors{0};
  std::mutex fault_mutex;
  std::string first_fault;
  auto worker = [&](int role, unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t i = rng() % ids.size();
      switch (role) {
        case 0: {  // register, half with a peer info
          RoutingTable::EntryUpdate update;
          if (i % 2 == 0) {
            auto peer = std::make_shared<const PeerInfo>(
                RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(ids[i]), node({udp(address_of(i))}),
                std::vector<uint8_t>{}, std::vector<Signature>{});
            update = [peer](BucketEntryInner& e) {
              e.update_signed_node_info(RoutingDomain::PublicInternet, peer, 10);
            };
          }
          if (!rt->register_node_ids(NodeIdGroup::typed_group_from_value(ids[i]), std::move(update)))
            registration_errors.fetch_add(1);
          break;
        }
        case 1:  // queue and kick buckets
          rt->queue_bucket_kicks(NodeIdGroup::typed_group_from_value(ids[i]));
          rt->kick_queued_buckets({});
          break;
        case 2:  // both purges
          if (rng() % 4 == 0) (void)rt->purge_entries_without_dial_info();
          (void)rt->purge_entries_overlapping_dial_info(RoutingDomain::PublicInternet, node({udp(address_of(i))}));
          break;
        case 3: {  // snapshots
          const std::string fault = snapshot_fault(rt->serialize_buckets());
          snapshots.fetch_add(1, std::memory_order_relaxed);
          if (!fault.empty()) {
            std::lock_guard lock(fault_mutex);
            if (first_fault.empty()) first_fault = fault;
          }
          break;
        }
      }
    }
  };

  std::vector<std::thread> threads;
  const int roles[7] = {0, 0, 1, 2, 3, 3, 3};
  for (int t = 0; t < 7; ++t) threads.emplace_back(worker, roles[t], 200u + t);
  std::this_thread::sleep_for(soak_length());
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(snapshots.load(), 0u);
  EXPECT_EQ(registration_errors.load(), 0u);
  EXPECT_EQ(first_fault, "");
  EXPECT_EQ(snapshot_fault(rt->serialize_buckets()), "");
}

}  // namespace
}  // namespace lumerk::snapshot_soak_test
