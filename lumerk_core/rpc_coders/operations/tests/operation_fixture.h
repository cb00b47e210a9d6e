// The peer-info fixture with what the operation tests build on it: a peer
// info whose signature fails, a private route whose first hop is the
// reference peer info, and the statements that carry signed peer infos (a
// Route over that private route and a reverse-connect Signal).
#pragma once

#include <memory>
#include <vector>

#include "lumerk_core/rpc_coders/operations/statement_detail.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_core/rpc_coders/routed_operation.h"
#include "lumerk_core/rpc_coders/signal_info.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"

namespace lumerk::testing {

class OperationFixture : public PeerInfoFixture {
 protected:
  using Bytes = std::vector<uint8_t>;

  // A private route whose first hop is the reference peer info.
  PrivateRoute private_route() const {
    const PublicKey key(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x21)));
    return PrivateRoute{key, PrivateRouteHops{RouteHop{RouteNode::peer_info(signed_peer_info()), std::nullopt}}};
  }

  // The reference peer info with a signature that does not verify.
  SharedPeerInfo tampered_peer_info() const {
    const auto good = signed_peer_info();
    const auto original = good->signatures().front().bytes();
    Bytes signature(original.begin(), original.end());
    signature[5] ^= 0x80;
    return std::make_shared<const PeerInfo>(good->routing_domain(), good->node_ids(), good->node_info(),
                                            good->node_info_message(),
                                            std::vector{Signature(kCryptoKindLMK0, BareSignature(signature))});
  }

  RPCStatementDetail route() const {
    const PublicKey key(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x21)));
    auto safety = std::make_shared<const SafetyRoute>(
        SafetyRoute{key, SafetyRouteHops{std::make_shared<const PrivateRoute>(private_route())}});
    auto operation = ok(RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::EnsureOrdered,
                                                {Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 3)))},
                                                Nonce(Bytes(24, 4)), Bytes{5, 6, 7}));
    return RPCStatementDetail{RPCOperationRoute(std::move(safety), std::move(operation))};
  }
  RPCStatementDetail signal() const {
    return RPCStatementDetail{
        RPCOperationSignal(SignalInfo{SignalInfo::ReverseConnect{Bytes(200, 0x5a), signed_peer_info()}})};
  }
};

}  // namespace lumerk::testing
