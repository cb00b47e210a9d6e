// Routed operations between eight whole cores on the simulated network
// (route_world.h): the sender imports the receiver's three-hop private
// route and sends app messages to it over a two-hop safety route and
// without one, and the receiver sends to its own route.
//
// The negative cases replay a real statement, changed, to the node that
// got it, through that node's own handler. Routes hold at most four hops
// (the allocation refuses longer inbound routes): a routed operation
// carries at most three signatures, so the fourth signing hop refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/route_world.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::rpc_route_sim_test {
namespace {

using testing::RouteWorld;
using testing::SeenAppMessage;
using testing::SeenRoute;
using testing::SimCore;
using testing::SimCores;

constexpr std::size_t kSender = testing::kRouteSender;
constexpr std::size_t kReceiver = testing::kRouteReceiver;
constexpr std::size_t kNoRelay = testing::kRouteNoRelay;

std::string outcome_text(const RPCNetworkResult<>& r) { return testing::routed_outcome_text(r); }

class RoutedOperationsOnSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new RouteWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world_ && world_->ready);
    world_->watch->clear();
    world_->cores.net().set_default_link(LinkParams{});
  }

  static RouteWorld* world_;
};
RouteWorld* RoutedOperationsOnSim::world_ = nullptr;

SafetySelection safe(uint64_t hops, std::optional<RouteId> preferred = std::nullopt) {
  return SafetySelection::safe(
      SafetySpec{std::move(preferred), hops, Stability::Reliable, Sequencing::PreferUnordered});
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Whether `secret` with the statement's safety route key opens its
// operation.
bool opens(SimCore& core, const SeenRoute& seen, const SecretKey& secret) {
  const CryptoSystemGuard system = *registry_crypto(core.context())->get(kCryptoKindLMK0);
  const APIResult<SharedSecret> shared = system->cached_dh(seen.safety_route->public_key, secret);
  if (!shared) return false;
  return static_cast<bool>(
      system->decrypt_aead(seen.operation().data(), seen.operation().nonce(), *shared, std::nullopt));
}

TEST_F(RoutedOperationsOnSim, ASafeAppMessageTravelsBothRoutesAndOnlyTheReceiverOpensIt) {
  RouteWorld& w = *world_;
  const std::string text = "safe message over two routes";
  const RPCNetworkResult<> sent = w.send(kSender, w.route, safe(2), text);
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(sent->is_value()) << sent->to_string();
  ASSERT_TRUE(w.await_delivered(1));
  w.cores.run_for(500);

  // Delivered once, to the receiver, over its route, with the reply spec.
  const std::vector<SeenAppMessage> apps = w.watch->app_copies();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(w.delivered->load(), 1);
  {
    std::lock_guard lock(w.delivered_route_ids->first);
    ASSERT_FALSE(w.delivered_route_ids->second.empty());
    EXPECT_EQ(w.delivered_route_ids->second.back(), std::optional(w.route_id()));
  }
  EXPECT_EQ(apps[0].at, kReceiver);
  EXPECT_EQ(apps[0].message, bytes_of(text));
  const auto* header = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&apps[0].header.detail.value);
  ASSERT_NE(header, nullptr) << apps[0].header.detail.desc();
  EXPECT_EQ(header->private_route, w.route_key());
  EXPECT_EQ(header->safety_spec.hop_count, 3u);
  EXPECT_EQ(header->safety_spec.preferred_route, std::optional(w.route_id()));
  EXPECT_NE(header->remote_safety_route, w.core(kSender).routing_table()->public_key(kCryptoKindLMK0));
  // The receiving route set counts what arrived over it (over UDP).
  const bool recorded = w.route_info()->stats.read([](const RouteStats& s) {
    const RouteOrderingStats* unordered = s.ordering_stats(SequenceOrdering::Unordered);
    return unordered && unordered->last_question_rcvd_ts.has_value();
  });
  EXPECT_TRUE(recorded);

  // Two safety hops, then the three private hops from the first, then the
  // receiver; nobody refused anything.
  const std::vector<SeenRoute> routes = w.watch->route_copies();
  ASSERT_EQ(routes.size(), 6u);
  std::vector<std::size_t> safety_hops, private_hops;
  for (const SeenRoute& r : routes) {
    EXPECT_EQ(r.outcome, "Value") << "at core" << r.at;
    // The outer statement is never signed, and only the private hops
    // before the last sign the operation.
    EXPECT_FALSE(r.signer) << "at core" << r.at;
    if (std::holds_alternative<RouteHopData>(r.safety_route->hops.value))
      safety_hops.push_back(r.at);
    else if (r.at != kReceiver)
      private_hops.push_back(r.at);
  }
  EXPECT_EQ(safety_hops.size(), 2u);
  EXPECT_EQ(private_hops, w.private_hops());
  const SeenRoute& at_end = routes.back();
  ASSERT_EQ(at_end.at, kReceiver);
  EXPECT_EQ(at_end.operation().signatures().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PrivateRouteHops::Empty>(
      std::get<SharedPrivateRoute>(at_end.safety_route->hops.value)->hops.value));

  // No hop's view holds the message, and no hop's node key opens the
  // operation; the receiver's route secret does.
  const SecretKey route_secret = w.route_info()->get_secret_key(w.route_key()).value();
  for (const SeenRoute& r : routes) {
    EXPECT_FALSE(contains(r.operation().data(), bytes_of(text))) << "at core" << r.at;
    EXPECT_FALSE(opens(w.core(r.at), r, w.core(r.at).routing_table()->secret_key(kCryptoKindLMK0)))
        << "core" << r.at << " opened the operation";
  }
  EXPECT_TRUE(opens(w.core(kReceiver), at_end, route_secret));
}

