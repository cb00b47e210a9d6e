// The three sends and their common tail over a real routing table, real
// coders and crypto, with doubles of the network manager (scripted
// hand-off outcomes) and of the send records (every record counted).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_coders/tests/node_info_vector.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/render.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/send_tail.h"
#include "lumerk_core/rpc_processor/sent_traffic_table.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::rpc_send_test {
namespace {

using namespace lumerk::testing;

constexpr auto kPublic = RoutingDomain::PublicInternet;

class SendNetworkDouble final : public RPCSendNetwork {
 public:
  using Script = std::function<Result<SendDataResult, ErrorReport>(const std::vector<uint8_t>& body)>;

  Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef node,
                                                               std::optional<DialInfo> dial_info,
                                                               std::vector<uint8_t> body) override {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(body);
      dial_infos.push_back(dial_info);
      targets.push_back(node);
    }
    co_return script(body);
  }
  std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id) override {
    std::lock_guard lock(mutex);
    connection_asks.push_back(id);
    return std::nullopt;
  }

  std::mutex mutex;
  Script script;
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<std::optional<DialInfo>> dial_infos;
  std::vector<FilteredNetworkNodeRef> targets;
  std::vector<NetworkConnectionId> connection_asks;
};

struct Record {
  std::string what;  // "unreachable", "failure" or "success"
  std::optional<RPCKind> kind;
  Timestamp send_ts = 0;
  ByteCount bytes = 0;
  std::optional<TransportKey> transport;
  bool stats_node = false;
  bool safety_route = false;
};

class SendRecordsDouble final : public RPCSendRecords {
 public:
  void node_unreachable(NodeRef) override { add(Record{"unreachable"}); }
  void send_failure(RPCKind kind, Timestamp send_ts, FilteredNodeRef, std::optional<TransportKey> transport,
                    std::optional<AllocatedRouteRef> safety_route, std::optional<RemoteRouteRef>) override {
    add(Record{"failure", kind, send_ts, 0, transport, false, safety_route.has_value()});
  }
  void send_success(RPCKind kind, Timestamp send_ts, ByteCount bytes, FilteredNodeRef,
                    std::optional<NodeRef> stats_node, std::optional<AllocatedRouteRef> safety_route,
                    std::optional<RemoteRouteRef>, TransportKey transport) override {
    add(Record{"success", kind, send_ts, bytes, transport, stats_node.has_value(), safety_route.has_value()});
  }
  std::vector<Record> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  void add(Record r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }
  std::mutex mutex_;
  std::vector<Record> records_;
};

// Compiles every safety route to the first hop it is given, optionally
// holding the compilation until released (a slow render).
class CompilingRouteStore final : public RouteStoreDouble {
 public:
  Awaitable<APIResult<SharedCompiledRoute>> compile_safety_route(SafetySelection, SharedPrivateRoute route,
                                                                 std::optional<PublicKey>) override {
    if (hold_ms) {
      auto holding = sleep(hold_ms);  // on the manual clock
      co_await std::move(holding);
    }
    co_return std::make_shared<const CompiledRoute>(
        CompiledRoute{std::make_shared<const SafetyRoute>(SafetyRoute{safety_public, SafetyRouteHops{route}}),
                      safety_secret, *first_hop});
  }
  // A reply route for a question sent through a safety route, when asked
  // to give one.
  Awaitable<APIResult<RouteForSafetySpec>> get_route_for_safety_spec(CryptoKind kind, SafetySpec spec,
                                                                     DirectionSet directions, std::vector<NodeId> avoid,
                                                                     bool lengthen_forbidden) override {
    if (!reply_routes) {
      auto none =
          RouteStoreDouble::get_route_for_safety_spec(kind, spec, directions, std::move(avoid), lengthen_forbidden);
      co_return co_await std::move(none);
    }
    co_return RouteForSafetySpec{PublicKeyGroup::typed_group_from_value(key_of(0x61)), route_id_of(0x61)};
  }
  Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey key,
                                                                  std::optional<bool> optimize) override {
    if (!reply_routes) {
      auto none = RouteStoreDouble::assemble_private_route(std::move(key), optimize);
      co_return co_await std::move(none);
    }
    co_return private_route_of(key.value().bytes()[0], PrivateRouteHops{PrivateRouteHops::Empty{}});
  }
  bool reply_routes = false;
  PublicKey safety_public = key_of(0);
  SecretKey safety_secret{kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0))};
  std::optional<FilteredNodeRef> first_hop;
  uint32_t hold_ms = 0;
};

SendDataResult sent_on(ProtocolType p, const char* remote,
                       std::optional<NetworkConnectionId> connection = std::nullopt) {
  return SendDataResult{NetworkResult<UniqueFlow>::ok(UniqueFlow{SendPathTable::flow(p, remote), connection}),
                        NodeContactMethodResult::resolved(ContactMethod::Existing{})};
}

RPCQuestion status_question(RespondTo respond_to = RespondTo::sender()) {
  return RPCQuestion(std::move(respond_to), RPCQuestionDetail{RPCOperationStatusQ::create(std::nullopt).value()});
}
RPCStatement app_message() { return RPCStatement(RPCStatementDetail{set_app_message({1, 2, 3}).value()}); }
RPCAnswer status_answer() {
  return RPCAnswer(RPCAnswerDetail{RPCOperationStatusA::create(std::nullopt, std::nullopt).value()});
}

struct SendWorld {
  SendPathTable t;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  std::shared_ptr<CompilingRouteStore> store = std::make_shared<CompilingRouteStore>();
  std::shared_ptr<SendNetworkDouble> network = std::make_shared<SendNetworkDouble>();
  std::shared_ptr<SendRecordsDouble> records = std::make_shared<SendRecordsDouble>();
  EventBus bus;
  std::unique_ptr<RPCProcessor> processor;
  Runtime rt{2};
  NodeRef peer = t.node(0x80);    // in the public internet
  NodeRef lonely = t.node(0x40);  // in no routing domain

