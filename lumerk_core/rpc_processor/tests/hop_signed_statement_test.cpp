// The statement a private-route hop passes on, encoded with a stand-in for
// its signature and signed in place: the same bytes as the statement
// encoded with the signature itself, also when the stand-in's bytes show up
// elsewhere in the encoding.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_processor/routes/hop_signed_statement.h"

namespace lumerk::hop_signed_statement_test {
namespace {

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 13);
  return b;
}

class HopSignedStatementTest : public ::testing::Test {
 protected:
  // A Route statement on its way along a private route, its routed
  // operation carrying `signatures` signatures already.
  RPCOperation statement(const std::vector<uint8_t>& data, std::size_t signatures) const {
    std::vector<Signature> held;
    for (std::size_t i = 0; i < signatures; ++i)
      held.push_back(Signature(kCryptoKindLMK0, BareSignature(pattern(64, static_cast<uint8_t>(40 + i)))));
    RoutedOperation routed = RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::PreferUnordered,
                                                     std::move(held), nonce, data)
                                 .value();
    auto private_route = std::make_shared<const PrivateRoute>(
        PrivateRoute{route_key, PrivateRouteHops{RouteHopData{layer_nonce, pattern(120, 9)}}});
    auto safety_route = std::make_shared<const SafetyRoute>(SafetyRoute{safety_key, SafetyRouteHops{private_route}});
    return RPCOperation(0x0102030405060708ULL, SenderPeerInfo{},
                        RPCOperationKind::statement(RPCStatement(
                            RPCStatementDetail{RPCOperationRoute(std::move(safety_route), std::move(routed))})));
  }

  // The statement encoded with this node's signature added.
  std::vector<uint8_t> signed_whole(const RPCOperation& operation) const {
    const auto& route = std::get<RPCOperationRoute>(operation.kind().as_statement()->detail().value);
    RoutedOperation routed = route.fields().operation;
    EXPECT_TRUE(routed.add_signature(*system.sign(key_pair_public(own), key_pair_secret(own), routed.data())));
    const RPCOperation whole(operation.op_id(), operation.sender_peer_info(),
                             RPCOperationKind::statement(RPCStatement(RPCStatementDetail{
                                 RPCOperationRoute(route.fields().safety_route, std::move(routed))})));
    return unsigned_operation_bytes(whole).value();
  }

  CryptoSystemLMK0 system{std::make_shared<ComponentDirectory>()};
  KeyPair own = system.generate_keypair();
  PublicKey route_key = key_pair_public(system.generate_keypair());
  PublicKey safety_key = key_pair_public(system.generate_keypair());
  Nonce nonce = system.random_nonce();
  Nonce layer_nonce = system.random_nonce();
};

TEST_F(HopSignedStatementTest, SignedInPlaceOrWholeTheBytesAreThoseOfTheSignedStatement) {
  const std::vector<uint8_t> data = pattern(1000, 3);
  for (const std::size_t held : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE("signatures held: " + std::to_string(held));
    const std::vector<uint8_t> expected = signed_whole(statement(data, held));

    RPCResult<HopSignedStatement> in_place = HopSignedStatement::encode(statement(data, held), system);
    ASSERT_TRUE(in_place) << in_place.error().to_string();
    EXPECT_TRUE(in_place->signs_in_place());
    EXPECT_EQ(in_place->size(), expected.size());
    EXPECT_EQ(std::move(*in_place).sign(system, key_pair_public(own), key_pair_secret(own)).value(), expected);

    // A stand-in whose bytes are also a stretch of the routed data.
    const Signature echo(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(data.begin() + 100, data.begin() + 164)));
    RPCResult<HopSignedStatement> whole = HopSignedStatement::encode_with_stand_in(statement(data, held), echo);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_FALSE(whole->signs_in_place());
    EXPECT_EQ(std::move(*whole).sign(system, key_pair_public(own), key_pair_secret(own)).value(), expected);
  }
}

TEST_F(HopSignedStatementTest, NoRoomForASignatureOrNoRouteStatementIsRefused) {
  const RPCResult<HopSignedStatement> full = HopSignedStatement::encode(statement(pattern(200, 1), 3), system);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), RPCErrorKind::Internal);

  const RPCResult<HopSignedStatement> not_route = HopSignedStatement::encode(
      RPCOperation(1, SenderPeerInfo{},
                   RPCOperationKind::statement(
                       RPCStatement(RPCStatementDetail{set_app_message(std::vector<uint8_t>{1, 2}).value()}))),
      system);
  ASSERT_FALSE(not_route);
  EXPECT_EQ(not_route.error().kind(), RPCErrorKind::Internal);
}

}  // namespace
}  // namespace lumerk::hop_signed_statement_test