// Each private hop with another after it passes the operation on with one
// signature more, its own over the data it got; nothing else changes. The
// last hop adds none.
TEST_F(RoutedOperationsOnSim, EachSigningHopAddsItsOwnSignatureOverTheDataItGotAndNothingElse) {
  RouteWorld& w = *world_;
  ASSERT_TRUE(w.send(kSender, w.route, safe(2), "signed on the way")->is_value());
  ASSERT_TRUE(w.await_delivered(1));
  w.cores.run_for(500);
  const std::vector<SeenRoute> routes = w.watch->route_copies();
  const auto on_private_route = [&](std::size_t at) -> const SeenRoute* {
    const auto it = std::find_if(routes.begin(), routes.end(), [&](const SeenRoute& r) {
      return r.at == at && std::holds_alternative<SharedPrivateRoute>(r.safety_route->hops.value);
    });
    return it == routes.end() ? nullptr : &*it;
  };
  std::vector<std::size_t> road = w.private_hops();
  road.push_back(kReceiver);
  for (std::size_t i = 0; i + 1 < road.size(); ++i) {
    SCOPED_TRACE("hop " + std::to_string(i) + " at core" + std::to_string(road[i]));
    const SeenRoute* got = on_private_route(road[i]);
    const SeenRoute* passed = on_private_route(road[i + 1]);
    ASSERT_TRUE(got && passed);
    EXPECT_EQ(got->outcome, "Value");
    std::vector<Signature> expected = got->operation().signatures();
    if (i + 2 < road.size()) {
      SimCore& hop = w.core(road[i]);
      const CryptoSystemGuard system = *registry_crypto(hop.context())->get(kCryptoKindLMK0);
      const APIResult<Signature> own = system->sign(hop.routing_table()->public_key(kCryptoKindLMK0),
                                                    hop.routing_table()->secret_key(kCryptoKindLMK0),
                                                    got->operation().data());
      ASSERT_TRUE(own);
      expected.push_back(*own);
    }
    EXPECT_EQ(passed->operation().signatures(), expected);
    EXPECT_EQ(passed->operation().data(), got->operation().data());
    EXPECT_EQ(passed->operation().nonce(), got->operation().nonce());
    EXPECT_EQ(passed->operation().sequencing(), got->operation().sequencing());
    EXPECT_EQ(passed->safety_route->public_key, got->safety_route->public_key);
    EXPECT_EQ(std::get<SharedPrivateRoute>(passed->safety_route->hops.value)->public_key, w.route_key());
  }
}

TEST_F(RoutedOperationsOnSim, AnUnsafeAppMessageGoesStraightToTheRoutesFirstHop) {
  RouteWorld& w = *world_;
  const RPCNetworkResult<> sent = w.send(kSender, w.route, SafetySelection::unsafe(), "unsafe");
  ASSERT_TRUE(sent && sent->is_value()) << (sent ? sent->to_string() : sent.error().to_string());
  ASSERT_TRUE(w.await_delivered(1));
  w.cores.run_for(500);

  const std::vector<SeenRoute> routes = w.watch->route_copies();
  ASSERT_EQ(routes.size(), 4u);
  const SeenRoute& first = routes.front();
  EXPECT_EQ(first.at, w.private_hops().front());
  EXPECT_EQ(first.header.direct_sender_node_id(), w.core(kSender).node_id());
  EXPECT_EQ(first.safety_route->public_key, w.core(kSender).routing_table()->public_key(kCryptoKindLMK0));
  const std::vector<SeenAppMessage> apps = w.watch->app_copies();
  ASSERT_EQ(apps.size(), 1u);
  const auto* header = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&apps[0].header.detail.value);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->remote_safety_route, w.core(kSender).routing_table()->public_key(kCryptoKindLMK0));
}

