// App message, app call and the sending side of return receipts over a
// real routing table, coders and crypto, with doubles of the network (every
// body kept), of the route store (the keys of our routes it knows) and of
// the application's update callback.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/rpc_coders/operations/question_records.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::rpc_app_operations_test {
namespace {

using namespace lumerk::testing;

constexpr auto kPublic = RoutingDomain::PublicInternet;

// Keeps every body; each send reports a UDP flow to the peer.
class BodyNetwork final : public RPCSendNetwork {
 public:
  Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef, std::optional<DialInfo>,
                                                               std::vector<uint8_t> body) override {
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(body);
    }
    sent.push(std::move(body));
    co_return SendDataResult{NetworkResult<UniqueFlow>::ok(
                                 UniqueFlow{SendPathTable::flow(ProtocolType::UDP, "192.0.2.8:5150"), std::nullopt}),
                             NodeContactMethodResult::resolved(ContactMethod::Existing{})};
  }
  std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId) override { return std::nullopt; }
  std::vector<std::vector<uint8_t>> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  BlockingQueue<std::vector<uint8_t>> sent;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> bodies_;
};

class NoSendRecords final : public RPCSendRecords {
 public:
  void node_unreachable(NodeRef) override {}
  void send_failure(RPCKind, Timestamp, FilteredNodeRef, std::optional<TransportKey>, std::optional<AllocatedRouteRef>,
                    std::optional<RemoteRouteRef>) override {}
  void send_success(RPCKind, Timestamp, ByteCount, FilteredNodeRef, std::optional<NodeRef>,
                    std::optional<AllocatedRouteRef>, std::optional<RemoteRouteRef>, TransportKey) override {}
};

// The route store with the keys of this node's routes that a test names.
class KnownRoutes final : public RouteStoreDouble {
 public:
  std::optional<RouteId> get_route_id_for_key(const PublicKey& key) const override {
    std::lock_guard lock(mutex);
    auto it = known.find(key);
    return it == known.end() ? std::nullopt : std::optional(it->second);
  }
  mutable std::mutex mutex;
  std::map<PublicKey, RouteId> known;
};

// What the application was handed.
struct Updates {
  std::mutex mutex;
  std::vector<LumerkUpdate> received;

  std::vector<LumerkUpdate> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(received, {});
  }
};

SharedPeerInfo own_offering(std::vector<Capability> capabilities) {
  NodeInfo info = NodeInfo::create(1, {kEnvelopeVersionENV0}, {}, std::move(capabilities), ProtocolTypeSet::all(),
                                   AddressTypeSet::all(), {}, {});
  return std::make_shared<const PeerInfo>(kPublic, NodeIdGroup{}, std::move(info), std::vector<uint8_t>{1},
                                          std::vector<Signature>{});
}

const Capability kAppm = Capability::from_chars("APPM");

struct AppWorld {
  SendPathTable t;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  std::shared_ptr<KnownRoutes> store = std::make_shared<KnownRoutes>();
  std::shared_ptr<BodyNetwork> network = std::make_shared<BodyNetwork>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::shared_ptr<ProcessorOperationHandlers> handlers = std::make_shared<ProcessorOperationHandlers>();
  std::shared_ptr<RPCProcessor> processor;
  Runtime rt{2};
  NodeRef peer = t.node(0x80);

  explicit AppWorld(LumerkConfigInternalRPC config = {}) {
    registry->register_component<RoutingTable>(t.rt);
    registry->register_component<RpcRouteStore>(store);
    // What the decode of received operations reads peer infos and this
    // node's key with.
    auto peer_infos = std::make_shared<RoutingTableDouble>();
    peer_infos->own_keys = t.rt->public_keys();
    registry->register_component<PeerInfoRoutingTable>(peer_infos);
    t.give_peer_info(peer, kPublic);
    RPCProcessorDeps deps{registry,
                          std::make_shared<RoutingTableRPCAdapter>(t.rt),
                          std::make_shared<QuietNetworkHooks>(),
                          handlers,
                          nullptr,
                          nullptr,
                          nullptr,
                          network,
                          std::make_shared<NoSendRecords>()};
    deps.update_callback = std::make_shared<const UpdateCallbackFn>([updates = updates](LumerkUpdate u) {
      std::lock_guard lock(updates->mutex);
      updates->received.push_back(std::move(u));
    });
    processor = std::make_shared<RPCProcessor>(std::move(deps), config, 1);
    handlers->attach(processor);
  }
  ~AppWorld() {
    processor.reset();
    registry->release_all();
  }

