// From bootstrap records to peer infos: the node's own records, keys of
// other kinds, records that cannot become a peer, and the direct variant's
// use of the bootstrap node's own signed peer infos.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/bootstrap_peers.h"
#include "lumerk_core/network_manager/bootstrap/tests/peer_info_routing_double.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::bootstrap_peers_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const CryptoKind kOther = CryptoKind::from_chars("ABCD");

PublicKey lmk0_key(uint8_t fill) { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill))); }
PublicKey other_key(uint8_t fill) { return PublicKey(kOther, BarePublicKey(std::vector<uint8_t>(7, fill))); }
const DialInfoDetail kDetail{DialInfoClass::Direct, DialInfo::udp(SocketAddress::parse("10.0.0.1:5150").value())};

BootstrapRecord record(std::vector<PublicKey> keys) {
  return BootstrapRecord::create(PublicKeyGroup::typed_group_from_list(std::move(keys)), {{'E', 'N', 'V', '0'}},
                                 {kDetail}, 7, {});
}

std::vector<std::string> messages(log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, "net")) out.push_back(r.message);
  return out;
}

class BootstrapPeersTest : public ::testing::Test {
 protected:
  BootstrapPeersTest() { routing.own_keys.typed_group_add(lmk0_key(1)); }
  testing::PeerInfoRoutingDouble routing;
  log::ScopedCapture logs;
};

TEST_F(BootstrapPeersTest, RecordsBecomeUnsignedPublicInternetPeers) {
  const Timestamp before = raw_timestamp();
  const auto peers =
      process_txt_bootstrap_records({record({lmk0_key(2)}), record({lmk0_key(3), other_key(4)})}, routing);
  const Timestamp after = raw_timestamp();
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& peer : peers) {
    EXPECT_EQ(peer->routing_domain(), RoutingDomain::PublicInternet);
    EXPECT_THAT(peer->signatures(), IsEmpty());
    EXPECT_GE(peer->node_info().timestamp(), before);
    EXPECT_LE(peer->node_info().timestamp(), after);
    EXPECT_THAT(peer->node_info().dial_info_detail_list(), ElementsAre(kDetail));
    EXPECT_EQ(peer->node_info().outbound_protocols(), ProtocolTypeSet::all());
    EXPECT_EQ(peer->node_info().address_types(), AddressTypeSet::all());
    EXPECT_THAT(peer->node_info().capabilities(), IsEmpty());
  }
  // In record order; the key of the other kind is left out, with a warning.
  EXPECT_THAT(peers[0]->node_info().crypto_info_list(), ElementsAre(CryptoInfo::lmk0(lmk0_key(2).value())));
  EXPECT_THAT(peers[1]->node_info().crypto_info_list(), ElementsAre(CryptoInfo::lmk0(lmk0_key(3).value())));
  EXPECT_EQ(peers[1]->node_ids().size(), 1u);
  EXPECT_THAT(messages(logs.sink(), log::Level::Warn), ElementsAre("Ignoring unsupported bootstrap crypto kind: ABCD"));
}

TEST_F(BootstrapPeersTest, OwnAndKeylessRecordsAreDropped) {
  // Our own key among others.
  EXPECT_THAT(process_txt_bootstrap_records({record({lmk0_key(1), other_key(2)})}, routing), IsEmpty());
  EXPECT_THAT(messages(logs.sink(), log::Level::Debug), ElementsAre("Ignoring own node in bootstrap list"));
  // Only keys of other kinds: no node info key, so no peer info.
  EXPECT_THAT(process_txt_bootstrap_records({record({other_key(2)}), record({lmk0_key(3)})}, routing).size(), 1u);
  const auto errors = messages(logs.sink(), log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Bootstrap has invalid peer info: "));
  EXPECT_THAT(errors[0], HasSubstr("no public keys for peer info (PublicInternet)"));
  EXPECT_THAT(process_txt_bootstrap_records({}, routing), IsEmpty());
}

TEST_F(BootstrapPeersTest, DirectVariantPrefersTheNodesOwnPeerInfo) {
  auto signed_peer = [&](uint8_t fill) {
    const NodeInfo info = NodeInfo::create(1, {}, {CryptoInfo::lmk0(lmk0_key(fill).value())}, {}, {}, {}, {}, {});
    auto peer = PeerInfo::new_unsigned(routing, RoutingDomain::PublicInternet, info).value();
    return std::make_shared<const PeerInfo>(
        peer.routing_domain(), peer.node_ids(), peer.node_info(), peer.node_info_message(),
        std::vector<Signature>{Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, fill)))});
  };
  const std::vector<SharedPeerInfo> reply{signed_peer(5), signed_peer(6)};
  const auto peers = process_direct_bootstrap_peers(
      {record({other_key(9), lmk0_key(6)}), record({lmk0_key(7)}), record({lmk0_key(1)})}, routing, reply);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], reply[1]);  // the same shared peer info, signatures and all
  EXPECT_THAT(peers[1]->signatures(), IsEmpty());
  EXPECT_THAT(peers[1]->node_info().crypto_info_list(), ElementsAre(CryptoInfo::lmk0(lmk0_key(7).value())));
}

}  // namespace
}  // namespace lumerk::bootstrap_peers_test
