// Reads arbitrary bytes as a received operation and hands it to the
// processor's own handlers (status, find node, signal, validate dial info,
// route, return receipt, app call, app message; every other kind is ignored
// there) under a direct, a safety-routed and a private-routed header from a
// node the routing table knows. The processor
// is started on a real routing table with its own peer info in both
// domains (every capability, a public UDP dial info); the network manager
// is not started. No input may reach a broken invariant: a FatalFault
// ends the run.
//
// Input: operation bytes as they arrive (decoded and validated as the
// processor does), or, after a first byte 0xFF, a made operation: byte 1
// picks the kind (0 ValidateDialInfo, 1 Signal reverse connect, 2 Signal
// hole punch, 3 StatusQ, 4 FindNodeQ, 5 Route, 6 ReturnReceipt, 7 AppCallQ),
// then an IPv4 address, a port, a protocol byte, a flags byte (bit 0:
// redirect; bit 1: a punch target; bit 2: a route whose safety hops are used
// up, leading into a private route without hops; bit 3: that private route
// has a first hop in the clear, this node) and a fill byte (receipt, keys,
// route hop data, messages).
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/send_tail.h"
#include "lumerk_core/rpc_processor/tests/no_route_store.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/fuzz_settle.h"

namespace lumerk::operation_handlers_fuzz {
namespace {

NodeId id_of(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

// A fresh envelope sender for every input, so that the budget of requests
// per sender does not end every later input early. The budgets' tables
// start full (World), so each new sender's budget takes the place of the
// least recent one: an input leaves as much behind as it found, and
// libFuzzer's leak check after each input stays on.
NodeId next_sender_id() {
  static uint64_t count = 0;
  std::vector<uint8_t> bytes(32, 2);
  const uint64_t n = ++count;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(kCryptoKindLMK0, BareNodeId(std::move(bytes)));
}

SharedPeerInfo peer_info_of(RoutingDomain domain, const NodeId& id, std::vector<DialInfoDetail> details) {
  NodeInfo info = NodeInfo::create(1, {kEnvelopeVersionENV0}, {},
                                   {Capability::from_chars("SGNL"), Capability::from_chars("DIAL"),
                                    Capability::from_chars("ROUT"), Capability::from_chars("APPM")},
                                   ProtocolTypeSet::all(), AddressTypeSet::all(), std::move(details), {});
  return std::make_shared<const PeerInfo>(domain, NodeIdGroup::typed_group_from_value(id), std::move(info),
                                          std::vector<uint8_t>{}, std::vector<Signature>{});
}

class OwnPeerInfos final : public OwnPeerInfoSource {
 public:
  SharedPeerInfo own_peer_info(RoutingDomain domain) const override {
    const SocketAddress at =
        SocketAddress::parse(domain == RoutingDomain::PublicInternet ? "11.0.0.1:5150" : "192.168.1.2:5150").value();
    return peer_info_of(domain, id_of(1), {DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(at)}});
  }
};

class QuietHooks final : public RPCNetworkHooks {
 public:
  void punish_node_id(const NodeId&, PunishmentReason) override {}
  void question_received(RoutingDomain) override {}
  void answer_received(RoutingDomain) override {}
  void record_lost_answer(RoutingDomain, std::vector<NodeId>, Timestamp, const Flow&) override {}
  bool is_offline(RoutingDomain) const override { return false; }
  std::optional<Timestamp> recent_online_ts(RoutingDomain) const override { return std::nullopt; }
};

// One worker and one blocking thread: libFuzzer's per-input leak check
// counts allocations and releases over an input, and with two workers a
// coroutine frame made on one and freed on the other moved memory between
// the threads' recycling caches, so that inputs now and then seemed to keep
// memory and the check turned itself off.
struct World {
  Runtime rt{1, 1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<RoutingTable> table;
  std::shared_ptr<NetworkManager> nm;
  std::shared_ptr<ProcessorOperationHandlers> handlers = std::make_shared<ProcessorOperationHandlers>();
  std::shared_ptr<RPCProcessor> processor;
  std::optional<NodeRef> sender;

  World() {
    Crypto::create_registered(registry);
    table = RoutingTable::create({registry->lookup<Crypto>(), std::make_shared<OwnPeerInfos>(), {}, {}, {}});
    // A key pair of its own, as a started node has: the route handler opens
    // route hops with the secret.
    const KeyPair pair = (*registry->lookup<Crypto>()->get(kCryptoKindLMK0))->generate_keypair();
    table->set_own_identity(NodeIdGroup::typed_group_from_value(id_of(1)),
                            PublicKeyGroup::typed_group_from_value(key_pair_public(pair)),
                            SecretKeyGroup::typed_group_from_value(key_pair_secret(pair)));
    registry->register_component<RoutingTable>(table);
    registry->register_component<PeerInfoRoutingTable>(std::make_shared<testing::RoutingTableDouble>());
    registry->register_component<RpcRouteStore>(std::make_shared<testing::NoRouteStore>());
    NetworkManagerEnvironment env;
    env.registry = registry;
    nm = std::make_shared<NetworkManager>(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                          std::nullopt, NetworkManagerSettings{1, 16});
    registry->register_component<NetworkManager>(nm);
    // Each kind's filler ids hold bytes of their own: an id shared by both
    // tables kept its bytes while an input's sender took its place in one
    // table only, and each such input seemed to keep memory.
    for (std::size_t i = 0; i < kTargetedRequestBudgetNodes; ++i) {
      std::vector<uint8_t> filler(32, 4);
      for (int b = 0; b < 8; ++b) filler[b] = static_cast<uint8_t>(i >> (8 * b));
      for (const auto kind : {TargetedRequestKind::Signal, TargetedRequestKind::ValidateDialInfo})
        (void)nm->address_filter().admit_targeted_request(kind, NodeId(kCryptoKindLMK0, BareNodeId(filler)));
    }
    RPCProcessorDeps deps;
    deps.registry = registry;
    deps.routing_table = std::make_shared<RoutingTableRPCAdapter>(table->weak());
    deps.network = std::make_shared<QuietHooks>();
    deps.handlers = handlers;
    processor = std::make_shared<RPCProcessor>(std::move(deps), internal_config().network.rpc, 1);
    handlers->attach(processor);
    rt.block_on([this]() -> Awaitable<void> {
      if (!processor->startup()) std::abort();
      co_return;
    }());
    Result<FilteredNodeRef, ErrorReport> registered =
        table->register_node_with_id(RoutingDomain::PublicInternet, id_of(2));
    if (!registered) std::abort();
    sender = registered->node_ref();
  }

  MessageHeader header(int kind, const NodeId& sender_id) const {
    auto envelope = EnvelopeENV0::create(*registry->lookup<Crypto>(), kCryptoKindLMK0, 1,
                                         Nonce(std::vector<uint8_t>(24, 3)), sender_id, id_of(1));
    if (!envelope) std::abort();
    NodeRefFilter filter;
    filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
    Flow flow{PeerAddress{ProtocolType::UDP, SocketAddress::parse("11.0.0.2:5150").value()}, std::nullopt};
    RPCMessageHeaderDetailDirect direct{*envelope, network_node_ref_of(FilteredNodeRef(*sender, filter)), flow,
                                        RoutingDomain::PublicInternet};
    const PublicKey key(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 9)));
    if (kind == 1)
      return MessageHeader{1, 0,
                           RPCMessageHeaderDetail{RPCMessageHeaderDetailSafetyRouted{std::move(direct), key,
                                                                                     Sequencing::PreferUnordered, 5}}};
    if (kind == 2)
      return MessageHeader{
          1, 0,
          RPCMessageHeaderDetail{RPCMessageHeaderDetailPrivateRouted{std::move(direct), key, key, SafetySpec{}, 5}}};
    return MessageHeader{1, 0, RPCMessageHeaderDetail{std::move(direct)}};
  }
};

World& world() {
  // Never destroyed: the fuzzer ends the process without unwinding it.
  static World* w = new World();
  return *w;
}

std::optional<RPCOperation> made_operation(std::span<const uint8_t> in, const NodeId& sender_id) {
  if (in.size() < 10) return std::nullopt;
  const SocketAddress at{Address::ipv4({in[1], in[2], in[3], in[4]}), static_cast<uint16_t>(in[5] << 8 | in[6])};
  const uint8_t protocol = in[7] % 3;
  const DialInfo dial_info = protocol == 0 ? DialInfo::udp(at)
                             : protocol == 1
                                 ? DialInfo::tcp(at)
                                 : DialInfo::try_ws(at, "ws://" + at.to_string() + "/ws").value_or(DialInfo::tcp(at));
  const bool redirect = (in[8] & 1) != 0;
  const bool punch_target = (in[8] & 2) != 0;
  const std::vector<uint8_t> receipt(130 + in[9], in[9]);
  const SharedPeerInfo peer_info =
      peer_info_of(RoutingDomain::PublicInternet, sender_id, {DialInfoDetail{DialInfoClass::Direct, dial_info}});
  const SenderPeerInfo none{};
  switch (in[0] % 8) {
    case 0: {
      auto op = set_validate_dial_info(dial_info, receipt, redirect);
      if (!op) return std::nullopt;
      return RPCOperation::new_statement(RPCStatement(RPCStatementDetail{std::move(*op)}), none);
    }
    case 1:
      return RPCOperation::new_statement(RPCStatement(RPCStatementDetail{RPCOperationSignal(
                                             SignalInfo{SignalInfo::ReverseConnect{receipt, peer_info}})}),
                                         none);
    case 2: {
      std::optional<DialInfo> target;
      if (punch_target) target = dial_info;
      return RPCOperation::new_statement(RPCStatement(RPCStatementDetail{RPCOperationSignal(SignalInfo{
                                             SignalInfo::HolePunch{receipt, peer_info, std::move(target)}})}),
                                         none);
    }
    case 3: {
      auto op = RPCOperationStatusQ::create(NodeStatus{});
      if (!op) return std::nullopt;
      return RPCOperation::new_question(RPCQuestion(RespondTo::sender(), RPCQuestionDetail{std::move(*op)}), none);
    }
    case 5: {
      const PublicKey key(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, in[9])));
      SafetyRouteHops hops{
          RouteHopData{Nonce(std::vector<uint8_t>(24, in[9])), std::vector<uint8_t>(64 + in[9] % 64, in[9])}};
      if ((in[8] & 4) != 0) {
        PrivateRouteHops first{PrivateRouteHops::Empty{}};
        if ((in[8] & 8) != 0) first = PrivateRouteHops{RouteHop{RouteNode::node_id(id_of(1)), std::nullopt}};
        hops = SafetyRouteHops{std::make_shared<const PrivateRoute>(PrivateRoute{key, std::move(first)})};
      }
      auto routed = RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::PreferOrdered, {},
                                            Nonce(std::vector<uint8_t>(24, in[9])), std::vector<uint8_t>(48, in[9]));
      if (!routed) return std::nullopt;
      auto route = std::make_shared<const SafetyRoute>(SafetyRoute{key, std::move(hops)});
      return RPCOperation::new_statement(
          RPCStatement(RPCStatementDetail{RPCOperationRoute(std::move(route), std::move(*routed))}), none);
    }
    case 6: {
      auto op = set_return_receipt(receipt);
      if (!op) return std::nullopt;
      return RPCOperation::new_statement(RPCStatement(RPCStatementDetail{std::move(*op)}), none);
    }
    case 7: {
      auto op = RPCOperationAppCallQ::create(std::vector<uint8_t>(in[9], in[9]));
      if (!op) return std::nullopt;
      return RPCOperation::new_question(RPCQuestion(RespondTo::sender(), RPCQuestionDetail{std::move(*op)}), none);
    }
    default: {
      auto op = RPCOperationFindNodeQ::create(
          HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, in[9]))), {});
      if (!op) return std::nullopt;
      return RPCOperation::new_question(RPCQuestion(RespondTo::sender(), RPCQuestionDetail{std::move(*op)}), none);
    }
  }
}