  void start() {
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(processor->startup());
      co_return;
    }());
  }
  void stop() { rt.block_on(processor->shutdown()); }
  Destination to_peer() const { return Destination::direct(FilteredNodeRef(peer)); }

  // The operation a sent body carries.
  RPCOperation operation_of(const std::vector<uint8_t>& body) const {
    const SignedOperation signed_op = decode_signed_operation_bytes(body).value();
    return decode_operation_bytes(OperationDecodeContext{registry, kPublic}, signed_op.operation_data()).value();
  }

  RPCMessageHeaderDetailDirect direct_from(const NodeRef& from) const {
    auto envelope = EnvelopeENV0::create(*crypto, kCryptoKindLMK0, 1000,
                                         (*crypto->get(kCryptoKindLMK0))->random_nonce(), from.best_node_id(),
                                         from.best_node_id());
    return RPCMessageHeaderDetailDirect{envelope.value(),
                                        FilteredNetworkNodeRef{std::make_shared<NodeRef>(from), kPublic, std::nullopt,
                                                               std::nullopt, Sequencing::PreferOrdered},
                                        SendPathTable::flow(ProtocolType::UDP, "192.0.2.8:40123"), kPublic};
  }
  RPCNodeRefPtr sender_ref(const NodeRef& n) const {
    return RoutingTableRPCAdapter(t.rt).lookup_node_ref(n.best_node_id()).value().value();
  }
};

std::string outcome_text(const RPCNetworkResult<>& r) { return r ? r->to_string() : r.error().to_string(); }

RPCOperation app_message_op(uint64_t op_id, std::vector<uint8_t> bytes) {
  return RPCOperation(
      op_id, {},
      RPCOperationKind::statement(RPCStatement(RPCStatementDetail{set_app_message(std::move(bytes)).value()})));
}
RPCOperation app_call_op(uint64_t op_id, std::vector<uint8_t> bytes) {
  return RPCOperation(
      op_id, {},
      RPCOperationKind::question(
          RPCQuestion(RespondTo::sender(), RPCQuestionDetail{RPCOperationAppCallQ::create(std::move(bytes)).value()})));
}
RPCOperation status_op(uint64_t op_id) {
  return RPCOperation(op_id, {},
                      RPCOperationKind::question(RPCQuestion(
                          RespondTo::sender(), RPCQuestionDetail{RPCOperationStatusQ::create(std::nullopt).value()})));
}

// --- sending ---

