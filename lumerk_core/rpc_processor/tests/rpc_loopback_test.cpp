// Two nodes in one process on real loopback UDP and TCP: each a network
// manager over the real parts of a start, a real routing table and an RPC
// processor that both sends through its network manager and receives from
// it. The sender addresses the receiver by a DialInfo destination.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/loopback_config.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/rpc_coders/operations/question_records.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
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

// The receiver's dispatch: what reached which handler. Status questions
// are answered by the processor's own handler once `own` is attached.
class ArrivalHandlers final : public RPCOperationHandlers {
 public:
  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg) override {
    note(msg);
    if (!answers_status) co_return NetworkResult<void>::ok();
    auto answering = own.process_status_q(std::move(msg));
    co_return co_await std::move(answering);
  }
  RPCNetworkResult<> process_app_message(RPCMessage msg) override {
    note(msg);
    return NetworkResult<void>::ok();
  }
  testing::BlockingQueue<Arrived> arrived;
  ProcessorOperationHandlers own;
  std::atomic<bool> answers_status = false;

 private:
  void note(const RPCMessage& msg) {
    const RPCMessageHeaderDetailDirect& d = msg.header.detail.direct();
    arrived.push(Arrived{std::string(msg.operation.desc()), d.envelope.sender_id(), d.flow.protocol_type()});
  }
};

// The registry's network manager, passed through: the length of every
// message handed to it.
class MeasuredNetwork final : public RPCSendNetwork {
 public:
  explicit MeasuredNetwork(ComponentDirectoryHandle registry) : inner_(registry_send_network(std::move(registry))) {}
  Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef node,
                                                               std::optional<DialInfo> dial_info,
                                                               std::vector<uint8_t> body) override {
    {
      std::lock_guard lock(mutex_);
      last_length_ = body.size();
    }
    auto sending = inner_->send_envelope(std::move(node), std::move(dial_info), std::move(body));
    co_return co_await std::move(sending);
  }
  std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id) override {
    return inner_->try_connection_ref_scope(id);
  }
  std::size_t last_length() {
    std::lock_guard lock(mutex_);
    return last_length_;
  }

 private:
  std::shared_ptr<RPCSendNetwork> inner_;
  std::mutex mutex_;
  std::size_t last_length_ = 0;
};

// The registry's records, passed through and counted by what they record.
class CountedRecords final : public RPCSendRecords {
 public:
  explicit CountedRecords(ComponentDirectoryHandle registry) : inner_(registry_send_records(std::move(registry))) {}
  void node_unreachable(NodeRef node) override {
    count("unreachable");
    inner_->node_unreachable(std::move(node));
  }
  void send_failure(RPCKind kind, Timestamp send_ts, FilteredNodeRef node_ref, std::optional<TransportKey> transport,
                    std::optional<AllocatedRouteRef> safety_route,
                    std::optional<RemoteRouteRef> remote_private_route) override {
    count("failure");
    inner_->send_failure(kind, send_ts, std::move(node_ref), transport, std::move(safety_route),
                         std::move(remote_private_route));
  }
  void send_success(RPCKind kind, Timestamp send_ts, ByteCount bytes, FilteredNodeRef node_ref,
                    std::optional<NodeRef> stats_node, std::optional<AllocatedRouteRef> safety_route,
                    std::optional<RemoteRouteRef> remote_private_route, TransportKey transport) override {
    count("success");
    inner_->send_success(kind, send_ts, bytes, std::move(node_ref), std::move(stats_node), std::move(safety_route),
                         std::move(remote_private_route), transport);
  }
  std::map<std::string, int> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(counts_, {});
  }
  // As taken, once `records` records are in (ten seconds at most): a send
  // is recorded when its hand-off returns, which can be after its peer
  // already has the message.
  std::map<std::string, int> taken_after(int records) {
    std::unique_lock lock(mutex_);
    recorded_.wait_for(lock, std::chrono::seconds(10), [&] {
      int n = 0;
      for (const auto& [what, count] : counts_) n += count;
      return n >= records;
    });
    return std::exchange(counts_, {});
  }

 private:
  void count(const std::string& what) {
    {
      std::lock_guard lock(mutex_);
      ++counts_[what];
    }
    recorded_.notify_all();
  }
  std::shared_ptr<RPCSendRecords> inner_;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::map<std::string, int> counts_;
};

