// The relay queue and its workers with a transport that can hold every
// send: bounded queue, the two forwarding paths, and a stop that drops the
// backlog.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "lumerk_core/network_manager/envelopes/relay_worker.h"
#include "lumerk_core/network_manager/envelopes/tests/doubles.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/tools.h"

namespace lumerk::relay_worker_test {
namespace {

// Entries of one real table, made on first use.
NetworkNodeRefPtr node(uint8_t n) {
  static const ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  static const std::shared_ptr<Crypto> crypto = Crypto::create_registered(directory);
  static testing::TableRouting routing(crypto, (*crypto->get(kCryptoKindLMK0))->generate_keypair());
  return routing.add(NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, n))));
}
SharedBytes bytes(uint8_t n) { return std::make_shared<const std::vector<uint8_t>>(200, n); }

Awaitable<void> settle(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) co_await lumerk::sleep(1);
}

TEST(RelayWorkers, FullQueueRefusesAndStopDropsTheBacklog) {
  Runtime rt{2};
  auto transport = std::make_shared<testing::FakeTransport>();
  transport->close_gate();
  RelayWorkers relays(transport, 2, 1024);

  auto outcome = rt.block_on([](RelayWorkers& relays, testing::FakeTransport& t) -> Awaitable<std::string> {
    relays.startup();
    // Both workers take one request each and are held in their sends.
    for (uint8_t i = 0; i < 2; ++i)
      if (!relays.enqueue(node(i), Sequencing::PreferUnordered, bytes(i), false)) co_return "refused early";
    co_await settle([&] { return t.waiting() == 2; });
    for (int i = 0; i < 1024; ++i)
      if (!relays.enqueue(node(9), Sequencing::EnsureOrdered, bytes(9), true))
        co_return "refused at " + std::to_string(i);
    auto refused = relays.enqueue(node(10), Sequencing::PreferUnordered, bytes(10), false);
    std::string text = refused ? "accepted" : refused.error().to_string();
    auto stopping = relays.stop();
    t.open_gate();
    co_await std::move(stopping);
    co_return text;
  }(relays, *transport));
  EXPECT_EQ(outcome, "failed to enqueue relay: sending on a full channel");
  // Only the two requests in flight were sent; the queued 1024 were dropped.
  EXPECT_EQ(transport->sent().size(), 2u);
  EXPECT_EQ(relays.queued(), 0u);
  auto late = relays.enqueue(node(1), Sequencing::PreferUnordered, bytes(1), false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "failed to enqueue relay: sending on a closed channel");
}

TEST(RelayWorkers, ForwardsInboundOverExistingFlowsAndOutboundThroughContactMethods) {
  Runtime rt{1};
  auto transport = std::make_shared<testing::FakeTransport>();
  RelayWorkers relays(transport, 3, 16);
  auto before = relays.enqueue(node(1), Sequencing::PreferUnordered, bytes(1), false);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().to_string(), "send channel is closed");

  const SharedBytes in = bytes(1), out = bytes(2);
  rt.block_on([](RelayWorkers& relays, testing::FakeTransport& t, SharedBytes in, SharedBytes out) -> Awaitable<void> {
    relays.startup();
    EXPECT_TRUE(relays.enqueue(node(1), Sequencing::PreferUnordered, in, false));
    EXPECT_TRUE(relays.enqueue(node(2), Sequencing::EnsureOrdered, out, true));
    co_await settle([&] { return t.sent().size() == 2; });
    co_await relays.stop();
  }(relays, *transport, in, out));

  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.how < b.how; });
  EXPECT_EQ(sent[0].how, "existing_flow");
  EXPECT_EQ(sent[0].sequencing, Sequencing::PreferUnordered);
  EXPECT_EQ(sent[0].data.get(), in.get());  // the very buffer, not a copy
  EXPECT_EQ(sent[1].how, "send_data");
  EXPECT_EQ(sent[1].sequencing, Sequencing::EnsureOrdered);
  EXPECT_EQ(sent[1].data.get(), out.get());
  EXPECT_EQ(relays.latency_stats().process_accounting.rolling_latencies.size(), 2u);
  EXPECT_EQ(relays.latency_stats().dequeue_accounting.rolling_latencies.size(), 2u);
}