  SendWorld() {
    registry->register_component<RoutingTable>(t.rt);
    registry->register_component<RpcRouteStore>(store);
    t.give_peer_info(peer, kPublic);
    store->first_hop = FilteredNodeRef(lonely, {}, Sequencing::PreferOrdered);
    processor = std::make_unique<RPCProcessor>(
        RPCProcessorDeps{registry, std::make_shared<RoutingTableRPCAdapter>(t.rt),
                         std::make_shared<QuietNetworkHooks>(), std::make_shared<RPCOperationHandlers>(), nullptr,
                         nullptr, nullptr, network, records, bus},
        LumerkConfigInternalRPC{}, 1);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(bus.startup().has_value());
      co_return;
    }());
    network->script = [](const std::vector<uint8_t>&) -> Result<SendDataResult, ErrorReport> {
      return sent_on(ProtocolType::UDP, "192.0.2.8:5150");
    };
  }
  ~SendWorld() {
    processor.reset();
    rt.block_on(bus.shutdown());
    registry->release_all();
  }

  Destination to_peer() const { return Destination::direct(FilteredNodeRef(peer)); }
  Destination to_lonely() const { return Destination::direct(FilteredNodeRef(lonely)); }
  // A private route whose first hop is the lonely node, sent through a
  // safety route of ours.
  Destination safely_to_route() const {
    auto route =
        private_route_of(0x33, PrivateRouteHops{RouteHop{RouteNode::node_id(lonely.best_node_id()), RouteHopData{}}});
    return Destination::private_route(std::move(route), SafetySelection::safe(SafetySpec{std::nullopt, 2}));
  }

  RPCNetworkResult<std::unique_ptr<WaitableReply>> question(Destination d, RPCQuestion q = status_question()) {
    return rt.block_on(processor->question(std::move(d), std::move(q), nullptr, std::nullopt));
  }
  RPCNetworkResult<> statement(Destination d) {
    return rt.block_on(processor->statement(std::move(d), app_message(), std::nullopt));
  }
  RPCNetworkResult<> answer(RPCMessage request) {
    return rt.block_on(processor->answer(std::move(request), status_answer()));
  }
  // A question received from `from` directly, or over a route.
  RPCMessage received(RPCOperation op, RPCMessageHeaderDetail detail) const {
    return RPCMessage{MessageHeader{1, 10, std::move(detail)}, std::move(op), std::nullopt, nullptr};
  }
  RPCMessageHeaderDetailDirect direct_from(const NodeRef& from,
                                           Sequencing sequencing = Sequencing::PreferOrdered) const {
    auto envelope = EnvelopeENV0::create(*crypto, kCryptoKindLMK0, 1000,
                                         (*crypto->get(kCryptoKindLMK0))->random_nonce(), from.best_node_id(),
                                         from.best_node_id());
    return RPCMessageHeaderDetailDirect{
        envelope.value(),
        FilteredNetworkNodeRef{std::make_shared<NodeRef>(from), kPublic, std::nullopt, std::nullopt, sequencing},
        Flow{}, kPublic};
  }
  // The operation of a sent body.
  RPCOperation operation_of(const std::vector<uint8_t>& body) const {
    const SignedOperation signed_op = decode_signed_operation_bytes(body).value();
    return decode_operation_bytes(OperationDecodeContext{registry, kPublic}, signed_op.operation_data()).value();
  }
  uint64_t op_id_of(const std::vector<uint8_t>& body) const { return operation_of(body).op_id(); }
  // What a body carries: its own operation, or the one a Route statement
  // seals for the private route of `route_key` (the store double's safety
  // secret opens it from this side).
  // None: the sealed operation names a peer info the decode cannot read.
  std::optional<RPCOperation> carried_operation(const std::vector<uint8_t>& body,
                                                const std::optional<PublicKey>& route_key) const {
    RPCOperation outer = operation_of(body);
    const RPCStatement* statement = outer.kind().as_statement();
    const auto* route = statement ? std::get_if<RPCOperationRoute>(&statement->detail().value) : nullptr;
    if (!route || !route_key) return outer;
    const RoutedOperation& routed = route->fields().operation;
    CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
    APIResult<SharedSecret> secret = cs->cached_dh(*route_key, store->safety_secret);
    EXPECT_TRUE(secret) << secret.error().to_string();
    APIResult<std::vector<uint8_t>> plain = cs->decrypt_aead(routed.data(), routed.nonce(), *secret, std::nullopt);
    EXPECT_TRUE(plain) << plain.error().to_string();
    const SignedOperation signed_op = decode_signed_operation_bytes(*plain).value();
    // A table that takes any signature lets the decode read a peer info
    // the inner operation names.
    auto readers = std::make_shared<ComponentDirectory>();
    Crypto::create_registered(readers);
    readers->register_component<PeerInfoRoutingTable>(std::make_shared<RoutingTableDouble>());
    auto inner = decode_operation_bytes(OperationDecodeContext{readers, kPublic}, signed_op.operation_data());
    readers->release_all();
    if (!inner) return std::nullopt;
    return *std::move(inner);
  }
};

std::string outcome_text(const RPCNetworkResult<>& r) { return r ? r->to_string() : r.error().to_string(); }
template <class T>
std::string outcome_text(const RPCNetworkResult<T>& r) {
  if (!r) return r.error().to_string();
  return r->is_value() ? "Value" : r->template failure_as<void>().to_string();
}

// Every outcome of the hand-off, for each send kind: what the caller gets
// and the one record it leaves.
TEST(RpcSendTest, HandOffOutcomesMakeOneRecordEach) {
  const DialInfo direct_udp4 = DialInfo::udp(SocketAddress::parse("192.0.2.1:5150").value());
  struct Case {
    const char* name;
    std::function<Result<SendDataResult, ErrorReport>()> outcome;
    std::string expected;  // the caller's outcome, as text; "Value" for a delivery
    std::string record;
    std::optional<TransportKey> transport;
  };
  const TransportKey udp4{ProtocolType::UDP, AddressType::IPV4};
  const TransportKey tcp6{ProtocolType::TCP, AddressType::IPV6};
  const std::vector<Case> cases = {
      {"a stop during the build", [] { return Result<SendDataResult, ErrorReport>(err(ErrorReport("timed out"))); },
       "[RPCError: Network(timed out)]", "failure", std::nullopt},
      {"the build's own error",
       [] {
         return Result<SendDataResult, ErrorReport>(err(ErrorReport::wrap(
             "envelope failed to encode", ErrorReport("envelope size before compression is too large"))));
       },
       "[RPCError: Network(envelope failed to encode: envelope size before compression is too large)]", "failure",
       std::nullopt},
      {"not started",
       [] {
         return Result<SendDataResult, ErrorReport>(
             SendDataResult{NetworkResult<UniqueFlow>::no_connection(io_error(IoErrorKind::Other)),
                            NodeContactMethodResult::no_contact_method()});
       },
       "NoConnection(other error)", "failure", std::nullopt},
      {"timeout over an existing flow",
       [] {
         return Result<SendDataResult, ErrorReport>(SendDataResult{
             NetworkResult<UniqueFlow>::timeout(), NodeContactMethodResult::resolved(ContactMethod::Existing{})});
       },
       "Timeout", "failure", std::nullopt},
      {"timeout of a direct dial",
       [direct_udp4] {
         return Result<SendDataResult, ErrorReport>(
             SendDataResult{NetworkResult<UniqueFlow>::timeout(),
                            NodeContactMethodResult::resolved(ContactMethod::Direct{direct_udp4})});
       },
       "Timeout", "failure", udp4},
      {"delivered",
       [] { return Result<SendDataResult, ErrorReport>(sent_on(ProtocolType::TCP, "[2001:db8::5]:5150", 7)); }, "Value",
       "success", tcp6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendWorld w;
    w.network->script = [&](const std::vector<uint8_t>&) { return c.outcome(); };
    for (RPCKind kind : {RPCKind::Question, RPCKind::Statement, RPCKind::Answer}) {
      SCOPED_TRACE(std::string(to_string(kind)));
      std::string got;
      std::unique_ptr<WaitableReply> reply;
      const Timestamp before = raw_timestamp();
      w.t.clock->advance_us(10);
      if (kind == RPCKind::Question) {
        auto r = w.question(w.to_peer());
        got = outcome_text(r);
        if (r && r->is_value()) reply = std::move(*r).value();
        EXPECT_EQ(w.processor->waiting_rpc_table().size(), reply ? 1u : 0u) << "a failed question leaves no waiter";
      } else if (kind == RPCKind::Statement) {
        got = outcome_text(w.statement(w.to_peer()));
      } else {
        got = outcome_text(
            w.answer(w.received(RPCOperation::new_question(status_question(), {}), {w.direct_from(w.peer)})));
      }
      EXPECT_EQ(got, c.expected);
      const std::vector<Record> records = w.records->taken();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].what, c.record);
      EXPECT_EQ(records[0].kind, kind);
      EXPECT_EQ(records[0].transport, c.transport);
      EXPECT_GT(records[0].send_ts, before);
      if (c.record == "success") {
        EXPECT_EQ(records[0].bytes, w.network->bodies.back().size()) << "the rendered message's length";
        EXPECT_TRUE(records[0].stats_node);
      }
      if (reply) {
        EXPECT_EQ(reply->context.send_ts, records[0].send_ts);
        EXPECT_EQ(reply->context.destination, std::optional(w.to_peer()));
        EXPECT_EQ(reply->context.timeout_us, w.processor->timeout_us());
        EXPECT_EQ(reply->context.send_data_result.network_result, c.outcome()->network_result);
        reply.reset();
        EXPECT_EQ(w.processor->waiting_rpc_table().size(), 0u);
      }
    }
  }
}