TEST(RpcAppMessageTest, SendingKeepsTheLimitAndNeedsAStartedProcessor) {
  AppWorld w;
  const auto send = [&](std::vector<uint8_t> bytes) {
    return outcome_text(w.rt.block_on(w.processor->rpc_call_app_message(w.to_peer(), std::move(bytes))));
  };
  EXPECT_EQ(send({1}), "[RPCError: TryAgain(not started up: Not started)]");
  w.start();
  EXPECT_EQ(send(std::vector<uint8_t>(32769, 7)), "[RPCError: Internal(AppMessage message too long to set)]");
  EXPECT_TRUE(w.network->bodies().empty());

  for (const std::size_t size : {std::size_t{32768}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    EXPECT_EQ(send(bytes), "Value");
    const RPCOperation sent = w.operation_of(w.network->bodies().back());
    const RPCStatement* statement = sent.kind().as_statement();
    ASSERT_NE(statement, nullptr);
    const auto* app_message = std::get_if<RPCOperationAppMessage>(&statement->detail().value);
    ASSERT_NE(app_message, nullptr);
    EXPECT_EQ(app_message->fields().message, bytes);
  }
  EXPECT_EQ(w.network->bodies().size(), 2u);
  w.stop();
  EXPECT_EQ(send({1}), "[RPCError: TryAgain(not started up: Not started)]");
}

TEST(RpcReturnReceiptTest, SendingKeepsTheReceiptBounds) {
  AppWorld w;
  const auto send = [&](std::size_t size) {
    return outcome_text(
        w.rt.block_on(w.processor->rpc_call_return_receipt(w.to_peer(), std::vector<uint8_t>(size, 0x52))));
  };
  EXPECT_EQ(send(130), "[RPCError: TryAgain(not started up: Not started)]");
  w.start();
  EXPECT_EQ(send(129), "[RPCError: Protocol(ReturnReceipt receipt too short to set)]");
  EXPECT_EQ(send(1381), "[RPCError: Protocol(ReturnReceipt receipt too long to set)]");
  EXPECT_TRUE(w.network->bodies().empty());
  for (const std::size_t size : {std::size_t{130}, std::size_t{1380}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(send(size), "Value");
    const RPCOperation sent = w.operation_of(w.network->bodies().back());
    const auto* receipt = std::get_if<RPCOperationReturnReceipt>(&sent.kind().as_statement()->detail().value);
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->fields().receipt, std::vector<uint8_t>(size, 0x52));
  }
  w.stop();
}

// --- the handlers of app messages and app calls ---

// Both handlers take the same road up to the delivery: one table of how a
// message came and what this node has published, with the outcome of each.
TEST(RpcAppMessageTest, TheHandlersDeliverOnlyWhatCameOverOurRoutes) {
  AppWorld w;
  const PublicKey ours = key_of(0x71);
  const PublicKey released = key_of(0x72);
  const RouteId our_route = route_id_of(0x71);
  w.store->known.insert_or_assign(ours, our_route);
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};
  const NodeRef hop = w.t.node(0x81);  // the last hop of a routed message
  w.t.give_peer_info(hop, kPublic);
  const NodeRef stranger = w.t.node(0x82);  // in the table, without a peer info

  enum class Came { PrivateRoute, SafetyRoute, DirectKnown, DirectStranger };
  struct Row {
    const char* name;
    Came came;
    PublicKey route_key;
    std::optional<std::vector<Capability>> published;  // none: nothing published
    std::vector<uint8_t> bytes;
    const char* message_outcome;
    const char* call_outcome;
    bool delivered;
    std::optional<RouteId> route_id;
  };
  const std::string released_text = "InvalidMessage(private route does not exist for key: " + released.to_string() +
                                    ")";
  const std::vector<Row> rows = {
      {"over our route",
       Came::PrivateRoute,
       ours,
       std::vector{kAppm},
       {1, 2, 3},
       "Value",
       "ServiceUnavailable(app call is not available)",
       true,
       our_route},
      {"an empty message",
       Came::PrivateRoute,
       ours,
       std::vector{Capability::from_chars("ROUT"), kAppm},
       {},
       "Value",
       "ServiceUnavailable(app call is not available)",
       true,
       our_route},
      {"over a route we released",
       Came::PrivateRoute,
       released,
       std::vector{kAppm},
       {4},
       released_text.c_str(),
       released_text.c_str(),
       false,
       std::nullopt},
      {"over the sender's safety route only",
       Came::SafetyRoute,
       ours,
       std::vector{kAppm},
       {5},
       "Value",
       "ServiceUnavailable(app call is not available)",
       true,
       std::nullopt},
      {"from a sender with a full peer info",
       Came::DirectKnown,
       ours,
       std::vector{kAppm},
       {6},
       "InvalidMessage(Direct BareNodeId senders are not allowed for AppMessage)",
       "InvalidMessage(Direct BareNodeId senders are not allowed for AppCall)",
       false,
       std::nullopt},
      {"from a sender the table cannot name",
       Came::DirectStranger,
       ours,
       std::vector{kAppm},
       {7},
       "InvalidMessage(Direct BareNodeId senders are not allowed for AppMessage)",
       "InvalidMessage(Direct BareNodeId senders are not allowed for AppCall)",
       false,
       std::nullopt},
      {"nothing published",
       Came::PrivateRoute,
       ours,
       std::nullopt,
       {8},
       "ServiceUnavailable(app message is not available)",
       "ServiceUnavailable(app call is not available)",
       false,
       std::nullopt},
      {"published without APPM",
       Came::PrivateRoute,
       ours,
       std::vector{Capability::from_chars("ROUT")},
       {9},
       "ServiceUnavailable(app message is not available)",
       "ServiceUnavailable(app call is not available)",
       false,
       std::nullopt},
  };
  const auto detail_for = [&](const Row& row) -> RPCMessageHeaderDetail {
    switch (row.came) {
      case Came::PrivateRoute:
        return {RPCMessageHeaderDetailPrivateRouted{w.direct_from(hop), key_of(0x70), row.route_key, spec, 4}};
      case Came::SafetyRoute:
        return {RPCMessageHeaderDetailSafetyRouted{w.direct_from(hop), key_of(0x70), Sequencing::PreferOrdered, 3}};
      case Came::DirectKnown: return {w.direct_from(w.peer)};
      case Came::DirectStranger: break;
    }
    return {w.direct_from(stranger)};
  };
  const auto message_for = [&](const Row& row, RPCOperation op) {
    RPCNodeRefPtr sender = row.came == Came::DirectKnown ? w.sender_ref(w.peer) : nullptr;
    return RPCMessage{MessageHeader{1, 10, detail_for(row)}, std::move(op), std::nullopt, std::move(sender)};
  };

  log::ScopedCapture capture;
  uint64_t op_id = 0x9000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    w.t.own->public_internet = row.published ? own_offering(*row.published) : nullptr;

    // Through the processor's own handlers, as the dispatch reaches them.
    EXPECT_EQ(outcome_text(w.handlers->process_app_message(message_for(row, app_message_op(++op_id, row.bytes)))),
              row.message_outcome);
    std::vector<LumerkUpdate> updates = w.updates->taken();
    if (row.delivered) {
      ASSERT_EQ(updates.size(), 1u);
      ASSERT_EQ(updates[0].kind(), LumerkUpdate::Kind::AppMessage);
      const auto& received = std::get<ReceivedAppMessage>(updates[0].payload);
      EXPECT_EQ(received.message, row.bytes);
      EXPECT_EQ(received.private_route_id, row.route_id);
      EXPECT_EQ(received.sender_node_id, std::nullopt);
    } else {
      EXPECT_TRUE(updates.empty());
    }

    capture->clear();
    const uint64_t call_id = ++op_id;
    EXPECT_EQ(
        outcome_text(w.rt.block_on(w.handlers->process_app_call_q(message_for(row, app_call_op(call_id, row.bytes))))),
        row.call_outcome);
    // Even an accepted call goes nowhere: no update, no waiter, no answer.
    EXPECT_TRUE(w.updates->taken().empty());
    EXPECT_EQ(w.processor->waiting_app_call_table().size(), 0u);
    std::size_t dropped = 0;
    for (const log::Record& r : capture->matching(log::Level::Debug, "rpc"))
      dropped += r.message == "App call dropped for id " + std::to_string(call_id);
    EXPECT_EQ(dropped, row.delivered ? 1u : 0u);
  }
  EXPECT_TRUE(w.network->bodies().empty());

  // Dispatch invariants: only the right kinds reach each handler.
  w.t.own->public_internet = own_offering({kAppm});
  const Row& over_route = rows[0];
  EXPECT_EQ(outcome_text(w.processor->process_app_message(message_for(over_route, app_call_op(1, {})))),
            "[RPCError: Internal(not a statement)]");
  EXPECT_EQ(outcome_text(w.processor->process_app_message(message_for(
                over_route, RPCOperation(2, {},
                                         RPCOperationKind::statement(RPCStatement(RPCStatementDetail{
                                             set_return_receipt(std::vector<uint8_t>(130, 1)).value()})))))),
            "[RPCError: Internal(not an app message)]");
  EXPECT_EQ(outcome_text(w.processor->process_app_call_q(message_for(over_route, app_message_op(3, {})))),
            "[RPCError: Internal(not a question)]");
  EXPECT_EQ(outcome_text(w.processor->process_app_call_q(message_for(over_route, status_op(4)))),
            "[RPCError: Internal(not an appcall question)]");
  EXPECT_EQ(
      outcome_text(w.rt.block_on(w.processor->process_return_receipt(message_for(over_route, app_message_op(5, {}))))),
      "[RPCError: Internal(not a return receipt)]");
  EXPECT_EQ(outcome_text(w.rt.block_on(w.processor->process_return_receipt(message_for(over_route, status_op(6))))),
            "[RPCError: Internal(not a statement)]");
  EXPECT_TRUE(w.updates->taken().empty());
}