TEST_F(RoutedOperationsOnSim, ALoopbackOpensTheNextLayerAtTheLastSafetyHopWithoutASelfSend) {
  RouteWorld& w = *world_;
  const RPCNetworkResult<> sent = w.send(kReceiver, w.route, safe(3, w.route_id()), "loopback");
  ASSERT_TRUE(sent && sent->is_value()) << (sent ? sent->to_string() : sent.error().to_string());
  ASSERT_TRUE(w.await_delivered(1));
  w.cores.run_for(500);

  // Out over the set's hops (index 0 first) and back over them: the route's
  // first hop handles one statement only, its own layer opened in place.
  const std::vector<std::size_t> hops = w.private_hops();  // first hop first
  std::vector<std::size_t> at;
  for (const SeenRoute& r : w.watch->route_copies()) {
    EXPECT_EQ(r.outcome, "Value") << "at core" << r.at;
    at.push_back(r.at);
  }
  const std::vector<std::size_t> expected = {hops[2], hops[1], hops[0], hops[1], hops[2], kReceiver};
  EXPECT_EQ(at, expected);
  const std::vector<SeenAppMessage> apps = w.watch->app_copies();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RPCMessageHeaderDetailPrivateRouted>(apps[0].header.detail.value));
}

TEST_F(RoutedOperationsOnSim, DuplicatedDatagramsDeliverNoAppMessageTwice) {
  RouteWorld& w = *world_;
  LinkParams link;
  link.duplication = 0.05;
  w.cores.net().set_default_link(link);
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    const RPCNetworkResult<> sent = w.send(kSender, w.route, safe(2), "dup " + std::to_string(i));
    ASSERT_TRUE(sent && sent->is_value()) << i;
  }
  EXPECT_TRUE(w.await_delivered(kMessages));
  w.cores.run_for(2'000);
  std::map<std::vector<uint8_t>, int> counts;
  for (const SeenAppMessage& m : w.watch->app_copies()) ++counts[m.message];
  EXPECT_EQ(counts.size(), std::size_t(kMessages));
  for (const auto& [message, n] : counts) EXPECT_EQ(n, 1) << std::string(message.begin(), message.end());
  bool duplicated = false;
  for (const TraceEntry& e : w.cores.net().trace()) duplicated = duplicated || e.kind == TraceKind::Duplicated;
  EXPECT_TRUE(duplicated) << "no datagram was duplicated";
}