// The send time is read when the hand-off returns, not when it starts.
TEST(RpcSendTest, TheSendTimeIsReadAfterTheHandOff) {
  SendWorld w;
  Timestamp during = 0;
  w.network->script = [&](const std::vector<uint8_t>&) -> Result<SendDataResult, ErrorReport> {
    w.t.clock->advance_us(5'000);
    during = raw_timestamp();
    return sent_on(ProtocolType::UDP, "192.0.2.8:5150");
  };
  auto r = w.question(w.to_peer());
  ASSERT_TRUE(r && r->is_value());
  EXPECT_GE(r->value()->context.send_ts, during);
}

TEST(RpcSendTest, NoRoutingDomainSendsNothing) {
  SendWorld w;
  const auto no_domain = [](const std::string& text) { EXPECT_EQ(text, "NoConnection(other error)"); };
  auto q = w.question(w.to_lonely());
  ASSERT_TRUE(q && q->is_no_connection());
  EXPECT_EQ(q->io_error()->message(), "no routing domain");
  no_domain(outcome_text(q));
  EXPECT_EQ(w.processor->waiting_rpc_table().size(), 0u);
  auto s = w.statement(w.to_lonely());
  ASSERT_TRUE(s && s->is_no_connection());
  EXPECT_EQ(s->io_error()->message(), "no routing domain");
  auto a = w.answer(w.received(RPCOperation::new_question(status_question(), {}), {w.direct_from(w.lonely)}));
  ASSERT_TRUE(a && a->is_no_connection());
  EXPECT_EQ(a->io_error()->message(), "no routing domain");
  EXPECT_TRUE(w.network->bodies.empty());
  const std::vector<Record> records = w.records->taken();
  ASSERT_EQ(records.size(), 3u);
  for (const Record& r : records) EXPECT_EQ(r.what, "unreachable");

  // Through a safety route the check does not apply, whatever the hop's
  // domains: the message goes to the lonely first hop.
  auto safe_q = w.question(w.safely_to_route());
  ASSERT_TRUE(safe_q && safe_q->is_value()) << outcome_text(safe_q);
  EXPECT_EQ(safe_q->value()->context.timeout_us, w.processor->timeout_us());
  auto safe_s = w.statement(w.safely_to_route());
  ASSERT_TRUE(safe_s && safe_s->is_value()) << outcome_text(safe_s);
  EXPECT_EQ(w.network->bodies.size(), 2u);
  const std::vector<Record> sent = w.records->taken();
  ASSERT_EQ(sent.size(), 2u);
  for (const Record& r : sent) {
    EXPECT_EQ(r.what, "success");
    EXPECT_FALSE(r.stats_node);
  }
}

// What the network took is counted by kind, with its bytes, and marked when
// it went through a safety route; what it refused is not counted.
TEST(RpcSendTest, SentTrafficIsCountedByKind) {
  SendWorld w;
  const SentTrafficByKind before = sent_traffic_by_kind();
  const auto grew = [&](std::string_view kind) {
    const SentTrafficByKind now = sent_traffic_by_kind();
    const auto was = before.find(kind);
    const SentTraffic old = was == before.end() ? SentTraffic{} : was->second;
    const auto is = now.find(kind);
    const SentTraffic got = is == now.end() ? SentTraffic{} : is->second;
    return SentTraffic{got.messages - old.messages, got.bytes - old.bytes};
  };
  ASSERT_TRUE(w.question(w.to_peer()));
  const uint64_t question_bytes = w.network->bodies.back().size();
  ASSERT_TRUE(w.answer(w.received(RPCOperation::new_question(status_question(), {}), {w.direct_from(w.peer)})));
  const uint64_t answer_bytes = w.network->bodies.back().size();
  ASSERT_TRUE(w.statement(w.to_peer()));
  const uint64_t statement_bytes = w.network->bodies.back().size();
  ASSERT_TRUE(w.statement(w.safely_to_route()));
  const uint64_t routed_bytes = w.network->bodies.back().size();
  EXPECT_EQ(grew("StatusQ"), (SentTraffic{1, question_bytes}));
  EXPECT_EQ(grew("StatusA"), (SentTraffic{1, answer_bytes}));
  EXPECT_EQ(grew("AppMessage"), (SentTraffic{1, statement_bytes}));
  EXPECT_EQ(grew("AppMessage routed"), (SentTraffic{1, routed_bytes}));

  // Refused by the network, and with no routing domain: nothing counted.
  w.network->script = [](const std::vector<uint8_t>&) {
    return Result<SendDataResult, ErrorReport>(err(ErrorReport("timed out")));
  };
  (void)w.question(w.to_peer());
  (void)w.statement(w.to_lonely());
  EXPECT_EQ(grew("StatusQ").messages, 1u);
  EXPECT_EQ(grew("AppMessage").messages, 1u);
}

TEST(RpcSendTest, ReplyTimeOuts) {
  constexpr uint64_t kRpc = 5'000'000;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto safe = [](uint64_t hops) { return SafetySelection::safe(SafetySpec{std::nullopt, hops}); };
  struct Case {
    const char* name;
    uint64_t rpc_timeout;
    SafetySelection selection;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"unsafe", kRpc, SafetySelection::unsafe(), kRpc},
      {"1 hop", kRpc, safe(1), kRpc},
      {"2 hops", kRpc, safe(2), kRpc},
      {"3 hops", kRpc, safe(3), kRpc + 1'000'000},
      {"4 hops", kRpc, safe(4), kRpc + 2'000'000},
      {"5 hops", kRpc, safe(5), kRpc + 3'000'000},
      {"the sum saturates", kMax - 10, safe(3), kMax},
      {"the product saturates", kRpc, safe(kMax / 2), kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_timeout_for(c.rpc_timeout, c.selection), c.expected) << c.name;

  SendWorld w;
  const DialInfo di = DialInfo::udp(SocketAddress::parse("192.0.2.1:5150").value());
  EXPECT_EQ(w.processor->reply_timeout_for_destination(Destination::dial_info(di, w.peer)), w.processor->timeout_us());
  // A long private route without a safety route: the RPC time-out exactly.
  auto long_route =
      private_route_of(0x34, PrivateRouteHops{RouteHop{RouteNode::node_id(w.peer.best_node_id()), RouteHopData{}}});
  EXPECT_EQ(
      w.processor->reply_timeout_for_destination(Destination::private_route(long_route, SafetySelection::unsafe())),
      w.processor->timeout_us());
  EXPECT_EQ(w.processor->reply_timeout_for_destination(Destination::direct(FilteredNodeRef(w.peer), safe(4))),
            w.processor->timeout_us() + 2'000'000);
}

// An answer that arrives before the hand-off returns finds its waiter; a
// stream flow asks for a connection hold, a datagram one does not; each
// question draws its own op id.
TEST(RpcSendTest, TheWaiterIsThereBeforeTheHandOff) {
  SendWorld w;
  std::vector<uint64_t> op_ids;
  bool tcp = true;
  w.network->script = [&](const std::vector<uint8_t>& body) -> Result<SendDataResult, ErrorReport> {
    const uint64_t op_id = w.op_id_of(body);
    op_ids.push_back(op_id);
    RPCMessage answer{MessageHeader{1, 0, {w.direct_from(w.peer)}},
                      RPCOperation(op_id, {}, RPCOperationKind::answer(status_answer())), std::nullopt, nullptr};
    EXPECT_TRUE(w.processor->waiting_rpc_table().complete_op_waiter(op_id, std::move(answer)));
    return tcp ? sent_on(ProtocolType::TCP, "192.0.2.8:5150", 42) : sent_on(ProtocolType::UDP, "192.0.2.8:5150");
  };
  auto first = w.question(w.to_peer());
  ASSERT_TRUE(first && first->is_value()) << outcome_text(first);
  EXPECT_EQ(w.network->connection_asks, std::vector<NetworkConnectionId>{42});
  EXPECT_FALSE(first->value()->opt_connection_ref.has_value()) << "the double holds no connection";
  auto outcome = w.rt.block_on(w.processor->wait_for_reply(std::move(*std::move(*first).value()), "StatusQ"));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->as_value());
  EXPECT_EQ(outcome->as_value()->result.operation.op_id(), op_ids[0]);

  tcp = false;
  auto second = w.question(w.to_peer());
  ASSERT_TRUE(second && second->is_value());
  EXPECT_EQ(w.network->connection_asks.size(), 1u) << "no hold for a datagram flow";
  ASSERT_EQ(op_ids.size(), 2u);
  EXPECT_NE(op_ids[0], op_ids[1]);
}

