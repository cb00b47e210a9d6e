// Two nodes in one process on real loopback UDP and TCP: each a network
// manager over the real parts of a start, a real routing table and an RPC
// processor that both sends through its network manager and receives from
// it. The sender addresses the receiver by a DialInfo destination.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/native_parts.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/loopback_config.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_core/rpc_processor/coders/operations/statement_records.h"
#include "lumerk_core/rpc_processor/coders/tests/routing_table_double.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/blocking_queue.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::rpc_loopback_test {
namespace {

using testing::StandInBootstrap;
using testing::StandInRoutingTable;

struct Arrived {
  std::string desc;
  NodeId sender;
  ProtocolType protocol;
};

// The receiver's dispatch: what reached which handler.
class ArrivalHandlers final : public RPCOperationHandlers {
 public:
  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg) override {
    note(msg);
    co_return NetworkResult<void>::ok();
  }
  RPCNetworkResult<> process_app_message(RPCMessage msg) override {
    note(msg);
    return NetworkResult<void>::ok();
  }
  testing::BlockingQueue<Arrived> arrived;

 private:
  void note(const RPCMessage& msg) {
    const RPCMessageHeaderDetailDirect& d = msg.header.detail.direct();
    arrived.push(Arrived{std::string(msg.operation.desc()), d.envelope.sender_id(), d.flow.protocol_type()});
  }
};

struct LoopbackNode {
  LoopbackNode(Runtime& rt, std::string name) : rt(rt), name(std::move(name)) {
    registry->register_component<NodePunishmentMarks>(routing);
    registry->register_component<FlowRoutingDomains>(routing);
    registry->register_component<PlatformRoutingTable>(routing);
    registry->register_component<PlatformRoutingDomains>(domains);
    registry->register_component<RoutingTable>(routing->table);
    registry->register_component<RpcRouteStore>(std::make_shared<NoRouteStore>());
    auto peer_info_routing = std::make_shared<testing::RoutingTableDouble>();
    peer_info_routing->own_keys.typed_group_add(key_pair_public(keys));
    registry->register_component<PeerInfoRoutingTable>(peer_info_routing);
    LumerkConfigInternalRPC rpc_config;
    rpc_config.concurrency = 2;
    processor = std::make_shared<RPCProcessor>(
        RPCProcessorDeps{registry, std::make_shared<RoutingTableRPCAdapter>(routing->table),
                         std::make_shared<testing::QuietNetworkHooks>(), handlers},
        rpc_config, 1);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(bus.startup().has_value());
      co_return;
    }());
    NetworkNeighbours neighbours{routing->table, processor, bootstrap};
    auto parts = std::make_shared<NativeNetworkParts>(
        testing::udp_tcp_loopback_config(), std::move(neighbours),
        native_platform_network_maker(testing::fixed_interfaces(testing::lan_host_interfaces())));
    NetworkManagerEnvironment env{registry, bus, parts, {}, "test"};
    nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                            std::nullopt, NetworkManagerSettings{2, 64}));
    registry->register_component(nm);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(processor->startup());
      co_return;
    }());
    auto started = rt.block_on(nm->startup());
    EXPECT_TRUE(started) << name << ": " << (started ? std::string() : started.error().to_string());
  }
  ~LoopbackNode() {
    if (nm->opt_net()) rt.block_on(nm->shutdown());
    rt.block_on(processor->shutdown());
    rt.block_on(bus.shutdown());
    registry->release_all();
  }

  NodeId id() const { return routing->own_id(); }
  DialInfo dial_info(ProtocolType p) const {
    const SocketAddress at = nm->net()->lookup_preferred_local_address_by_key(p, AddressType::IPV4).value();
    return p == ProtocolType::UDP ? DialInfo::udp(at) : DialInfo::tcp(at);
  }
  // `to`, known here as a node, at its dial info of `p`.
  Destination towards(const LoopbackNode& to, ProtocolType p) const {
    return Destination::dial_info(to.dial_info(p), *routing->add(to.id()));
  }

  Runtime& rt;
  std::string name;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  EventBus bus;
  KeyPair keys = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
  std::shared_ptr<StandInRoutingTable> routing = std::make_shared<StandInRoutingTable>(crypto, keys);
  std::shared_ptr<testing::RecordingRoutingDomains> domains = std::make_shared<testing::RecordingRoutingDomains>();
  std::shared_ptr<StandInBootstrap> bootstrap = std::make_shared<StandInBootstrap>();
  std::shared_ptr<ArrivalHandlers> handlers = std::make_shared<ArrivalHandlers>();
  std::shared_ptr<RPCProcessor> processor;
  std::shared_ptr<NetworkManager> nm;
};

RPCQuestion status_q() {
  return RPCQuestion(RespondTo::sender(), RPCQuestionDetail{RPCOperationStatusQ::create(std::nullopt).value()});
}

// A statement and a question over each protocol reach the receiver's
// handlers with their kinds; a question over TCP holds its connection, one
// over UDP holds none; the sender's entry counts what it sent.
TEST(RpcLoopbackTest, SendsArriveAtTheReceiversDispatch) {
  Runtime rt(2);
  LoopbackNode a(rt, "A");
  LoopbackNode b(rt, "B");
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP}) {
    SCOPED_TRACE(std::string(to_string(p)));
    auto said = rt.block_on(a.processor->statement(
        a.towards(b, p), RPCStatement(RPCStatementDetail{set_app_message({1, 2, 3}).value()}), std::nullopt));
    ASSERT_TRUE(said) << said.error().to_string();
    ASSERT_TRUE(said->is_value()) << said->to_string();
    auto asked = rt.block_on(a.processor->question(a.towards(b, p), status_q(), nullptr, std::nullopt));
    ASSERT_TRUE(asked) << asked.error().to_string();
    ASSERT_TRUE(asked->is_value()) << asked->failure_as<void>().to_string();
    const std::unique_ptr<WaitableReply>& reply = asked->value();
    const Flow* flow = reply->context.sent_flow();
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->protocol_type(), p);
    EXPECT_EQ(reply->opt_connection_ref.has_value(), p == ProtocolType::TCP);
    EXPECT_EQ(a.processor->waiting_rpc_table().size(), 1u);

    for (const char* desc : {"AppMessage", "StatusQ"}) {
      std::optional<Arrived> got = b.handlers->arrived.pop(std::chrono::seconds(10));
      ASSERT_TRUE(got.has_value()) << desc << " did not arrive";
      EXPECT_EQ(got->desc, desc);
      EXPECT_EQ(got->sender, a.id());
      EXPECT_EQ(got->protocol, p);
    }
  }
}

}  // namespace
}  // namespace lumerk::rpc_loopback_test
