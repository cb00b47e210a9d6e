// The processor's node search: its start-up lock, the first look in the
// registry's routing table, the search's deadline; and the relay workers'
// form of it.
#include <gtest/gtest.h>

#include <memory>

#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/rpc_processor/fanout/tests/fanout_world.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"

namespace lumerk::rpc_resolve_node_test {
namespace {

using testing::fanout_node_id;

struct ResolveWorld {
  testing::FanoutWorld w;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::unique_ptr<RPCProcessor> processor;

  ResolveWorld() {
    registry->register_component<RoutingTable>(w.table);
    processor = std::make_unique<RPCProcessor>(
        RPCProcessorDeps{registry, std::make_shared<RoutingTableRPCAdapter>(w.table),
                         std::make_shared<testing::QuietNetworkHooks>(), std::make_shared<RPCOperationHandlers>()},
        LumerkConfigInternalRPC{}, 1);
  }
  ~ResolveWorld() {
    if (started) w.block_on(processor->shutdown());
    processor.reset();
    registry->release_all();
  }
  void start() {
    started = w.block_on([this]() -> Awaitable<bool> { co_return processor->startup().has_value(); }());
    ASSERT_TRUE(started);
  }
  bool started = false;
  RPCResult<std::optional<NodeRef>> resolve(uint8_t rank) {
    return w.block_on(processor->resolve_node(fanout_node_id(rank), SafetySelection::unsafe()));
  }
  Result<std::optional<NetworkNodeRefPtr>, std::string> resolve_for_relay(uint8_t rank) {
    EnvelopeRpc& rpc = *processor;
    return w.block_on(rpc.resolve_node(fanout_node_id(rank), Sequencing::PreferUnordered));
  }
};

TEST(RpcResolveNode, OnlyAStartedProcessorSearches) {
  ResolveWorld r;
  const NodeRef known = r.w.add(1);
  RPCResult<std::optional<NodeRef>> refused = r.resolve(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "[RPCError: TryAgain(not started up: Not started)]");

  r.start();
  RPCResult<std::optional<NodeRef>> found = r.resolve(1);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->same_entry(known));
}

TEST(RpcResolveNode, WithNobodyToAskTheSearchEndsWithNoneAtItsDeadline) {
  ResolveWorld r;
  r.start();
  const Timestamp start = r.w.now();
  RPCResult<std::optional<NodeRef>> missing = r.resolve(2);
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(*missing);
  EXPECT_GE(r.w.now() - start, 10'000'000u);
}

// The relay workers' form is the same search: refused before the start, the
// table's entry at once, none at the search's deadline.
TEST(RpcResolveNode, TheRelayWorkersFormIsTheSameSearch) {
  ResolveWorld r;
  const NodeRef known = r.w.add(1);
  auto before_start = r.resolve_for_relay(1);
  ASSERT_FALSE(before_start);
  EXPECT_EQ(before_start.error(), "[RPCError: TryAgain(not started up: Not started)]");
  r.start();
  auto found = r.resolve_for_relay(1);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_TRUE((**found)->same_entry(known));

  ResolveWorld empty;
  empty.start();
  const Timestamp start = empty.w.now();
  auto missing = empty.resolve_for_relay(2);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  EXPECT_GE(empty.w.now() - start, 10'000'000u);
}

}  // namespace
}  // namespace lumerk::rpc_resolve_node_test