TEST(RpcSendTest, AnswerDestinations) {
  SendWorld w;
  const auto to_sender = [] { return RPCOperation(0x5001, {}, RPCOperationKind::question(status_question())); };
  const SharedPrivateRoute reply_route =
      private_route_of(0x35, PrivateRouteHops{RouteHop{RouteNode::node_id(w.peer.best_node_id()), RouteHopData{}}});
  const auto to_route = [&] {
    return RPCOperation(0x5002, {}, RPCOperationKind::question(status_question(RespondTo::private_route(reply_route))));
  };
  const auto statement = [] { return RPCOperation(0x5003, {}, RPCOperationKind::statement(app_message())); };
  const SafetySpec spec{route_id_of(7), 3, Stability::LowLatency, Sequencing::EnsureOrdered};
  const RPCMessageHeaderDetail direct{w.direct_from(w.peer, Sequencing::PreferOrdered)};
  const RPCMessageHeaderDetail safety_routed{
      RPCMessageHeaderDetailSafetyRouted{w.direct_from(w.peer), key_of(0x70), Sequencing::EnsureOrdered, 3}};
  const RPCMessageHeaderDetail private_routed{
      RPCMessageHeaderDetailPrivateRouted{w.direct_from(w.peer), key_of(0x70), key_of(0x71), spec, 4}};
  NodeRefFilter only_public;
  only_public.routing_domain_set = RoutingDomainSet{kPublic};
  struct Case {
    const char* name;
    std::function<RPCOperation()> op;
    const RPCMessageHeaderDetail& detail;
    NetworkResult<Destination> expected;
  };
  const std::vector<Case> cases = {
      {"sender, direct", to_sender, direct,
       NetworkResult<Destination>::ok(
           Destination::direct(FilteredNodeRef(w.peer, only_public, Sequencing::PreferOrdered),
                               SafetySelection::unsafe(Sequencing::PreferOrdered)))},
      {"sender, safety routed", to_sender, safety_routed,
       NetworkResult<Destination>::invalid_message("can't respond directly to non-direct question")},
      {"sender, private routed", to_sender, private_routed,
       NetworkResult<Destination>::invalid_message("can't respond directly to non-direct question")},
      {"route, direct", to_route, direct,
       NetworkResult<Destination>::invalid_message("not responding to private route from direct question")},
      {"route, safety routed", to_route, safety_routed,
       NetworkResult<Destination>::ok(
           Destination::private_route(reply_route, SafetySelection::unsafe(Sequencing::EnsureOrdered)))},
      {"route, private routed", to_route, private_routed,
       NetworkResult<Destination>::ok(Destination::private_route(reply_route, SafetySelection::safe(spec)))},
      {"not a question", statement, direct, NetworkResult<Destination>::invalid_message("not a question")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkResult<Destination> got = w.processor->answer_destination(w.received(c.op(), c.detail));
    ASSERT_EQ(got.kind(), c.expected.kind());
    if (got.is_value()) {
      EXPECT_EQ(got.value(), c.expected.value()) << got.value().debug_text();
    } else {
      EXPECT_EQ(*got.invalid_message_text(), *c.expected.invalid_message_text());
    }
  }

  // Refused answers send and record nothing; a sent one carries the
  // question's op id.
  auto refused = w.answer(w.received(to_route(), direct));
  ASSERT_TRUE(refused && refused->is_invalid_message());
  EXPECT_TRUE(w.network->bodies.empty());
  EXPECT_TRUE(w.records->taken().empty());
  auto answered = w.answer(w.received(to_sender(), direct));
  ASSERT_TRUE(answered && answered->is_value()) << outcome_text(answered);
  ASSERT_EQ(w.network->bodies.size(), 1u);
  EXPECT_EQ(w.op_id_of(w.network->bodies[0]), 0x5001u);
}

// Keeps the processor's lines of one target and wakes whoever waits for one.
class TargetSink final : public log::Sink {
 public:
  explicit TargetSink(std::string target) : target_(std::move(target)) {}
  void write(const log::Record& r) override {
    if (r.target != target_ || !r.message.starts_with("RPCProcessor::")) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(r.message);
    arrived_.notify_all();
  }
  // The lines once there are `n` (or after 10 s).
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::string target_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

// A render slower than its 200 ms limit still completes; the watch only
// reports, under the send's own label: once when the limit passes while it
// runs, once more when it ends.
TEST(RpcSendTest, ASlowRenderOnlyAddsReports) {
  SendWorld w;
  auto sink = std::make_shared<TargetSink>("rpc");
  const std::shared_ptr<log::Sink> previous = log::set_sink(sink);
  w.store->hold_ms = 300;
  // Simulated time: each timer wait moves the clock to the earliest
  // deadline, the limit's at 200 ms before the render's end at 300 ms.
  w.t.clock->set_auto_advance(true);
  auto sent = w.statement(w.safely_to_route());
  w.t.clock->set_auto_advance(false);
  const std::vector<std::string> lines = sink->wait_for(2);
  log::set_sink(previous);
  ASSERT_TRUE(sent && sent->is_value()) << outcome_text(sent);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("RPCProcessor::statement render_signed_operation: Duration limit exceeded: "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("RPCProcessor::statement render_signed_operation: Excessive duration: "))
      << lines[1];
  EXPECT_EQ(w.records->taken().size(), 1u);
}

SharedPeerInfo peer_offering(std::vector<Capability> capabilities) {
  NodeInfo info = NodeInfo::create(1, {kEnvelopeVersionENV0}, {}, std::move(capabilities), ProtocolTypeSet::all(),
                                   AddressTypeSet::all(), {}, {});
  return std::make_shared<const PeerInfo>(kPublic, NodeIdGroup{}, std::move(info), std::vector<uint8_t>{1},
                                          std::vector<Signature>{});
}

// A peer info over a fresh key, signed with it: one a receiver can decode.
SharedPeerInfo readable_peer_info(const Crypto& crypto) {
  const KeyPair pair = (*crypto.get(kCryptoKindLMK0))->generate_keypair();
  const RoutingTableDouble naming;
  APIResult<PeerInfo> unsigned_info =
      PeerInfo::new_unsigned(naming, kPublic, node_info_vector_value(key_pair_public(pair).bytes()));
  EXPECT_TRUE(unsigned_info) << unsigned_info.error().to_string();
  const std::vector<uint8_t> message = unsigned_info->node_info_message();
  APIResult<std::vector<Signature>> signatures = crypto.generate_signatures(message, std::vector{pair});
  EXPECT_TRUE(signatures) << signatures.error().to_string();
  return std::make_shared<const PeerInfo>(kPublic, unsigned_info->node_ids(), unsigned_info->node_info(), message,
                                          *std::move(signatures));
}

// The asking side of find node: refusals before anything is sent, and the
// check of the answer the double network delivers.
TEST(RpcFindNodeTest, TheAskingSideChecksTheAnswer) {
  SendWorld w;
  w.rt.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(w.processor->startup());
    co_return;
  }());
  const Capability rout = Capability::from_chars("ROUT");
  PeerList answered;
  // Answered with another kind of answer instead, when set.
  std::optional<RPCAnswer> misanswered;
  w.network->script = [&](const std::vector<uint8_t>& body) -> Result<SendDataResult, ErrorReport> {
    const uint64_t op_id = w.op_id_of(body);
    RPCAnswer reply = misanswered ? *misanswered
                                  : RPCAnswer(RPCAnswerDetail{RPCOperationFindNodeA::create(answered).value()});
    RPCMessage answer{MessageHeader{1, 0, {w.direct_from(w.peer)}},
                      RPCOperation(op_id, {}, RPCOperationKind::answer(std::move(reply))), std::nullopt, nullptr};
    EXPECT_TRUE(w.processor->waiting_rpc_table().complete_op_waiter(op_id, std::move(answer)));
    return sent_on(ProtocolType::UDP, "192.0.2.8:5150");
  };
  const HashCoordinate target(kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, 0x11)));
  const auto call = [&](Destination d, std::vector<Capability> capabilities) {
    return w.rt.block_on(w.processor->rpc_call_find_node(std::move(d), target, std::move(capabilities)));
  };
  auto route =
      private_route_of(0x36, PrivateRouteHops{RouteHop{RouteNode::node_id(w.peer.best_node_id()), RouteHopData{}}});
  auto over_route = call(Destination::private_route(route, SafetySelection::unsafe()), {});
  ASSERT_FALSE(over_route);
  EXPECT_EQ(over_route.error().to_string(), "[RPCError: Internal(Never send find node requests over private routes)]");
  auto too_many = call(w.to_peer(), std::vector<Capability>(65, rout));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "[RPCError: Internal(capabilities length too long)]");
  EXPECT_TRUE(w.network->bodies.empty());

  auto none = call(w.to_peer(), std::vector<Capability>(64, rout));
  ASSERT_TRUE(none && none->is_value()) << outcome_text(none);
  EXPECT_TRUE(none->value().answer.empty());
  EXPECT_EQ(none->value().answer_context.reply_context.destination, std::optional(w.to_peer()));
  answered = {peer_offering({rout}), peer_offering({})};
  auto one_short = call(w.to_peer(), {rout});
  ASSERT_TRUE(one_short && one_short->is_invalid_message()) << outcome_text(one_short);
  EXPECT_EQ(*one_short->invalid_message_text(), "find_node response does not meet peer criteria");
  auto unconditional = call(w.to_peer(), {});
  ASSERT_TRUE(unconditional && unconditional->is_value()) << outcome_text(unconditional);
  EXPECT_EQ(unconditional->value().answer.size(), 2u);

  // As one call of a node search: the processor from the registry, the
  // peers accepted; a question that times out gives none, timed out.
  auto shared = std::shared_ptr<RPCProcessor>(w.processor.get(), [](RPCProcessor*) {});
  w.registry->register_component<RPCProcessor>(shared);
  const auto fanout_call = [&] {
    return w.rt.block_on(find_node_future(w.registry, w.peer, kPublic, target, SafetySelection::unsafe()));
  };
  RPCResult<FanoutCallOutput> accepted = fanout_call();
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->disposition, FanoutCallDisposition::Accepted);
  EXPECT_EQ(accepted->peers.size(), 2u);
  EXPECT_EQ(w.network->targets.back().routing_domain, std::optional(kPublic));
  // An answer that is not a FindNodeA: refused by the call, rejected with
  // no peers by the search.
  misanswered = status_answer();
  auto not_find_node = call(w.to_peer(), {});
  ASSERT_TRUE(not_find_node && not_find_node->is_invalid_message()) << outcome_text(not_find_node);
  EXPECT_EQ(*not_find_node->invalid_message_text(), "not a find_node answer");
  RPCResult<FanoutCallOutput> rejected = fanout_call();
  ASSERT_TRUE(rejected) << rejected.error().to_string();
  EXPECT_EQ(rejected->disposition, FanoutCallDisposition::Rejected);
  EXPECT_TRUE(rejected->peers.empty());
  w.network->script = [](const std::vector<uint8_t>&) -> Result<SendDataResult, ErrorReport> {
    return SendDataResult{NetworkResult<UniqueFlow>::timeout(), NodeContactMethodResult::no_contact_method()};
  };
  RPCResult<FanoutCallOutput> unsent = fanout_call();
  ASSERT_TRUE(unsent);
  EXPECT_EQ(unsent->disposition, FanoutCallDisposition::Timeout);
  EXPECT_TRUE(unsent->peers.empty());
  w.rt.block_on(w.processor->shutdown());
}