struct LoopbackNode {
  LoopbackNode(Runtime& rt, std::string name, bool start = true) : rt(rt), name(std::move(name)) {
    registry->register_component<NodePunishmentMarks>(routing);
    registry->register_component<PlatformRoutingTable>(routing);
    registry->register_component<PlatformRoutingDomains>(domains);
    registry->register_component<RoutingTable>(routing->table);
    registry->register_component<RpcRouteStore>(std::make_shared<testing::NoRouteStore>());
    auto peer_info_routing = std::make_shared<testing::RoutingTableDouble>();
    peer_info_routing->own_keys.typed_group_add(key_pair_public(keys));
    registry->register_component<PeerInfoRoutingTable>(peer_info_routing);
    LumerkConfigInternalRPC rpc_config;
    rpc_config.concurrency = 2;
    processor = std::make_shared<RPCProcessor>(
        RPCProcessorDeps{registry, std::make_shared<RoutingTableRPCAdapter>(routing->table),
                         std::make_shared<testing::QuietNetworkHooks>(), handlers, nullptr, nullptr, nullptr, network,
                         records, bus},
        rpc_config, 1);
    handlers->own.attach(processor);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(bus.startup().has_value());
      co_return;
    }());
    NetworkNeighbours neighbours{routing->table, processor, bootstrap};
    NetworkManagerEnvironment env{registry, bus, std::move(neighbours), {}, "test"};
    env.config = std::make_shared<const LumerkConfig>(testing::udp_tcp_loopback_config());
    env.make_network = native_platform_network_maker(testing::fixed_interfaces(testing::lan_host_interfaces()));
    nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                            std::nullopt, NetworkManagerSettings{2, 64}));
    registry->register_component(nm);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(processor->startup());
      co_return;
    }());
    if (!start) return;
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
  std::shared_ptr<MeasuredNetwork> network = std::make_shared<MeasuredNetwork>(registry);
  std::shared_ptr<CountedRecords> records = std::make_shared<CountedRecords>(registry);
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

    // The receiver's workers run concurrently: the two may arrive in
    // either order.
    std::multiset<std::string> kinds;
    for (int i = 0; i < 2; ++i) {
      std::optional<Arrived> got = b.handlers->arrived.pop(std::chrono::seconds(10));
      ASSERT_TRUE(got.has_value()) << "only " << i << " of 2 arrived";
      kinds.insert(got->desc);
      EXPECT_EQ(got->sender, a.id());
      EXPECT_EQ(got->protocol, p);
    }
    EXPECT_EQ(kinds, (std::multiset<std::string>{"AppMessage", "StatusQ"}));
  }
}

bool has_node_status(const NodeRef& n, RoutingDomain d) {
  return n.operate([&](const BucketEntryInner& e) { return e.domain_info(d).node_status.has_value(); });
}
std::size_t last_sender_infos(const NodeRef& n) {
  return n.operate([](const BucketEntryInner& e) { return e.last_sender_info().size(); });
}

