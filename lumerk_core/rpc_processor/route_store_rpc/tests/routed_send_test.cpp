// The send path's routed cases against the real route store: a Safe send to
// a node through a one-hop safety route, the reference to a remote route
// that lives 300 s after its last use, and a compilation's TryAgain handed
// back to whoever sends.
#include <gtest/gtest.h>

#include "lumerk_core/rpc_processor/route_store_rpc/route_store_services.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/routing_table/route_spec_store/tests/allocation_fixture.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_processor/render.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"

namespace lumerk::routed_send_test {
namespace {

using namespace lumerk::testing;
using namespace lumerk::testing::allocation;
using Bytes = std::vector<uint8_t>;

constexpr auto kPublic = RoutingDomain::PublicInternet;

RPCOperation app_message_op() {
  return RPCOperation::new_statement(RPCStatement(RPCStatementDetail{set_app_message({1, 2, 3}).value()}), {});
}

// Keyed peers and the real store behind the send path's interface.
struct RoutedSendFixture : AllocationFixture {
  explicit RoutedSendFixture(uint32_t peers = 12) {
    keyed_peers = true;
    if (peers) add_plain(peers);
    crypto_registry->register_component<RoutingTable>(table.rt);
    crypto_registry->register_component<RpcRouteStore>(services);
  }

  SendPathComponents parts() const { return SendPathComponents{table.rt, services, crypto, {}, "routed-send"}; }
  NodeRef peer(uint32_t n) const { return table.rt->lookup_node_ref(peer_id(n)).value().value(); }
  // The peer has seen our node info: our statements to it carry none.
  void seen_by(uint32_t n) const {
    const Timestamp ts = table.own_peer_info->public_internet->node_info().timestamp();
    peer(n).operate_mut([&](BucketEntryInner& e) { e.domain_info(kPublic).last_seen_our_node_info_ts = ts; });
  }
  // A remote private route whose first hop in the clear is peer 12.
  SharedPrivateRoute import_remote() {
    const PublicKey key = key_pair_public(crypto->get(kCryptoKindLMK0).value()->generate_keypair());
    auto route = std::make_shared<const PrivateRoute>(PrivateRoute{
        key,
        PrivateRouteHops{RouteHop{RouteNode::node_id(peer_id(12)), RouteHopData{Nonce(Bytes(24, 3)), Bytes(40, 4)}}}});
    EXPECT_TRUE(services->import_remote_private_route(route));
    return route;
  }

  std::shared_ptr<RouteStoreServices> services = std::make_shared<RouteStoreServices>(
      [this] { return store; }, [this] { return table.own_peer_info->public_internet; }, [this] { return context(); });
};

TEST(RoutedSend, SafeDirectGoesOutThroughAOneHopSafetyRoute) {
  RoutedSendFixture f;
  const RouteId one_hop = f.add_route_set({1});
  const KeyPair& safety = f.route_keys.at(one_hop);
  f.seen_by(1);
  RPCOperation op = app_message_op();
  const Bytes inner =
      encode_signed_operation_bytes(
          SignedOperation(std::make_shared<const Bytes>(encode_operation_bytes(op).value()), std::nullopt))
          .value();

  const SafetySpec spec{one_hop, 1, Stability::Reliable, Sequencing::PreferOrdered};
  const Destination to_node = Destination::direct(FilteredNodeRef(f.peer(12)), SafetySelection::safe(spec));
  const RPCNetworkResult<RenderedOperation> rendered =
      f.rt.block_on(render_signed_operation(f.parts(), std::move(op), to_node, std::nullopt));
  ASSERT_TRUE(rendered && rendered->is_value());
  const RenderedOperation& r = rendered->value();
  EXPECT_TRUE(r.node_ref.node_ref().same_entry(f.peer(1)));
  ASSERT_TRUE(r.opt_safety_route_ref);
  EXPECT_EQ(r.opt_safety_route_ref->route_key, key_pair_public(safety));
  EXPECT_FALSE(r.opt_remote_private_route_ref);  // a stub to the node

  // The one layer opens for peer 1 and ends the safety route; the
  // operation inside is sealed for the node's stub route.
  const SignedOperation outer = decode_signed_operation_bytes(*r.message).value();
  const RPCOperation statement =
      decode_operation_bytes(OperationDecodeContext{f.crypto_registry, kPublic}, outer.operation_data()).value();
  const auto& route = std::get<RPCOperationRoute>(statement.kind().as_statement()->detail().value).fields();
  EXPECT_EQ(route.safety_route->public_key, key_pair_public(safety));
  const CryptoSystemGuard system = f.crypto->get(kCryptoKindLMK0).value();
  const RouteHopData& layer = std::get<RouteHopData>(route.safety_route->hops.value);
  const Bytes opened =
      system
          ->decrypt_aead(layer.blob, layer.nonce,
                         system->compute_dh(key_pair_public(safety), key_pair_secret(f.peer_keys.at(1))).value(),
                         std::nullopt)
          .value();
  EXPECT_EQ(opened.back(), kSafetyHopTagPrivateRoute);
  const PublicKey stub_key(kCryptoKindLMK0, BarePublicKey(peer_id(12).value().bytes()));
  const SharedSecret sealed_for = system->compute_dh(stub_key, key_pair_secret(safety)).value();
  EXPECT_EQ(system->decrypt_aead(route.operation.data(), route.operation.nonce(), sealed_for, std::nullopt).value(),
            inner);
}

TEST(RoutedSend, ARemoteRouteLivesThreeHundredSecondsAfterItsLastUse) {
  RoutedSendFixture f;
  const SharedPrivateRoute remote = f.import_remote();
  const auto wrap = [&] {
    auto rendered = f.rt.block_on(wrap_with_route(f.parts(), SafetySelection::unsafe(), remote, std::nullopt,
                                                  std::make_shared<const Bytes>(Bytes{1, 2, 3}), kPublic));
    EXPECT_TRUE(rendered && rendered->is_value());
    return rendered && rendered->is_value() && rendered->value().opt_remote_private_route_ref.has_value();
  };
  f.table.clock->advance_us(299'000'000);
  EXPECT_TRUE(wrap());
  // That use counts: 299 s later it is there again.
  f.table.clock->advance_us(299'000'000);
  EXPECT_TRUE(wrap());
  // 300 s after: no reference, and the send still wraps.
  f.table.clock->advance_us(300'000'000);
  EXPECT_FALSE(wrap());
}

TEST(RoutedSend, ACompilationsTryAgainReachesTheSender) {
  RoutedSendFixture f(0);  // no peer to build a safety route over
  const SharedPrivateRoute remote = f.import_remote();
  RPCProcessor processor(RPCProcessorDeps{f.crypto_registry, nullptr, std::make_shared<QuietNetworkHooks>(), nullptr,
                                          nullptr, nullptr, nullptr},
                         LumerkConfigInternalRPC{}, 1);
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};
  const RPCNetworkResult<> sent =
      f.rt.block_on(processor.statement(Destination::private_route(remote, SafetySelection::safe(spec)),
                                        RPCStatement(RPCStatementDetail{set_app_message({1}).value()}), std::nullopt));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), RPCError::try_again("not enough nodes to construct route at this time"));
}

}  // namespace
}  // namespace lumerk::routed_send_test