TEST(RpcFindNodeTest, TheHandlerAnswersWhatItMay) {
  SendWorld w;
  const HashCoordinate target(kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, 0x11)));
  const auto find_node_q = [&](RespondTo respond_to) {
    return RPCOperation(
        0x6001, {},
        RPCOperationKind::question(
            RPCQuestion(std::move(respond_to), RPCQuestionDetail{RPCOperationFindNodeQ::create(target, {}).value()})));
  };
  const auto handle = [&](RPCMessage m) {
    return outcome_text(w.rt.block_on(w.processor->process_find_node_q(std::move(m))));
  };
  const SharedPrivateRoute reply_route =
      private_route_of(0x33, PrivateRouteHops{RouteHop{RouteNode::node_id(w.lonely.best_node_id()), RouteHopData{}}});
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};
  EXPECT_EQ(handle(w.received(
                find_node_q(RespondTo::private_route(reply_route)),
                {RPCMessageHeaderDetailPrivateRouted{w.direct_from(w.peer), key_of(0x70), key_of(0x71), spec, 4}})),
            "InvalidMessage(not processing find node request over private route)");
  EXPECT_EQ(
      handle(w.received(RPCOperation(0x6002, {}, RPCOperationKind::statement(app_message())), {w.direct_from(w.peer)})),
      "[RPCError: Internal(not a question)]");
  EXPECT_EQ(handle(w.received(RPCOperation(0x6003, {}, RPCOperationKind::question(status_question())),
                              {w.direct_from(w.peer)})),
            "[RPCError: Internal(not a findnode question)]");
  EXPECT_TRUE(w.network->bodies.empty());

  EXPECT_EQ(handle(w.received(find_node_q(RespondTo::sender()), {w.direct_from(w.peer)})), "Value");
  ASSERT_EQ(w.network->bodies.size(), 1u);
  EXPECT_EQ(w.op_id_of(w.network->bodies[0]), 0x6001u);

  // Through the asker's safety route: answered over its reply route, for
  // the domain of the hop that delivered it. Only this node's own peer
  // info (signed, in the public internet alone) can be in an answer here.
  w.t.own->public_internet = readable_peer_info(*w.crypto);
  const auto peers_answered_over_route = [&](RoutingDomain hop_domain) -> std::optional<std::size_t> {
    RPCMessageHeaderDetailDirect hop = w.direct_from(w.peer);
    hop.routing_domain = hop_domain;
    const std::string got =
        handle(w.received(find_node_q(RespondTo::private_route(reply_route)),
                          {RPCMessageHeaderDetailSafetyRouted{hop, key_of(0x70), Sequencing::PreferOrdered, 3}}));
    EXPECT_EQ(got, "Value");
    const std::optional<RPCOperation> sent = w.carried_operation(w.network->bodies.back(), reply_route->public_key);
    if (!sent || !sent->kind().as_answer()) return std::nullopt;
    EXPECT_EQ(sent->op_id(), 0x6001u);
    const auto* find_node_a = std::get_if<RPCOperationFindNodeA>(&sent->kind().as_answer()->detail().value);
    if (!find_node_a) return std::nullopt;
    return find_node_a->fields().peers.size();
  };
  EXPECT_EQ(peers_answered_over_route(kPublic), std::optional<std::size_t>(1));
  EXPECT_EQ(peers_answered_over_route(RoutingDomain::LocalNetwork), std::optional<std::size_t>(0));
  EXPECT_EQ(w.network->bodies.size(), 3u);
  w.t.own->public_internet = nullptr;
}

