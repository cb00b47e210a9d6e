// Many tasks resolving and recording at once while peer infos change on
// both sides. Every check is an invariant of any interleaving: the counts
// add up, and a resolution never answers from a peer info older than one
// published before it began.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/network_manager/contact_method/resolution.h"
#include "lumerk_core/network_manager/contact_method/tests/doubles.h"

namespace lumerk::concurrency_test {
namespace {

using testing::FakeNode;
using testing::FakeRoutingDomains;
using testing::test_node_id;
using testing::test_peer_info;

constexpr int kTasks = 8;
constexpr int kTargets = 100;
constexpr int kRounds = 15;
// The round at which each target publishes a new peer info (done by the
// task that owns the target), and the rounds at which our current peer
// info changes and at which we publish it. Two target versions times at
// most four states of our side (a task may read our current peer info
// before a change and the published one after the publication) stay below
// the cache's capacity, so no entry is ever evicted.
constexpr int kTargetPublishRound = 6;
constexpr int kOwnChangeRound = 4;
constexpr int kOwnPublishRound = 9;
constexpr std::size_t kMostKeys = std::size_t{kTargets} * 2 * 4;
static_assert(kMostKeys < NodeContactMethodCache::kCapacity);

// The routing domain answers two Direct methods that carry what it was
// asked with: the target's index, the target's and our timestamps, and the
// published flag.
std::vector<ContactMethod> encoding_candidates(RoutingDomain, const ContactMethodRequest& r) {
  const auto target = static_cast<uint8_t>(r.peer_b->node_ids().items.front().bytes()[0]);
  const auto target_ts = static_cast<uint8_t>(r.peer_b->node_info().timestamp());
  const auto own_ts = static_cast<uint8_t>(r.peer_a->node_info().timestamp());
  const Address at = Address::ipv4({10, target, target_ts, own_ts});
  const auto port = static_cast<uint16_t>(r.signal_allowed ? 2 : 1);
  return {ContactMethod::Direct{DialInfo::udp({at, port})},
          ContactMethod::Direct{DialInfo::udp({at, static_cast<uint16_t>(port + 100)})}};
}

TEST(ContactMethodConcurrency, EightTasksOnAHundredTargetsWhilePeerInfosChange) {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  registry->register_component<NodePunishmentMarks>(std::make_shared<testing::NoPunishmentMarks>());
  AddressFilter address_filter(registry);
  const auto domains = std::make_shared<FakeRoutingDomains>(1);
  domains->set_candidates(encoding_candidates);
  const std::shared_ptr<RoutingTable> table = testing::routing_table_over(domains);
  std::mutex mutex;
  NodeContactMethodCache cache;

  // A version is stored after the peer info it names is in place.
  std::vector<std::shared_ptr<FakeNode>> targets;
  std::vector<std::atomic<Timestamp>> target_version(kTargets);
  for (int t = 0; t < kTargets; ++t) {
    auto n = std::make_shared<FakeNode>("target-" + std::to_string(t),
                                        NodeIdGroup::typed_group_from_value(test_node_id(static_cast<uint8_t>(t))));
    n->set_peer_info(RoutingDomain::PublicInternet, test_peer_info(RoutingDomain::PublicInternet, n->node_ids(), 1));
    target_version[t].store(1);
    targets.push_back(std::move(n));
  }
  std::atomic<Timestamp> own_version{1};
  std::atomic<bool> own_published{false};

  std::atomic<uint64_t> calls{0};
  std::atomic<int> faults{0};
  std::mutex faults_mutex;
  std::vector<std::string> fault_texts;
  auto fault = [&](std::string text) {
    ++faults;
    std::lock_guard lock(faults_mutex);
    if (fault_texts.size() < 10) fault_texts.push_back(std::move(text));
  };

  std::latch start(kTasks);
  auto task = [&](int k) {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kTargets; ++i) {
        const int t = (i + 13 * k) % kTargets;
        FakeNode& target = *targets[t];
        if (t % kTasks == k && round == kTargetPublishRound) {
          const Timestamp next = target_version[t].load() + 1;
          target.set_peer_info(RoutingDomain::PublicInternet,
                               test_peer_info(RoutingDomain::PublicInternet, target.node_ids(), next));
          target_version[t].store(next);
        }
        if (k == 0 && i == 0 && round == kOwnChangeRound) {
          domains->set_current(RoutingDomain::PublicInternet,
                               test_peer_info(RoutingDomain::PublicInternet, FakeRoutingDomains::own_ids(), 2));
          own_version.store(2);
        }
        if (k == 0 && i == 0 && round == kOwnPublishRound) {
          domains->set_published(RoutingDomain::PublicInternet,
                                 domains->current_peer_info(RoutingDomain::PublicInternet));
          own_published.store(true);
        }

        const Timestamp seen_target = target_version[t].load();
        const Timestamp seen_own = own_version.load();
        const bool seen_published = own_published.load();
        auto result = get_node_contact_method({mutex, cache}, *table, address_filter, targets[t]->target());
        ++calls;
        const ContactMethod::Direct* d =
            result && result->contact_method() ? result->contact_method()->get_if<ContactMethod::Direct>() : nullptr;
        if (!d) {
          fault("not resolved to Direct: " + (result ? result->debug_text() : result.error().to_string()));
          continue;
        }
        const auto bytes = d->target_di.address().ipv4_bytes();
        const bool signal = d->target_di.port() % 100 == 2;
        if (bytes[1] != t) fault("another target's list for " + target.to_string());
        if (bytes[2] < seen_target) fault("stale target peer info for " + target.to_string());
        if (bytes[3] < seen_own) fault("stale own peer info for " + target.to_string());
        if (seen_published && !signal) fault("stale published flag for " + target.to_string());

        record_contact_method_result({mutex, cache}, targets[t]->target(), *result, (round + t) % 3 != 0);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < kTasks; ++k) threads.emplace_back(task, k);
  for (auto& th : threads) th.join();

  EXPECT_EQ(faults.load(), 0) << (fault_texts.empty() ? std::string() : fault_texts.front());
  const uint64_t total = uint64_t{kTasks} * kRounds * kTargets;
  ASSERT_EQ(calls.load(), total);
  std::lock_guard lock(mutex);
  const HitMissStats stats = cache.cache_stats();
  EXPECT_EQ(stats.hit + stats.miss, total);
  EXPECT_EQ(stats.miss, static_cast<uint64_t>(domains->calls.load())) << "every miss asks, no hit does";
  // Each key is missed at least once and, with nothing evicted, at most
  // once by each task.
  EXPECT_GE(stats.miss, cache.size());
  EXPECT_LE(stats.miss, cache.size() * kTasks);
  EXPECT_GE(cache.size(), std::size_t{kTargets} * 2) << "both versions of every target";
  EXPECT_LE(cache.size(), kMostKeys);
  EXPECT_GT(stats.hit, 0u);
  const HitMissStats direct = cache.contact_method_kind_stats().at(NodeContactMethodKind::Direct);
  EXPECT_EQ(direct.hit + direct.miss, total);
  EXPECT_EQ(cache.contact_method_kind_stats().size(), 1u);
}

}  // namespace
}  // namespace lumerk::concurrency_test