// Resolves its first id to its node, the second to nobody, the third to an
// error, and holds any other until its search is cancelled.
class ScriptedResolver final : public RelayRecipientResolver {
 public:
  ScriptedResolver(NetworkNodeRefPtr found, std::vector<NodeId> ids) : found(std::move(found)), ids(std::move(ids)) {}
  Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> resolve_node(NodeId id, Sequencing) override {
    asked.fetch_add(1);
    if (id == ids[0]) co_return found;
    if (id == ids[1]) co_return std::nullopt;
    if (id == ids[2]) co_return err(std::string("no routing table"));
    holding.fetch_add(1);
    struct Ended {
      std::atomic<int>* ended;
      ~Ended() { ended->fetch_add(1); }
    } ended_on_exit{&ended};
    co_await lumerk::sleep(600'000);
    co_return std::nullopt;
  }
  const NetworkNodeRefPtr found;
  const std::vector<NodeId> ids;
  std::atomic<int> asked = 0, holding = 0, ended = 0;
};

TEST(RelayWorkers, AnOutboundRelayToAnIdIsResolvedByTheWorkerAndStopEndsASearch) {
  Runtime rt{2};
  auto transport = std::make_shared<testing::FakeTransport>();
  std::vector<NodeId> ids;
  for (uint8_t n : {1, 2, 3, 4}) ids.push_back(node(n)->best_node_id());
  const NetworkNodeRefPtr inbound = node(5);
  auto resolver = std::make_shared<ScriptedResolver>(node(1), ids);
  RelayWorkers relays(transport, 2, 16);
  log::ScopedCapture capture;
  rt.block_on([](RelayWorkers& relays, testing::FakeTransport& t, std::shared_ptr<ScriptedResolver> r,
                 NetworkNodeRefPtr inbound) -> Awaitable<void> {
    relays.startup();
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_TRUE(relays.enqueue_outbound_to_id(r, r->ids[i], Sequencing::EnsureOrdered, bytes(1)));
    co_await settle([&] { return r->asked.load() == 3 && t.sent().size() == 1; });
    // A search that does not end holds one worker, not the queue.
    EXPECT_TRUE(relays.enqueue_outbound_to_id(r, r->ids[3], Sequencing::PreferUnordered, bytes(4)));
    co_await settle([&] { return r->holding.load() == 1; });
    EXPECT_TRUE(relays.enqueue(inbound, Sequencing::PreferUnordered, bytes(5), false));
    co_await settle([&] { return t.sent().size() == 2; });
    co_await relays.stop();
  }(relays, *transport, resolver, inbound));
  EXPECT_EQ(resolver->ended.load(), 1);
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.how < b.how; });
  EXPECT_EQ(sent[0].how, "existing_flow");
  EXPECT_EQ(sent[1].how, "send_data");
  EXPECT_EQ(sent[1].node, ids[0]);
  EXPECT_EQ(sent[1].sequencing, Sequencing::EnsureOrdered);
  std::size_t failures = 0;
  for (const auto& record : capture->matching(log::Level::Debug, "net"))
    if (record.message == "failed to resolve recipient node for relay, dropping relayed envelope: no routing table")
      ++failures;
  EXPECT_EQ(failures, 1u);
}

TEST(RelayWorkers, WorkerCountDerivedFromProcessors) {
  EXPECT_EQ(relay_worker_count(5), 5u);
  EXPECT_EQ(relay_worker_count(0), 16 * std::max<uint32_t>(available_concurrency(), 1));
}

}  // namespace
}  // namespace lumerk::relay_worker_test