std::optional<RPCOperation> received_operation(std::span<const uint8_t> in, const NodeId& sender_id) {
  if (!in.empty() && in[0] == 0xFF) return made_operation(in.subspan(1), sender_id);
  World& w = world();
  auto decoded = decode_operation_bytes(testing::fuzz_decode_context(), in);
  if (!decoded) return std::nullopt;
  auto validating = validate_operation(*decoded, OperationValidateContext{w.registry, nullptr});
  if (!w.rt.block_on(std::move(validating))) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace
}  // namespace lumerk::operation_handlers_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  using namespace lumerk::operation_handlers_fuzz;
  World& w = world();
  try {
    const NodeId sender_id = next_sender_id();
    for (int kind = 0; kind < 3; ++kind) {
      // Operations are moved into their handler: one of its own each time.
      std::optional<RPCOperation> operation = received_operation(std::span<const uint8_t>(data, size), sender_id);
      if (!operation) break;
      RPCMessage msg{w.header(kind, sender_id), std::move(*operation), std::nullopt, nullptr};
      (void)w.rt.block_on(dispatch_to_handler(*w.handlers, std::move(msg)));
    }
  } catch (const FatalFault& fault) {
    std::fprintf(stderr, "FatalFault at %s:%u: %s\n", fault.location().file_name(),
                 static_cast<unsigned>(fault.location().line()), fault.message().c_str());
    std::abort();
  }
  // What the worker still frees of the input's work is counted with it.
  testing::settle_runtime(w.rt);
  return 0;
}
