// Rendering and route wrapping with real coders and crypto, a real routing
// table and a route store double whose compilation answers as the store
// does for an Unsafe selection (no safety hops, first hop the route's).
#include <gtest/gtest.h>

#include <optional>

#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_core/rpc_processor/render.h"
#include "lumerk_core/rpc_processor/tests/counting_crypto_system.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::render_test {
namespace {

using namespace lumerk::testing;

constexpr auto kPublic = RoutingDomain::PublicInternet;

class WrapRouteStore final : public RouteStoreDouble {
 public:
  std::optional<AllocatedRouteRef> get_allocated_route_ref(const PublicKey& key) const override {
    if (!allocated.contains(key)) return std::nullopt;
    return AllocatedRouteRef{route_id_of(1), key, allocated.at(key)};
  }
  std::optional<RemoteRouteRef> get_remote_route_ref(const PublicKey& key) const override {
    remote_asked.push_back(key);
    if (at_references) at_references();
    auto it = remote_touched.find(key);
    if (it == remote_touched.end() || raw_timestamp() - it->second >= 300'000'000) return std::nullopt;
    it->second = raw_timestamp();
    return RemoteRouteRef{route_id_of(2), key, std::make_shared<RemoteRouteDouble>()};
  }
  Awaitable<APIResult<SharedCompiledRoute>> compile_safety_route(SafetySelection, SharedPrivateRoute route,
                                                                 std::optional<PublicKey>) override {
    ++compilations;
    if (failure) co_return err(*failure);
    co_return std::make_shared<const CompiledRoute>(
        CompiledRoute{std::make_shared<const SafetyRoute>(SafetyRoute{safety_public, SafetyRouteHops{route}}),
                      safety_secret, *first_hop});
  }

  std::map<PublicKey, std::shared_ptr<AllocatedRouteDouble>> allocated;
  mutable std::map<PublicKey, Timestamp> remote_touched;
  mutable std::vector<PublicKey> remote_asked;
  std::function<void()> at_references;
  std::optional<LumerkAPIError> failure;
  int compilations = 0;
  PublicKey safety_public = key_of(0);
  SecretKey safety_secret{kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0))};
  std::optional<FilteredNodeRef> first_hop;
};

struct RenderWorld {
  SendPathTable t;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  std::shared_ptr<WrapRouteStore> store = std::make_shared<WrapRouteStore>();
  CryptoSystemGuard lmk0 = *crypto->get(kCryptoKindLMK0);
  KeyPair route_pair = lmk0->generate_keypair();
  NodeRef hop = t.node(0x80);

  RenderWorld() {
    t.give_peer_info(hop, kPublic);
    const KeyPair safety = lmk0->generate_keypair();
    store->safety_public = key_pair_public(safety);
    store->safety_secret = key_pair_secret(safety);
    store->first_hop = FilteredNodeRef(hop, {}, Sequencing::PreferOrdered);
  }
  // The crypto component holds the directory that holds it.
  ~RenderWorld() { registry->release_all(); }
  SendPathComponents parts() const { return SendPathComponents{t.rt, store, crypto, {}, "render"}; }
  // A private route of our route key pair whose first hop is `hop`.
  SharedPrivateRoute remote_route(bool stub) const {
    RouteHop first{RouteNode::node_id(hop.best_node_id()), std::nullopt};
    if (!stub) first.next_hop = RouteHopData{};
    return std::make_shared<const PrivateRoute>(PrivateRoute{key_pair_public(route_pair), PrivateRouteHops{first}});
  }
  RPCNetworkResult<RenderedOperation> render(RPCOperation&& op, Destination d) {
    Runtime rt(2);
    return rt.block_on(render_signed_operation(parts(), std::move(op), std::move(d), std::nullopt));
  }
  RPCNetworkResult<RenderedOperation> wrap(SharedPrivateRoute route, std::optional<PublicKey> reply,
                                           std::vector<uint8_t> message) {
    Runtime rt(2);
    return rt.block_on(lumerk::wrap_with_route(
        parts(), SafetySelection::unsafe(Sequencing::EnsureOrdered), std::move(route), std::move(reply),
        std::make_shared<const std::vector<uint8_t>>(std::move(message)), kPublic));
  }
};