// Changed copies of one real road: every refusal at the node that checks,
// and nothing more reaches the receiver's application.
TEST_F(RoutedOperationsOnSim, ChangedStatementsAreRefusedWhereTheyAreChecked) {
  RouteWorld& w = *world_;
  ASSERT_TRUE(w.send(kSender, w.route, safe(2), "original")->is_value());
  ASSERT_TRUE(w.await_delivered(1));
  w.cores.run_for(500);
  const std::vector<SeenRoute> routes = w.watch->route_copies();
  ASSERT_EQ(routes.size(), 6u);
  const auto find = [&](auto&& match) -> const SeenRoute& {
    const auto it = std::find_if(routes.begin(), routes.end(), match);
    EXPECT_NE(it, routes.end());
    return it == routes.end() ? routes.front() : *it;
  };
  const SeenRoute& safety_hop =
      find([](const SeenRoute& r) { return std::holds_alternative<RouteHopData>(r.safety_route->hops.value); });
  // The route's second hop: another hop follows, so it signs.
  const std::size_t second_hop = w.private_hops()[1];
  const SeenRoute& signing_hop = find([&](const SeenRoute& r) {
    return r.at == second_hop && std::holds_alternative<SharedPrivateRoute>(r.safety_route->hops.value);
  });
  const SeenRoute& at_end =
      find([](const SeenRoute& r) { return r.at == kReceiver && r.operation().signatures().size() == 2; });
  const int delivered_before = w.delivered->load();

  const auto with_signatures = [](const RoutedOperation& op, std::vector<Signature> signatures) {
    return RoutedOperation::create(op.origin_routing_domain(), op.sequencing(), std::move(signatures), op.nonce(),
                                   op.data())
        .value();
  };
  const auto with_nonce = [](const RoutedOperation& op, Nonce nonce) {
    return RoutedOperation::create(op.origin_routing_domain(), op.sequencing(), op.signatures(), std::move(nonce),
                                   op.data())
        .value();
  };
  const auto flipped = [](std::vector<uint8_t> b) {
    b[b.size() / 2] ^= 0x01;
    return b;
  };

  {
    SCOPED_TRACE("a flipped signature byte");
    log::ScopedCapture capture;
    std::vector<Signature> signatures = at_end.operation().signatures();
    std::vector<uint8_t> raw(signatures[1].value().bytes().begin(), signatures[1].value().bytes().end());
    signatures[1] = Signature(signatures[1].kind(), BareSignature(flipped(raw)));
    EXPECT_EQ(outcome_text(w.replay(at_end, at_end.safety_route, with_signatures(at_end.operation(), signatures))),
              "InvalidMessage: signatures did not validate for private route");
    bool logged = false;
    for (const log::Record& r : capture->matching(log::Level::Debug, "rtab"))
      logged = logged || r.message.starts_with("invalid signature for hop 1 at ");
    EXPECT_TRUE(logged);
  }
  {
    SCOPED_TRACE("delivered by a node that is no hop");
    RPCMessage from_sender =
        testing::received_statement(w.cores, w.core(kReceiver), w.core(kSender),
                                    RPCStatementDetail{RPCOperationRoute(at_end.safety_route, at_end.operation())},
                                    at_end.header.detail.direct().flow);
    log::ScopedCapture capture;
    EXPECT_EQ(outcome_text(w.replay(at_end, at_end.safety_route, at_end.operation(), from_sender.header)),
              "InvalidMessage: signatures did not validate for private route");
    bool logged = false;
    for (const log::Record& r : capture->matching(log::Level::Debug, "rtab"))
      logged = logged || r.message.starts_with("received routed operation from the wrong hop (");
    EXPECT_TRUE(logged);
  }
  {
    SCOPED_TRACE("a fourth signature");
    const std::vector<Signature> three(3, at_end.operation().signatures().front());
    const std::string outcome =
        outcome_text(w.replay(signing_hop, signing_hop.safety_route, with_signatures(signing_hop.operation(), three)));
    EXPECT_TRUE(outcome.starts_with("InvalidMessage: too many signatures: ")) << outcome;
  }
  {
    SCOPED_TRACE("a changed nonce of the operation");
    const std::vector<uint8_t> nonce = flipped(
        std::vector<uint8_t>(at_end.operation().nonce().bytes().begin(), at_end.operation().nonce().bytes().end()));
    EXPECT_EQ(outcome_text(w.replay(at_end, at_end.safety_route, with_nonce(at_end.operation(), Nonce(nonce)))),
              "InvalidMessage: decryption of routed operation failed");
  }
  {
    SCOPED_TRACE("a changed blob of a private hop");
    const SharedPrivateRoute& pr = std::get<SharedPrivateRoute>(signing_hop.safety_route->hops.value);
    RouteHopData data = std::get<RouteHopData>(pr->hops.value);
    data.blob = flipped(data.blob);
    auto changed = std::make_shared<const SafetyRoute>(SafetyRoute{
        signing_hop.safety_route->public_key,
        SafetyRouteHops{std::make_shared<const PrivateRoute>(PrivateRoute{pr->public_key, PrivateRouteHops{data}})}});
    const std::string outcome = outcome_text(w.replay(signing_hop, changed, signing_hop.operation()));
    EXPECT_TRUE(outcome.starts_with("InvalidMessage: unable to decrypt private route hop data: ")) << outcome;
  }
  {
    SCOPED_TRACE("a changed blob of a safety hop");
    RouteHopData data = std::get<RouteHopData>(safety_hop.safety_route->hops.value);
    data.blob = flipped(data.blob);
    auto changed =
        std::make_shared<const SafetyRoute>(SafetyRoute{safety_hop.safety_route->public_key, SafetyRouteHops{data}});
    EXPECT_EQ(outcome_text(w.replay(safety_hop, changed, safety_hop.operation())),
              "InvalidMessage: failed to decrypt route hop data for safety route hop");
  }
  {
    SCOPED_TRACE("a middle hop at a node without ROUT");
    SeenRoute elsewhere = signing_hop;
    elsewhere.at = kNoRelay;
    RPCMessage from_sender = testing::received_statement(
        w.cores, w.core(kNoRelay), w.core(kSender),
        RPCStatementDetail{RPCOperationRoute(signing_hop.safety_route, signing_hop.operation())},
        signing_hop.header.detail.direct().flow);
    EXPECT_EQ(outcome_text(w.replay(elsewhere, signing_hop.safety_route, signing_hop.operation(), from_sender.header)),
              "ServiceUnavailable: route is not available");
  }
  {
    SCOPED_TRACE("a statement that came routed");
    RPCMessage routed = testing::received_statement(
        w.cores, w.core(signing_hop.at), w.core(kSender),
        RPCStatementDetail{RPCOperationRoute(signing_hop.safety_route, signing_hop.operation())},
        signing_hop.header.detail.direct().flow, testing::HeaderKind::SafetyRouted);
    EXPECT_EQ(outcome_text(w.replay(signing_hop, signing_hop.safety_route, signing_hop.operation(), routed.header)),
              "InvalidMessage: route operation can not be inside route");
  }
  w.cores.run_for(1'000);
  EXPECT_EQ(w.delivered->load(), delivered_before);
}

// A hop reads a layer on its own task only when the verified-signature
// cache vouches for the peer info the layer names; one it cannot vouch
// for is checked in full, each time, and refused; the genuine layer is
// forwarded on each path.
TEST_F(RoutedOperationsOnSim, ALayerNamingAForgedPeerInfoIsRefusedEachTimeTheGenuineOneForwarded) {
  RouteWorld& w = *world_;
  ASSERT_TRUE(w.send(kSender, w.route, safe(2), "layer")->is_value());
  ASSERT_TRUE(w.await_delivered(1));
  w.cores.run_for(500);
  const std::size_t second_hop = w.private_hops()[1];
  const std::vector<SeenRoute> routes = w.watch->route_copies();
  const auto seen = std::find_if(routes.begin(), routes.end(), [&](const SeenRoute& r) {
    return r.at == second_hop && std::holds_alternative<SharedPrivateRoute>(r.safety_route->hops.value);
  });
  ASSERT_NE(seen, routes.end());
  const SharedPrivateRoute& pr = std::get<SharedPrivateRoute>(seen->safety_route->hops.value);
  const RouteHopData& layer = std::get<RouteHopData>(pr->hops.value);

  // The layer opened as the hop opens it, and the next node's peer info in it.
  SimCore& hop = w.core(second_hop);
  const CryptoSystemGuard system = *registry_crypto(hop.context())->get(kCryptoKindLMK0);
  const SharedSecret shared =
      system->cached_dh(pr->public_key, hop.routing_table()->secret_key(kCryptoKindLMK0)).value();
  const OperationDecodeContext context{hop.context().component_directory(), seen->operation().origin_routing_domain()};
  const RouteHop opened =
      read_private_hop_plaintext(context, system->decrypt_aead(layer.blob, layer.nonce, shared, std::nullopt).value())
          .value();
  const SharedPeerInfo* next = std::get_if<SharedPeerInfo>(&opened.node.value);
  ASSERT_TRUE(next && *next) << "the hop's layer names the next node by id";

  // The same layer naming the peer info with a signature of another key.
  const KeyPair forger = system->generate_keypair();
  const PeerInfo& genuine = **next;
  const Signature forged_signature =
      system->sign(key_pair_public(forger), key_pair_secret(forger), genuine.node_info_message()).value();
  RouteHop forged_hop = opened;
  forged_hop.node = RouteNode::peer_info(std::make_shared<const PeerInfo>(
      genuine.routing_domain(), genuine.node_ids(), genuine.node_info(), genuine.node_info_message(),
      std::vector<Signature>(genuine.signatures().size(), forged_signature)));
  const RPCResult<RouteHop> full_check = read_private_hop_plaintext(context, private_hop_plaintext(forged_hop).value());
  ASSERT_FALSE(full_check);
  const Nonce nonce = system->random_nonce();
  std::vector<uint8_t> plaintext = private_hop_plaintext(forged_hop).value();
  const RouteHopData forged_layer{nonce, system->encrypt_aead(plaintext, nonce, shared, std::nullopt).value()};
  auto forged = std::make_shared<const SafetyRoute>(
      SafetyRoute{seen->safety_route->public_key, SafetyRouteHops{std::make_shared<const PrivateRoute>(
                                                      PrivateRoute{pr->public_key, PrivateRouteHops{forged_layer}})}});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(outcome_text(w.replay(*seen, forged, seen->operation())),
              outcome_text(RPCNetworkResult<>(err(full_check.error()))));
    EXPECT_TRUE(w.replay(*seen, seen->safety_route, seen->operation())->is_value());
  }
  // What the replays sent on arrives before the next test.
  w.cores.run_for(1'000);
}

}  // namespace
}  // namespace lumerk::sim::rpc_route_sim_test