// --- status ---

SendDataResult sent_via(ProtocolType p, const char* remote, ContactMethod how) {
  return SendDataResult{NetworkResult<UniqueFlow>::ok(UniqueFlow{SendPathTable::flow(p, remote), std::nullopt}),
                        NodeContactMethodResult::resolved(std::move(how))};
}
ContactMethod direct_contact(const char* at) { return ContactMethod::Direct{DialInfo::udp(sa(at))}; }

// A peer behind the double network that answers every StatusQ it is sent
// with `answer` (nothing: no answer at all), the send taking `how`.
struct StatusPeer {
  explicit StatusPeer(SendWorld& w) : w(w) {
    w.network->script = [this](const std::vector<uint8_t>& body) -> Result<SendDataResult, ErrorReport> {
      const std::optional<RPCOperation> carried = this->w.carried_operation(body, route_key);
      if (!carried) {
        sent_node_status.push_back(std::nullopt);
        return how;
      }
      const RPCOperation& asked = *carried;
      const auto& q = std::get<RPCOperationStatusQ>(asked.kind().as_question()->detail().value);
      sent_node_status.push_back(q.fields().node_status.has_value());
      if (answer) {
        RPCMessage reply{MessageHeader{1, 0, {this->w.direct_from(this->w.peer)}},
                         RPCOperation(asked.op_id(), {}, RPCOperationKind::answer(*answer)), std::nullopt, nullptr};
        EXPECT_TRUE(this->w.processor->waiting_rpc_table().complete_op_waiter(asked.op_id(), std::move(reply)));
      }
      return how;
    };
  }
  void answer_seeing(std::optional<const char*> at) {
    answer = RPCAnswer(RPCAnswerDetail{
        RPCOperationStatusA::create(NodeStatus{}, at ? std::optional(SenderInfo{sa(*at)}) : std::nullopt).value()});
  }
  RPCResult<StatusOutcome> call(Destination d) { return w.rt.block_on(w.processor->rpc_call_status(std::move(d))); }

  SendWorld& w;
  // The private route the questions go to, if they are routed.
  std::optional<PublicKey> route_key;
  std::optional<RPCAnswer> answer;
  SendDataResult how = sent_via(ProtocolType::UDP, "192.0.2.8:5150", direct_contact("192.0.2.8:5150"));
  // Whether each question carried a node status; none when it could not
  // be read (and went unanswered).
  std::vector<std::optional<bool>> sent_node_status;
};

bool has_node_status(const NodeRef& n, RoutingDomain d) {
  return n.operate([&](const BucketEntryInner& e) { return e.domain_info(d).node_status.has_value(); });
}
std::string text_of(const SendDataResult& r) { return r.debug_text(); }
std::optional<SocketAddress> address_of(const std::optional<SenderInfo>& info) {
  return info ? std::optional(info->socket_address) : std::nullopt;
}
std::optional<SocketAddress> address_of(const std::shared_ptr<const SocketAddress>& a) {
  return a ? std::optional(*a) : std::nullopt;
}