// A burst of accepted app calls through the workers holds none of them:
// status questions queued behind it are answered at once.
TEST(RpcAppCallTest, ABurstOfAppCallsHoldsNoWorker) {
  LumerkConfigInternalRPC one_worker;
  one_worker.concurrency = 1;
  AppWorld w(one_worker);
  const PublicKey ours = key_of(0x71);
  w.store->known.insert_or_assign(ours, route_id_of(0x71));
  w.t.own->public_internet = own_offering({kAppm});
  const auto body = [&](const RPCOperation& op) {
    return encode_signed_operation_bytes(w.rt.block_on(SignedOperation::sign(op, std::nullopt, *w.crypto)).value())
        .value();
  };
  const std::vector<uint8_t> status_body = body(status_op(0x5000));
  std::vector<std::vector<uint8_t>> call_bodies;
  for (uint64_t i = 0; i < 1000; ++i) call_bodies.push_back(body(app_call_op(0x1000 + i, {static_cast<uint8_t>(i)})));
  const NodeRef hop = w.t.node(0x81);
  const RPCMessageHeaderDetailDirect last_hop = w.direct_from(hop);
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};

  log::ScopedCapture capture;
  w.start();
  for (const auto& call : call_bodies)
    ASSERT_TRUE(
        w.processor->enqueue_private_routed_message(last_hop, key_of(0x70), ours, spec, 4, make_shared_bytes(call)));
  constexpr int kStatusQuestions = 10;
  const RPCMessageHeaderDetailDirect from_peer = w.direct_from(w.peer);
  for (int i = 0; i < kStatusQuestions; ++i)
    ASSERT_TRUE(w.processor->enqueue_direct_message(
        DirectMessage{from_peer.envelope, from_peer.sender_noderef, from_peer.flow, kPublic, status_body}));

  // An app call that waited would hold the one worker for the whole reply
  // time-out, on a clock that does not move here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(w.processor->timeout_us());
  for (int i = 0; i < kStatusQuestions; ++i) {
    SCOPED_TRACE(i);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<std::vector<uint8_t>> answered = w.network->sent.pop(std::max(left, std::chrono::milliseconds(0)));
    // The status answers are all that is sent.
    ASSERT_TRUE(answered.has_value());
  }
  w.stop();
  std::size_t dropped = 0;
  for (const log::Record& r : capture->matching(log::Level::Debug, "rpc"))
    dropped += r.message.starts_with("App call dropped for id ");
  EXPECT_EQ(dropped, 1000u);
  EXPECT_EQ(w.network->bodies().size(), static_cast<std::size_t>(kStatusQuestions));
  EXPECT_TRUE(w.updates->taken().empty());
  EXPECT_EQ(w.processor->waiting_app_call_table().size(), 0u);
}

}  // namespace
}  // namespace lumerk::rpc_app_operations_test