RPCOperation statement_op() {
  return RPCOperation::new_statement(RPCStatement(RPCStatementDetail{set_app_message({1, 2, 3}).value()}), {});
}
RPCOperation question_op(RespondTo respond_to) {
  return RPCOperation::new_question(
      RPCQuestion(std::move(respond_to), RPCQuestionDetail{RPCOperationStatusQ::create(std::nullopt).value()}), {});
}
std::vector<uint8_t> unsigned_bytes(const RPCOperation& op) {
  auto data = std::make_shared<const std::vector<uint8_t>>(encode_operation_bytes(op).value());
  return encode_signed_operation_bytes(SignedOperation(data, std::nullopt)).value();
}
const RenderedOperation& value_of(const RPCNetworkResult<RenderedOperation>& r) { return r.value().value(); }

TEST(RenderTest, DirectKinds) {
  RenderWorld w;
  RPCOperation op = statement_op();
  const std::vector<uint8_t> expected = unsigned_bytes(op);
  const uint64_t op_id = op.op_id();

  auto direct = w.render(std::move(op), Destination::direct(FilteredNodeRef(w.hop, {}, Sequencing::PreferOrdered),
                                                            SafetySelection::unsafe(Sequencing::EnsureOrdered)));
  const RenderedOperation& d = value_of(direct);
  EXPECT_EQ(*d.message, expected);
  EXPECT_EQ(d.outer_op_id, op_id);
  EXPECT_EQ(d.node_ref.sequencing(), Sequencing::EnsureOrdered);
  EXPECT_FALSE(d.opt_relay_di || d.opt_safety_route_ref || d.opt_remote_private_route_ref ||
               d.opt_reply_private_route_ref);
  auto keeps = w.render(statement_op(), Destination::direct(FilteredNodeRef(w.hop, {}, Sequencing::PreferOrdered),
                                                            SafetySelection::unsafe(Sequencing::PreferUnordered)));
  EXPECT_EQ(value_of(keeps).node_ref.sequencing(), Sequencing::PreferOrdered);

  struct Row {
    DialInfo di;
    Sequencing sequencing;
  };
  for (const Row& r :
       {Row{DialInfo::udp(sa("192.0.2.1:5150")), Sequencing::PreferUnordered},
        Row{DialInfo::tcp(sa("192.0.2.1:5150")), Sequencing::EnsureOrdered},
        Row{DialInfo::try_ws(sa("192.0.2.1:5150"), "ws://192.0.2.1:5150/ws").value(), Sequencing::EnsureOrdered}}) {
    SCOPED_TRACE(r.di.to_string());
    RPCOperation relayed = statement_op();
    const std::vector<uint8_t> relayed_bytes = unsigned_bytes(relayed);
    auto relay = w.render(std::move(relayed), Destination::dial_info(r.di, w.hop));
    const RenderedOperation& x = value_of(relay);
    EXPECT_EQ(x.opt_relay_di, r.di);
    EXPECT_EQ(x.node_ref.sequencing(), r.sequencing);
    EXPECT_EQ(x.node_ref.filter(), NodeRefFilter{});
    EXPECT_EQ(*x.message, relayed_bytes);
  }
  EXPECT_EQ(w.store->compilations, 0);
}

TEST(RenderTest, ReplyRoutesAndStubRoutes) {
  RenderWorld w;
  const PublicKey reply_key = key_of(0x71);
  w.store->allocated[reply_key] = std::make_shared<AllocatedRouteDouble>();
  auto q = [] {
    return question_op(RespondTo::private_route(private_route_of(0x71, PrivateRouteHops{PrivateRouteHops::Empty{}})));
  };

  auto direct = w.render(q(), Destination::direct(FilteredNodeRef(w.hop)));
  EXPECT_EQ(direct.error(),
            RPCError::internal("reply private route should never be specified for direct destinations"));
  auto relay = w.render(q(), Destination::dial_info(DialInfo::udp(sa("192.0.2.1:5150")), w.hop));
  EXPECT_EQ(relay.error(), RPCError::internal("reply private route should never be specified for relay destinations"));
  EXPECT_EQ(w.store->compilations, 0);

  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};
  auto safe = w.render(q(), Destination::direct(FilteredNodeRef(w.hop), SafetySelection::safe(spec)));
  const RenderedOperation& s = value_of(safe);
  EXPECT_TRUE(s.opt_reply_private_route_ref.has_value());
  EXPECT_FALSE(s.opt_remote_private_route_ref.has_value());  // a stub to the node
  EXPECT_TRUE(w.store->remote_asked.empty());
  auto routed = w.render(q(), Destination::private_route(w.remote_route(false), SafetySelection::unsafe()));
  EXPECT_TRUE(value_of(routed).opt_reply_private_route_ref.has_value());

  // A signing failure compiles nothing.
  const int compiled_so_far = w.store->compilations;
  const KeyPair other(CryptoKind::from_chars("NONE"), w.route_pair.value());
  Runtime rt(1);
  auto unsigned_kind = rt.block_on(render_signed_operation(
      w.parts(), statement_op(), Destination::private_route(w.remote_route(false), SafetySelection::unsafe()),
      OperationSigner{other, key_of(0x31)}));
  EXPECT_EQ(unsigned_kind.error(), RPCError::protocol("unsupported cryptosystem"));
  EXPECT_EQ(w.store->compilations, compiled_so_far);

  auto no_peer_info =
      w.render(statement_op(), Destination::direct(FilteredNodeRef(w.t.node(0x40)), SafetySelection::safe(spec)));
  ASSERT_TRUE(no_peer_info && no_peer_info->is_no_connection());
  EXPECT_EQ(no_peer_info->io_error()->message(), "No peer info for stub private route");
  EXPECT_EQ(w.store->compilations, compiled_so_far);
}

