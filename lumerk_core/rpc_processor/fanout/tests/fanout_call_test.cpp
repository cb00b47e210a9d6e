// One node's find-node call as a fanout search takes it: the mapping of its
// outcome to peers and a disposition, and the capability check of the
// peers it returned.
#include <gtest/gtest.h>

#include "lumerk_core/crypto/envelope/envelope.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"

namespace lumerk::fanout_call_test {
namespace {

SharedPeerInfo peer_offering(std::vector<Capability> capabilities) {
  NodeInfo info = NodeInfo::create(1, {kEnvelopeVersionENV0}, {}, std::move(capabilities), ProtocolTypeSet::all(),
                                   AddressTypeSet::all(), {}, {});
  return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup{}, std::move(info),
                                          std::vector<uint8_t>{1}, std::vector<Signature>{});
}

TEST(FanoutCallTest, FindNodeOutcomesMapToDispositions) {
  const PeerList two = {peer_offering({}), peer_offering({})};
  struct Case {
    const char* name;
    RPCNetworkResult<PeerList> result;
    std::optional<FanoutCallDisposition> disposition;  // none: the error passes on
    std::size_t peers;
  };
  const std::vector<Case> cases = {
      {"error", err(RPCError::internal("boom")), std::nullopt, 0},
      {"timeout", NetworkResult<PeerList>::timeout(), FanoutCallDisposition::Timeout, 0},
      {"unavailable", NetworkResult<PeerList>::service_unavailable("busy"), FanoutCallDisposition::Rejected, 0},
      {"no connection", NetworkResult<PeerList>::no_connection(io_error(IoErrorKind::Other)),
       FanoutCallDisposition::Rejected, 0},
      {"already exists", NetworkResult<PeerList>::already_exists(io_error(IoErrorKind::Other)),
       FanoutCallDisposition::Rejected, 0},
      {"invalid answer", NetworkResult<PeerList>::invalid_message("not a find_node answer"),
       FanoutCallDisposition::Rejected, 0},
      {"answered", NetworkResult<PeerList>::ok(two), FanoutCallDisposition::Accepted, 2},
      {"answered with none", NetworkResult<PeerList>::ok({}), FanoutCallDisposition::Accepted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPCResult<FanoutCallOutput> out = find_node_fanout_output(c.result);
    ASSERT_EQ(out.has_value(), c.disposition.has_value());
    if (!out) {
      EXPECT_EQ(out.error().to_string(), "[RPCError: Internal(boom)]");
      continue;
    }
    EXPECT_EQ(out->disposition, *c.disposition);
    EXPECT_EQ(out->peers.size(), c.peers);
  }
}

TEST(FanoutCallTest, EveryPeerMustOfferEveryCapabilityAskedFor) {
  const Capability a = Capability::from_chars("ROUT");
  const Capability b = Capability::from_chars("SGNL");
  const PeerList both = {peer_offering({b, a}), peer_offering({a, b})};
  PeerList one_short = both;
  one_short.push_back(peer_offering({a}));
  EXPECT_TRUE(peers_meet_capabilities(both, {a, b}));
  EXPECT_FALSE(peers_meet_capabilities(one_short, {a, b}));
  EXPECT_TRUE(peers_meet_capabilities(one_short, {}));
  EXPECT_TRUE(peers_meet_capabilities({}, {a, b}));
}

}  // namespace
}  // namespace lumerk::fanout_call_test