// A status question and its answer between two real managers: the asker
// reaches the answerer at its dial info; the answerer holds no peer info
// of the asker and answers on the flow the question came over, in that
// flow's routing domain; each keeps the other's node status. A DialInfo
// destination reports no sender info; a Direct one afterwards goes over the
// flow the first exchange left and reports where the peer saw this node,
// posted with no old address and not recorded.
TEST(RpcLoopbackTest, AStatusQuestionIsAnsweredOverTheFlowItCameOn) {
  Runtime rt(2);
  LoopbackNode a(rt, "A");
  LoopbackNode b(rt, "B");
  b.handlers->answers_status = true;
  auto events = std::make_shared<testing::BlockingQueue<SocketAddressChangeEvent>>();
  a.bus.subscribe<SocketAddressChangeEvent>(
      [events](std::shared_ptr<const SocketAddressChangeEvent> e) -> Awaitable<void> {
        events->push(*e);
        co_return;
      });
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP}) {
    SCOPED_TRACE(std::string(to_string(p)));
    const Destination to = a.towards(b, p);
    RPCResult<StatusOutcome> got = rt.block_on(a.processor->rpc_call_status(to));
    ASSERT_TRUE(got) << got.error().to_string();
    const StatusOutcome::Answer* answered = got->as_answer();
    ASSERT_NE(answered, nullptr) << got->to_string();
    EXPECT_FALSE(answered->answer.answer.opt_sender_info.has_value());
    EXPECT_FALSE(answered->answer.answer.opt_previous_sender_info.has_value());
    ASSERT_TRUE(answered->send_data_result.network_result.is_value());
    EXPECT_EQ(answered->send_data_result.network_result.value().flow.protocol_type(), p);
    std::optional<Arrived> arrived = b.handlers->arrived.pop(std::chrono::seconds(10));
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(arrived->desc, "StatusQ");
    EXPECT_EQ(arrived->protocol, p);
    EXPECT_EQ(b.records->taken_after(1), (std::map<std::string, int>{{"success", 1}})) << "the answer";
  }
  const std::shared_ptr<NodeRef> b_at_a = a.routing->add(b.id());
  const std::shared_ptr<NodeRef> a_at_b = b.routing->add(a.id());
  EXPECT_TRUE(has_node_status(*b_at_a, RoutingDomain::PublicInternet));
  EXPECT_TRUE(has_node_status(*a_at_b, RoutingDomain::PublicInternet));
  EXPECT_FALSE(events->pop(std::chrono::milliseconds(0)).has_value());

  RPCResult<StatusOutcome> direct =
      rt.block_on(a.processor->rpc_call_status(Destination::direct(FilteredNodeRef(*b_at_a))));
  ASSERT_TRUE(direct) << direct.error().to_string();
  const StatusOutcome::Answer* answered = direct->as_answer();
  ASSERT_NE(answered, nullptr) << direct->to_string();
  // No peer info of B at A either: the send takes the flow last seen.
  EXPECT_EQ(answered->send_data_result.node_contact_method_result.kind(), NodeContactMethodKind::NoPeerInfo);
  const Flow& flow = answered->send_data_result.network_result.value().flow;
  ASSERT_TRUE(answered->answer.answer.opt_sender_info.has_value());
  EXPECT_EQ(std::optional(answered->answer.answer.opt_sender_info->socket_address), flow.local)
      << "the answerer saw the asker at the flow's far end, port included";
  EXPECT_FALSE(answered->answer.answer.opt_previous_sender_info.has_value());
  std::optional<SocketAddressChangeEvent> event = events->pop(std::chrono::seconds(10));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event->socket_address, answered->answer.answer.opt_sender_info->socket_address);
  EXPECT_EQ(event->old_socket_address, nullptr);
  EXPECT_EQ(last_sender_infos(*b_at_a), 0u) << "nothing is recorded for a question over an existing flow";
}

template <class R>
std::string outcome_text(const R& r) {
  if (!r) return r.error().to_string();
  return r->is_value() ? "Value" : r->template failure_as<void>().to_string();
}

// A question and a statement that the sender's network manager cannot send
// come back as it refuses them, with one failed-send record each and no
// waiter left.
void expect_refused(LoopbackNode& from, const Destination& to) {
  auto asked = from.rt.block_on(from.processor->question(to, status_q(), nullptr, std::nullopt));
  EXPECT_EQ(outcome_text(asked), "NoConnection(other error)");
  auto said = from.rt.block_on(from.processor->statement(
      to, RPCStatement(RPCStatementDetail{set_app_message({1, 2, 3}).value()}), std::nullopt));
  EXPECT_EQ(outcome_text(said), "NoConnection(other error)");
  EXPECT_EQ(from.records->taken(), (std::map<std::string, int>{{"failure", 2}}));
  EXPECT_EQ(from.processor->waiting_rpc_table().size(), 0u);
}

TEST(RpcLoopbackTest, ANetworkManagerNotStartedSendsNothing) {
  Runtime rt(2);
  LoopbackNode a(rt, "A", /*start=*/false);
  LoopbackNode b(rt, "B");
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP}) {
    SCOPED_TRACE(std::string(to_string(p)));
    expect_refused(a, a.towards(b, p));
  }
}