// A direct unsafe call learns where the peer saw this node; the entry keeps
// the last report per transport, and only what went out by direct contact
// is recorded (not over an existing flow, through a relay or by a signalled
// connection). Every report is posted, with the replaced address if any.
TEST(RpcStatusTest, ADirectCallLearnsWhereThePeerSawThisNode) {
  SendWorld w;
  w.rt.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(w.processor->startup());
    co_return;
  }());
  auto events = std::make_shared<BlockingQueue<SocketAddressChangeEvent>>();
  w.bus.subscribe<SocketAddressChangeEvent>(
      [events](std::shared_ptr<const SocketAddressChangeEvent> e) -> Awaitable<void> {
        events->push(*e);
        co_return;
      });
  StatusPeer peer(w);
  struct Row {
    const char* name;
    ProtocolType protocol;
    const char* peer_at;  // the flow's remote address
    // How the question went: none, by direct contact to `peer_at`.
    std::optional<ContactMethod> other;
    const char* seen;
    std::optional<const char*> previous;
  };
  const DialInfo relay_at = DialInfo::udp(sa("192.0.2.99:5150"));
  const std::vector<Row> rows = {
      {"the first report", ProtocolType::UDP, "192.0.2.8:5150", std::nullopt, "203.0.113.7:40001", std::nullopt},
      {"the same again", ProtocolType::UDP, "192.0.2.8:5150", std::nullopt, "203.0.113.7:40001", std::nullopt},
      {"moved", ProtocolType::UDP, "192.0.2.8:5150", std::nullopt, "203.0.113.9:40002", "203.0.113.7:40001"},
      {"TCP keeps its own", ProtocolType::TCP, "192.0.2.8:5150", std::nullopt, "203.0.113.5:40003", std::nullopt},
      {"IPv6 keeps its own", ProtocolType::UDP, "[2001:db8::8]:5150", std::nullopt, "[2001:db8::77]:40004",
       std::nullopt},
      {"over an existing flow", ProtocolType::UDP, "192.0.2.8:5150", ContactMethod::Existing{}, "198.51.100.1:40005",
       std::nullopt},
      {"through the peer's relay", ProtocolType::UDP, "192.0.2.99:5150", ContactMethod::InboundRelay{relay_at},
       "198.51.100.2:40006", std::nullopt},
      {"through our relay", ProtocolType::UDP, "192.0.2.99:5150", ContactMethod::OutboundRelay{relay_at},
       "198.51.100.3:40007", std::nullopt},
      {"by a signalled connection", ProtocolType::TCP, "192.0.2.8:5150", ContactMethod::SignalReverse{relay_at},
       "198.51.100.4:40008", std::nullopt},
      {"UDP over IPv4 kept its last direct report", ProtocolType::UDP, "192.0.2.8:5150", std::nullopt,
       "203.0.113.7:40001", "203.0.113.9:40002"},
      {"TCP over IPv4 kept its last direct report", ProtocolType::TCP, "192.0.2.8:5150", std::nullopt,
       "203.0.113.5:40003", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer.answer_seeing(row.seen);
    peer.how = sent_via(row.protocol, row.peer_at, row.other ? *row.other : direct_contact(row.peer_at));
    RPCResult<StatusOutcome> got = peer.call(w.to_peer());
    ASSERT_TRUE(got) << got.error().to_string();
    const StatusOutcome::Answer* answered = got->as_answer();
    ASSERT_NE(answered, nullptr) << got->to_string();
    const StatusSenderInfo& info = answered->answer.answer;
    EXPECT_EQ(address_of(info.opt_sender_info), sa(row.seen));
    const std::optional<SocketAddress> previous = row.previous ? std::optional(sa(*row.previous)) : std::nullopt;
    EXPECT_EQ(address_of(info.opt_previous_sender_info), previous);
    EXPECT_EQ(text_of(answered->send_data_result), text_of(peer.how));
    EXPECT_EQ(answered->answer.answer_context.reply_context.destination, std::optional(w.to_peer()));

    std::optional<SocketAddressChangeEvent> event = events->pop(std::chrono::seconds(10));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->routing_domain, kPublic);
    EXPECT_EQ(address_of(event->socket_address), sa(row.seen));
    EXPECT_EQ(address_of(event->old_socket_address), previous);
    ASSERT_TRUE(event->flow && event->reporting_peer);
    EXPECT_EQ(*event->flow, peer.how.network_result.value().flow);
    EXPECT_EQ(event->reporting_peer->best_node_id(), w.peer.best_node_id());
  }
  EXPECT_EQ(peer.sent_node_status, std::vector<std::optional<bool>>(rows.size(), true));
  EXPECT_TRUE(has_node_status(w.peer, kPublic));
  EXPECT_FALSE(has_node_status(w.peer, RoutingDomain::LocalNetwork));
  const std::size_t kept = w.peer.operate([](const BucketEntryInner& e) { return e.last_sender_info().size(); });
  EXPECT_EQ(kept, 3u) << "UDP and TCP over IPv4, UDP over IPv6";
  w.rt.block_on(w.processor->shutdown());
}

// What each kind of destination sends and keeps, and the outcomes that
// are no answer.
TEST(RpcStatusTest, EachDestinationSendsAndStoresWhatItMay) {
  SendWorld w;
  w.rt.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(w.processor->startup());
    co_return;
  }());
  StatusPeer peer(w);
  peer.answer_seeing("203.0.113.7:40001");

  // A dial info: its node's status is stored, no sender info reported.
  const NodeRef dialled = w.t.node(0x81);
  auto by_dial_info = peer.call(Destination::dial_info(DialInfo::udp(sa("192.0.2.81:5150")), dialled));
  ASSERT_TRUE(by_dial_info && by_dial_info->as_answer()) << (by_dial_info ? by_dial_info->to_string() : "error");
  EXPECT_FALSE(by_dial_info->as_answer()->answer.answer.opt_sender_info.has_value());
  EXPECT_TRUE(has_node_status(dialled, kPublic));
  EXPECT_TRUE(dialled.operate([](const BucketEntryInner& e) { return e.last_sender_info().empty(); }));

  // A private route without a safety route: the status goes, and the
  // answer's status is kept nowhere. The question names our stub reply
  // route with our peer info, signed so that the route's end can read it.
  w.t.own->public_internet = readable_peer_info(*w.crypto);
  const NodeRef hop = w.t.node(0x82);
  w.t.give_peer_info(hop, kPublic);
  auto route =
      private_route_of(0x33, PrivateRouteHops{RouteHop{RouteNode::node_id(hop.best_node_id()), RouteHopData{}}});
  peer.route_key = route->public_key;
  auto over_route = peer.call(Destination::private_route(route, SafetySelection::unsafe()));
  ASSERT_TRUE(over_route && over_route->as_answer())
      << (over_route ? over_route->to_string() : over_route.error().to_string());
  EXPECT_FALSE(over_route->as_answer()->answer.answer.opt_sender_info.has_value());
  for (const NodeRef& n : {hop, w.peer, w.lonely}) EXPECT_FALSE(has_node_status(n, kPublic)) << n.to_string();
  w.t.own->public_internet = nullptr;

  // Through a safety route of ours: no status goes.
  w.store->reply_routes = true;
  const Destination safely = w.safely_to_route();
  peer.route_key = safely.as_private_route()->private_route->public_key;
  auto safe = peer.call(safely);
  peer.route_key.reset();
  ASSERT_TRUE(safe && safe->as_answer()) << (safe ? safe->to_string() : safe.error().to_string());
  EXPECT_FALSE(safe->as_answer()->answer.answer.opt_sender_info.has_value());
  EXPECT_EQ(peer.sent_node_status, (std::vector<std::optional<bool>>{true, true, false}));
  w.records->taken();

  // A target in no routing domain: nothing sent, one unreachable count.
  const std::size_t sent_before = w.network->bodies.size();
  auto unrouted = peer.call(w.to_lonely());
  ASSERT_TRUE(unrouted);
  ASSERT_NE(unrouted->as_not_sent(), nullptr) << unrouted->to_string();
  const NetworkResult<void>& unsent = unrouted->as_not_sent()->network_result;
  ASSERT_TRUE(unsent.is_no_connection()) << unsent.to_string();
  EXPECT_EQ(unsent.io_error()->message(), "no routing domain for target");
  const std::vector<Record> records = w.records->taken();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].what, "unreachable");
  EXPECT_EQ(w.network->bodies.size(), sent_before);

  // A reply that is not a StatusA, and none in time: Failed with the send.
  peer.answer = RPCAnswer(RPCAnswerDetail{RPCOperationFindNodeA::create({}).value()});
  auto wrong_reply = peer.call(w.to_peer());
  ASSERT_TRUE(wrong_reply && wrong_reply->as_failed()) << (wrong_reply ? wrong_reply->to_string() : "error");
  EXPECT_EQ(text_of(wrong_reply->as_failed()->send_data_result), text_of(peer.how));
  peer.answer.reset();
  {
    Runtime simulated(1, 1, w.t.clock->gated_auto_advance());
    auto unanswered = simulated.block_on(w.processor->rpc_call_status(w.to_peer()));
    ASSERT_TRUE(unanswered && unanswered->as_failed()) << (unanswered ? unanswered->to_string() : "error");
    EXPECT_EQ(text_of(unanswered->as_failed()->send_data_result), text_of(peer.how));
  }
  EXPECT_EQ(w.processor->waiting_rpc_table().size(), 0u);
  w.rt.block_on(w.processor->shutdown());
  auto stopped = peer.call(w.to_peer());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "[RPCError: TryAgain(not started up: Not started)]");
}