TEST(RenderTest, WrappingEncryptsForTheRouteAndTakesReferencesLast) {
  RenderWorld w;
  std::vector<uint8_t> message(300);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);

  // A remote route touched 299 s ago gives its reference and is touched
  // again; an unknown reply key still wraps.
  const Timestamp start = raw_timestamp();
  w.store->remote_touched[key_pair_public(w.route_pair)] = start - 299'000'000;
  auto wrapped = w.wrap(w.remote_route(false), key_of(0x72), message);
  const RenderedOperation& r = value_of(wrapped);
  EXPECT_TRUE(r.opt_remote_private_route_ref.has_value());
  EXPECT_EQ(w.store->remote_touched.at(key_pair_public(w.route_pair)), start);
  EXPECT_FALSE(r.opt_safety_route_ref.has_value());  // no safety hops
  EXPECT_FALSE(r.opt_reply_private_route_ref.has_value());
  EXPECT_TRUE(r.node_ref.node_ref().same_entry(w.hop));

  // The Route statement: unsigned, its own op id, the ciphertext opens with
  // the agreed secret to the original message.
  const SignedOperation outer = decode_signed_operation_bytes(*r.message).value();
  EXPECT_FALSE(outer.opt_signature().has_value());
  const RPCOperation statement =
      decode_operation_bytes(OperationDecodeContext{w.registry, kPublic}, outer.operation_data()).value();
  EXPECT_EQ(statement.op_id(), r.outer_op_id);
  const auto& route_op = std::get<RPCOperationRoute>(statement.kind().as_statement()->detail().value);
  const RoutedOperation& routed = route_op.fields().operation;
  EXPECT_TRUE(routed.signatures().empty());
  EXPECT_EQ(routed.nonce().size(), 24u);
  EXPECT_EQ(routed.sequencing(), Sequencing::EnsureOrdered);
  const SharedSecret secret = w.lmk0->compute_dh(w.store->safety_public, key_pair_secret(w.route_pair)).value();
  EXPECT_EQ(w.lmk0->decrypt_aead(routed.data(), routed.nonce(), secret, std::nullopt).value(), message);

  // At 300 s: no reference, and the wrapping still succeeds.
  w.store->remote_touched[key_pair_public(w.route_pair)] = raw_timestamp() - 300'000'000;
  EXPECT_FALSE(value_of(w.wrap(w.remote_route(false), std::nullopt, message)).opt_remote_private_route_ref);
  // A stub remote route gives none even when the store knows it.
  w.store->remote_asked.clear();
  w.store->remote_touched[key_pair_public(w.route_pair)] = raw_timestamp();
  EXPECT_FALSE(value_of(w.wrap(w.remote_route(true), std::nullopt, message)).opt_remote_private_route_ref);
  EXPECT_TRUE(w.store->remote_asked.empty());

  // Another crypto kind: refused before any compilation.
  const int before = w.store->compilations;
  auto other = std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey(CryptoKind::from_chars("NONE"), BarePublicKey(std::vector<uint8_t>(32, 1))),
                   PrivateRouteHops{PrivateRouteHops::Empty{}}});
  EXPECT_EQ(w.wrap(other, std::nullopt, message).error(),
            RPCError::internal("crypto not available for selected private route"));
  EXPECT_EQ(w.store->compilations, before);
}