// A shut-down that has begun refuses new sends while it waits for the
// sends already inside to leave.
TEST(RpcLoopbackTest, AStoppingNetworkManagerSendsNothing) {
  Runtime rt(2);
  LoopbackNode a(rt, "A");
  LoopbackNode b(rt, "B");
  const Destination to_udp = a.towards(b, ProtocolType::UDP);
  const Destination to_tcp = a.towards(b, ProtocolType::TCP);
  const StartupLock& lock = *a.nm->startup_context()->startup_lock;
  auto inside = lock.enter();  // a send still inside holds the shut-down
  ASSERT_TRUE(inside);
  std::thread stopping([&] { rt.block_on(a.nm->shutdown()); });
  while (lock.stop_token()) std::this_thread::yield();
  for (const Destination& to : {to_udp, to_tcp}) expect_refused(a, to);
  { auto leaving = std::move(inside); }
  stopping.join();
  EXPECT_FALSE(a.nm->opt_net());
}

// The receiver's entry names no envelope version this node speaks.
TEST(RpcLoopbackTest, ANodeWithoutENV0IsNotSentTo) {
  Runtime rt(2);
  LoopbackNode a(rt, "A");
  LoopbackNode b(rt, "B");
  std::shared_ptr<NodeRef> unversioned = a.routing->TableRouting::add(b.id());
  ASSERT_TRUE(unversioned->envelope_support().empty());
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP}) {
    SCOPED_TRACE(std::string(to_string(p)));
    expect_refused(a, Destination::dial_info(b.dial_info(p), *unversioned));
  }
}

// A SetValueQ whose rendered message is `length` bytes long: its schema
// data is grown until the message is (a rendered message is whole words).
std::string ask_with_length(LoopbackNode& a, const Destination& to, std::size_t length) {
  const OpaqueRecordKey key(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 1)));
  const Signature signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 2)));
  const EncryptedValueData data =
      EncryptedValueData::create(1, std::vector<uint8_t>(16, 3), key_pair_public(a.keys), std::nullopt).value();
  std::size_t schema = 1024;
  std::string outcome;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto q = RPCOperationSetValueQ::create(
        key, 0, SignedValueData{data, signature},
        SignedValueDescriptor{key_pair_public(a.keys), std::vector<uint8_t>(schema, 0), signature});
    auto asked = a.rt.block_on(a.processor->question(
        to, RPCQuestion(RespondTo::sender(), RPCQuestionDetail{std::move(q).value()}), nullptr, std::nullopt));
    outcome = outcome_text(asked);
    const std::size_t got = a.network->last_length();
    if (got == length) return outcome;
    schema = schema + length - got;
    a.records->taken();
  }
  ADD_FAILURE() << "no message of " << length << " bytes was made";
  return outcome;
}

// The envelope's bound on the real network manager: the largest message a
// sealed envelope holds goes out, the next word is refused by the build
// with its own text, and each leaves one record.
TEST(RpcLoopbackTest, AMessageTooLargeForItsEnvelopeEndsWithTheBuildsError) {
  Runtime rt(2);
  LoopbackNode a(rt, "A");
  LoopbackNode b(rt, "B");
  const Destination to = a.towards(b, ProtocolType::UDP);
  const std::size_t too_long = kMaxEnvelopeSize + 1 - kEnvelopeOverhead;  // 65508 - 170
  const std::size_t longest = too_long / 8 * 8;                           // whole words
  ASSERT_LT(longest, too_long);

  EXPECT_EQ(ask_with_length(a, to, longest), "Value");
  EXPECT_EQ(a.records->taken(), (std::map<std::string, int>{{"success", 1}}));

  EXPECT_EQ(ask_with_length(a, to, longest + 8),
            "[RPCError: Network(envelope failed to encode: Parse error: 'envelope size before compression is too "
            "large' with value '" +
                std::to_string(longest + 8 + kEnvelopeOverhead) + "')]");
  EXPECT_EQ(a.records->taken(), (std::map<std::string, int>{{"failure", 1}}));
  EXPECT_EQ(a.processor->waiting_rpc_table().size(), 0u);
}

}  // namespace
}  // namespace lumerk::rpc_loopback_test