// The handler answers by how the question came, and stores the asker's
// status only from a direct question that carries one.
TEST(RpcStatusTest, TheHandlerAnswersByHowTheQuestionCame) {
  SendWorld w;
  const auto status_q = [](std::optional<NodeStatus> status, RespondTo respond_to = RespondTo::sender()) {
    return RPCOperation(0x7001, {},
                        RPCOperationKind::question(RPCQuestion(
                            std::move(respond_to), RPCQuestionDetail{RPCOperationStatusQ::create(status).value()})));
  };
  const auto handle = [&](RPCMessage m) {
    return outcome_text(w.rt.block_on(w.processor->process_status_q(std::move(m))));
  };
  std::optional<PublicKey> route_key;
  const auto last_answer = [&] {
    const RPCOperation sent = w.carried_operation(w.network->bodies.back(), route_key).value();
    EXPECT_EQ(sent.op_id(), 0x7001u);
    return std::get<RPCOperationStatusA>(sent.kind().as_answer()->detail().value).fields();
  };
  RPCMessageHeaderDetailDirect direct = w.direct_from(w.peer);
  direct.flow = SendPathTable::flow(ProtocolType::UDP, "192.0.2.8:40123");

  EXPECT_EQ(handle(w.received(RPCOperation(0x7002, {}, RPCOperationKind::statement(app_message())), {direct})),
            "InvalidMessage(not a question)");
  EXPECT_EQ(
      handle(w.received(
          RPCOperation(0x7003, {},
                       RPCOperationKind::question(RPCQuestion(
                           RespondTo::sender(),
                           RPCQuestionDetail{
                               RPCOperationFindNodeQ::create(
                                   HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, 1))), {})
                                   .value()}))),
          {direct})),
      "InvalidMessage(not a status question)");
  EXPECT_TRUE(w.network->bodies.empty());

  // Directly, without a status: answered in full, the entry unchanged.
  EXPECT_EQ(handle(w.received(status_q(std::nullopt), {direct})), "Value");
  EXPECT_TRUE(last_answer().node_status.has_value());
  EXPECT_EQ(address_of(last_answer().sender_info), sa("192.0.2.8:40123"));
  EXPECT_FALSE(has_node_status(w.peer, kPublic));
  // Directly with a status: stored for the header's domain.
  EXPECT_EQ(handle(w.received(status_q(NodeStatus{}), {direct})), "Value");
  EXPECT_EQ(address_of(last_answer().sender_info), sa("192.0.2.8:40123"));
  EXPECT_TRUE(has_node_status(w.peer, kPublic));

  const SharedPrivateRoute reply_route =
      private_route_of(0x33, PrivateRouteHops{RouteHop{RouteNode::node_id(w.lonely.best_node_id()), RouteHopData{}}});
  const NodeRef other = w.t.node(0x83);
  w.t.give_peer_info(other, kPublic);
  RPCMessageHeaderDetailDirect last_hop = w.direct_from(other);
  last_hop.flow = direct.flow;
  route_key = reply_route->public_key;
  // Through the asker's safety route: the status only, nothing stored.
  EXPECT_EQ(
      handle(w.received(status_q(NodeStatus{}, RespondTo::private_route(reply_route)),
                        {RPCMessageHeaderDetailSafetyRouted{last_hop, key_of(0x70), Sequencing::PreferOrdered, 3}})),
      "Value");
  EXPECT_TRUE(last_answer().node_status.has_value());
  EXPECT_FALSE(last_answer().sender_info.has_value());
  // Through our own private route: neither.
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};
  EXPECT_EQ(handle(w.received(status_q(NodeStatus{}, RespondTo::private_route(reply_route)),
                              {RPCMessageHeaderDetailPrivateRouted{last_hop, key_of(0x70), key_of(0x71), spec, 4}})),
            "Value");
  EXPECT_FALSE(last_answer().node_status.has_value());
  EXPECT_FALSE(last_answer().sender_info.has_value());
  EXPECT_FALSE(has_node_status(other, kPublic));
}

// What the processor hands the network keeps the reference's whole
// protocol and address filter: an ordered ping narrowed to TCP and WS must
// not go out over UDP.
TEST(RpcSendTest, ANarrowedReferenceKeepsItsWholeFilterOnTheWayToTheNetwork) {
  SendWorld w;
  struct Case {
    ProtocolTypeSet protocols;
    AddressTypeSet addresses;
    std::optional<ProtocolTypeSet> sent_protocols;  // none: every one
    std::optional<AddressTypeSet> sent_addresses;
  };
  const ProtocolTypeSet ordered{ProtocolType::TCP, ProtocolType::WS};
  const std::vector<Case> cases = {
      {ordered, AddressTypeSet::all(), ordered, std::nullopt},
      {ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet{AddressType::IPV4}, ProtocolTypeSet{ProtocolType::UDP},
       AddressTypeSet{AddressType::IPV4}},
      {ProtocolTypeSet::all(), AddressTypeSet{AddressType::IPV4, AddressType::IPV6}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocols.bits()));
    NodeRefFilter filter;
    filter.routing_domain_set = RoutingDomainSet{kPublic};
    filter.dial_info_filter = DialInfoFilter{c.protocols, c.addresses};
    const FilteredNetworkNodeRef sent = network_node_ref_of(FilteredNodeRef(w.peer, filter));
    EXPECT_EQ(sent.protocol_types, c.sent_protocols);
    EXPECT_EQ(sent.address_types, c.sent_addresses);
    const std::optional<FilteredNodeRef> back = filtered_node_ref_of(sent);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->filter().dial_info_filter.protocol_type_set, c.protocols);
    EXPECT_EQ(back->filter().dial_info_filter.address_type_set, c.addresses);
  }
}

}  // namespace
}  // namespace lumerk::rpc_send_test