// Below 1024 bytes in place, below 8192 in place and then a yield, else on
// the CPU pool (whose job may be handed back before the task looks, and
// then the task goes on without a turn); the nonce and the key agreement
// always in place.
TEST(RenderTest, EncryptionTakesItsRoadByLength) {
  struct Row {
    std::size_t size;
    bool on_pool;
    std::optional<bool> yielded;  // none: either
  };
  for (const Row& r : {Row{1023, false, false}, Row{1024, false, true}, Row{8192, true, std::nullopt}}) {
    SCOPED_TRACE(r.size);
    RenderWorld w;
    Runtime rt(1);
    auto counting =
        std::make_shared<CountingCryptoSystem>(std::make_shared<CryptoSystemLMK0>(w.registry), rt.executor());
    SendPathComponents parts = w.parts();
    parts.crypto_system = [counting](CryptoKind kind) -> std::optional<CryptoSystemGuard> {
      if (kind != kCryptoKindLMK0) return std::nullopt;
      return CryptoSystemGuard(counting);
    };
    std::optional<bool> yielded_at_references;
    w.store->at_references = [&] { yielded_at_references = counting->encryptions().at(0).yielded->load(); };
    w.store->remote_touched[key_pair_public(w.route_pair)] = raw_timestamp();
    auto message = std::make_shared<const std::vector<uint8_t>>(r.size, uint8_t{7});
    auto got = rt.block_on(lumerk::wrap_with_route(parts, SafetySelection::unsafe(), w.remote_route(false),
                                                   std::nullopt, message, kPublic));
    ASSERT_TRUE(got && got->is_value());
    ASSERT_EQ(counting->encryptions().size(), 1u);
    EXPECT_EQ(counting->encryptions()[0].thread != counting->step_thread(), r.on_pool);
    EXPECT_EQ(counting->steps(), 2);  // the key agreement and the nonce
    ASSERT_TRUE(yielded_at_references.has_value());
    if (r.yielded) EXPECT_EQ(*yielded_at_references, *r.yielded);
  }
}

TEST(RenderTest, CompilationOutcomesAreMapped) {
  struct Row {
    LumerkAPIError failure;
    std::optional<RPCError> error;
  };
  const LumerkAPIError other = LumerkAPIError::invalid_target("can't reach private route any more");
  const std::vector<Row> rows = {
      {LumerkAPIError::timeout(), std::nullopt},
      {LumerkAPIError::try_again("safety route id missing, try again later"),
       RPCError::try_again("safety route id missing, try again later")},
      {LumerkAPIError::unimplemented("not yet"), RPCError(RPCErrorKind::Unimplemented, "not yet")},
      {other, RPCError::internal(other.to_string())},
  };
  for (const Row& r : rows) {
    RenderWorld w;
    w.store->failure = r.failure;
    auto got = w.wrap(w.remote_route(false), std::nullopt, {1, 2, 3});
    if (r.error) {
      EXPECT_EQ(got.error(), *r.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->is_timeout());
    }
    EXPECT_TRUE(w.store->remote_asked.empty());
  }
}

// One debug event per wrapped send that did not fail, its route operation id
// only with a value.
TEST(RenderTest, TheWrapEvent) {
  log::ScopedCapture logs;
  RenderWorld w;
  RPCOperation op = statement_op();
  const uint64_t op_id = op.op_id();
  auto sent = w.render(std::move(op), Destination::private_route(w.remote_route(false), SafetySelection::unsafe()));
  w.store->failure = LumerkAPIError::timeout();
  auto timed_out =
      w.render(statement_op(), Destination::private_route(w.remote_route(false), SafetySelection::unsafe()));
  ASSERT_TRUE(timed_out && timed_out->is_timeout());
  w.store->failure = LumerkAPIError::try_again("later");
  EXPECT_FALSE(w.render(statement_op(), Destination::private_route(w.remote_route(false), SafetySelection::unsafe())));

  const auto events = logs->matching(log::Level::Debug, "rpc_message");
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> names;
  for (const log::Field& f : events[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"__LUMERK_LOG_KEY", "dir", "kind", "route_op_id", "op_id", "safety_route",
                                             "private_route", "desc"}));
  EXPECT_EQ(*events[0].field("route_op_id"), std::to_string(value_of(sent).outer_op_id));
  EXPECT_EQ(*events[0].field("op_id"), std::to_string(op_id));
  EXPECT_EQ(*events[0].field("desc"), "wrap_with_route");
  EXPECT_EQ(*events[1].field("route_op_id"), "");
}

}  // namespace
}  // namespace lumerk::render_test
