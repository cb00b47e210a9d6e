// Dial-info validation between whole cores on the simulated network: the
// asking side's outcomes (the receipt back out of band, in band, not at
// all, a send that never left, a stop, a call before start), the answering
// side's refusals and target rules, its budget per requester, and the
// redirect from behind each kind of NAT. The simulated network has IPv4
// addresses only: an IPv6 dial info has no flow or dial info to go over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timer.h"

namespace lumerk::sim::rpc_validate_dial_info_sim_test {
namespace {

using testing::HeaderKind;
using testing::SimCore;
using testing::SimCoreOptions;
using testing::SimCores;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TimerClock::now().time_since_epoch()).count();
}

NodeRef known_node(const SimCore& at, const SimCore& of) {
  return at.routing_table()->lookup_node_ref(of.node_id()).value().value();
}

SocketAddress socket_at(const Address& address, uint16_t port) {
  SocketAddress s;
  s.address = address;
  s.port = port;
  return s;
}

// A bare host's datagram socket that keeps what arrives.
struct Catcher {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> received;
  NodeIndex host;
  uint16_t port = 0;

  explicit Catcher(SimCores& cores) : host(cores.net().add_public_host()) {
    port = cores.net()
               .bind_datagram(host, 0,
                              [this](Datagram d) {
                                std::lock_guard lock(mutex);
                                received.push_back(std::move(d.data));
                              })
               .value();
  }
  DialInfo dial_info(SimCores& cores) const { return DialInfo::udp(socket_at(cores.net().address_of(host), port)); }
  std::optional<std::vector<uint8_t>> first() {
    std::lock_guard lock(mutex);
    if (received.empty()) return std::nullopt;
    return received.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

// Public cores that know each other; `validators` of them published.
struct PublicCores {
  SimCores cores;
  std::vector<SimCore*> c;

  PublicCores(uint64_t seed, int count, int published) : cores(seed) {
    for (int i = 0; i < count; ++i) c.push_back(cores.add_core());
    EXPECT_TRUE(cores.attach_all());
    cores.introduce_all();
    for (int i = 0; i < published; ++i) EXPECT_TRUE(testing::publish(*c[i], *c[(i + 1) % count])) << c[i]->name();
  }
  RPCResult<bool> validate(const SimCore& asker, const SimCore& peer, DialInfo dial_info, bool redirect) {
    return cores.run(asker.rpc()->rpc_call_validate_dial_info(known_node(asker, peer), std::move(dial_info), redirect));
  }
  // The same, with the simulated time the call took (measured inside the
  // run: the clock may run ahead while the test thread hands it over).
  RPCResult<bool> timed_validate(const SimCore& asker, const SimCore& peer, DialInfo dial_info, bool redirect,
                                 int64_t& took_ms) {
    return cores.run([&]() -> Awaitable<RPCResult<bool>> {
      const int64_t start = now_ms();
      auto validating = asker.rpc()->rpc_call_validate_dial_info(known_node(asker, peer), dial_info, redirect);
      RPCResult<bool> done = co_await std::move(validating);
      took_ms = now_ms() - start;
      co_return done;
    }());
  }
};

std::size_t lines_with(log::ScopedCapture& capture, std::string_view target, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture->matching(log::Level::Debug, target))
    if (r.message.find(text) != std::string::npos) ++n;
  return n;
}

TEST(ValidateDialInfoOnSim, ADialInfoThatListensIsProvedWellBeforeTheReceiptExpires) {
  PublicCores w(41, 2, 1);
  SimCore& peer = *w.c[0];
  SimCore& asker = *w.c[1];
  const DialInfo listener = testing::listener_dial_info(w.cores, asker, ProtocolType::UDP);
  int64_t took_ms = 0;
  const RPCResult<bool> proved = w.timed_validate(asker, peer, listener, false, took_ms);
  ASSERT_TRUE(proved) << proved.error().to_string();
  EXPECT_TRUE(*proved);
  EXPECT_LT(took_ms, 500);
  // The discovery's question is this one.
  const auto rpc = asker.context().component_directory()->lookup<DiscoveryRpc>();
  auto through_discovery = w.cores.run(rpc->rpc_call_validate_dial_info(
      std::make_shared<NodeRef>(known_node(asker, peer)),
      testing::listener_dial_info(w.cores, asker, ProtocolType::UDP), false, ReceiptProof::Arrival));
  ASSERT_TRUE(through_discovery) << through_discovery.error();
  EXPECT_TRUE(*through_discovery);
}

TEST(ValidateDialInfoOnSim, AReceiptBackInBandOrNotAtAllIsFalse) {
  PublicCores w(42, 2, 1);
  SimCore& peer = *w.c[0];
  SimCore& asker = *w.c[1];
  Catcher catcher(w.cores);
  log::ScopedCapture capture;

  // The peer sends the receipt to the catcher; it comes back in band.
  const bool in_band = w.cores.run([&]() -> Awaitable<bool> {
    auto call = spawn("validate", asker.rpc()->rpc_call_validate_dial_info(known_node(asker, peer),
                                                                           catcher.dial_info(w.cores), false));
    for (int i = 0; i < 100 && !catcher.first(); ++i) co_await lumerk::sleep(5);
    const std::optional<std::vector<uint8_t>> bytes = catcher.first();
    EXPECT_TRUE(bytes);
    if (bytes) {
      auto decoding = ReceiptRCP0::decode_signed(*bytes, *registry_crypto(asker.context()));
      APIResult<ReceiptRCP0> receipt = co_await std::move(decoding);
      EXPECT_TRUE(receipt);
      const NetworkNodeRefPtr from = std::make_shared<NodeRef>(known_node(asker, peer));
      const ReceiptManager receipts = asker.network_manager()->receipt_manager();
      auto handling = receipts.handle_receipt(*std::move(receipt), testing::returned_in_band(from));
      const NetworkResult<void> handled = co_await std::move(handling);
      EXPECT_TRUE(handled.is_value()) << handled.to_string();
    }
    RPCResult<bool> done = co_await call.join();
    EXPECT_TRUE(done) << done.error().to_string();
    co_return done&&* done;
  }());
  EXPECT_FALSE(in_band);
  EXPECT_EQ(lines_with(capture, "rpc", "validate_dial_info receipt should be returned out-of-band"), 1u);

  // Nobody returns it: false once it expired, a second or more later.
  int64_t took_ms = 0;
  const RPCResult<bool> silent = w.timed_validate(asker, peer, catcher.dial_info(w.cores), false, took_ms);
  ASSERT_TRUE(silent) << silent.error().to_string();
  EXPECT_FALSE(*silent);
  EXPECT_GE(took_ms, 1000);
  EXPECT_EQ(lines_with(capture, "rpc", "validate_dial_info receipt expired"), 1u);
  EXPECT_EQ(catcher.count(), 2u);
}

TEST(ValidateDialInfoOnSim, AnIpv6DialInfoHasNoWayToThePeerAndIsFalseAtOnce) {
  PublicCores w(43, 2, 1);
  SimCore& peer = *w.c[0];
  SimCore& asker = *w.c[1];
  w.cores.net().clear_trace();
  const DialInfo v6 = DialInfo::udp(SocketAddress::parse("[2a00:1450::1]:5150").value());
  int64_t took_ms = 0;
  const RPCResult<bool> result = w.timed_validate(asker, peer, v6, false, took_ms);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(*result);
  EXPECT_LT(took_ms, 100);
  // Nothing went to the peer over IPv4.
  EXPECT_TRUE(testing::sent_to_host(w.cores, peer.host()).empty());
}

TEST(ValidateDialInfoOnSim, BeforeStartAndAtAStopTheCallIsTryAgain) {
  SimCores cores(44);
  SimCore* peer = cores.add_core();
  SimCore* asker = cores.add_core();
  ASSERT_TRUE(peer && asker);
  // Not attached: the processor is not started; no receipt is made (the
  // network manager, which would make it, is not started either).
  ASSERT_TRUE(cores.attach(*peer));
  cores.introduce(*asker, *peer).value();
  const RPCResult<bool> early = cores.run(asker->rpc()->rpc_call_validate_dial_info(
      known_node(*asker, *peer), DialInfo::udp(SocketAddress::parse("11.9.9.9:5150").value()), false));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "[RPCError: TryAgain(not started up: Not started)]");

  ASSERT_TRUE(cores.attach(*asker));
  cores.introduce(*peer, *asker).value();
  ASSERT_TRUE(testing::publish(*peer, *asker));
  Catcher catcher(cores);
  const std::shared_ptr<RPCProcessor> rpc = asker->rpc();
  const RPCResult<bool> stopped = cores.run([&]() -> Awaitable<RPCResult<bool>> {
    auto call =
        spawn("validate", rpc->rpc_call_validate_dial_info(known_node(*asker, *peer), catcher.dial_info(cores), false));
    for (int i = 0; i < 100 && !catcher.first(); ++i) co_await lumerk::sleep(5);
    co_await rpc->shutdown();
    RPCResult<bool> done = co_await call.join();
    EXPECT_TRUE(rpc->startup());
    co_return done;
  }());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "[RPCError: TryAgain(not started up)]");
}

// --- the answering side ---

RPCStatementDetail validate_detail(DialInfo dial_info, bool redirect) {
  return RPCStatementDetail{
      set_validate_dial_info(std::move(dial_info), std::vector<uint8_t>(130, 5), redirect).value()};
}

DialInfo udp_at(std::string_view text) { return DialInfo::udp(SocketAddress::parse(std::string(text)).value()); }

TEST(ValidateDialInfoOnSim, TheAnsweringSidesRefusals) {
  PublicCores w(45, 3, 1);
  SimCore& peer = *w.c[0];
  SimCore& asker = *w.c[1];
  SimCore& unpublished = *w.c[2];
  const DialInfo asker_udp = testing::listener_dial_info(w.cores, asker, ProtocolType::UDP);
  const Flow from_asker = testing::flow_from(asker_udp);
  const std::string public_peer = "11.200.0.1:5150";
  const RPCStatementDetail message_detail{set_app_message({1, 2}).value()};
  std::vector<std::tuple<std::string, SimCore*, RPCStatementDetail, HeaderKind, std::string>> cases = {
      {"safety routed", &peer, validate_detail(asker_udp, false), HeaderKind::SafetyRouted,
       "InvalidMessage(validate_dial_info must be direct)"},
      {"private routed", &peer, validate_detail(asker_udp, false), HeaderKind::PrivateRouted,
       "InvalidMessage(validate_dial_info must be direct)"},
      {"no published peer info", &unpublished, validate_detail(asker_udp, false), HeaderKind::Direct,
       "ServiceUnavailable(validate dial info is not available)"},
      {"another statement", &peer, message_detail, HeaderKind::Direct, "InvalidMessage(not a validate dial info)"},
      {"loopback", &peer, validate_detail(udp_at("127.0.0.1:5150"), false), HeaderKind::Direct,
       "InvalidMessage(validate dial info target is not allowed)"},
      {"unspecified", &peer, validate_detail(udp_at("0.0.0.0:5150"), false), HeaderKind::Direct,
       "InvalidMessage(validate dial info target is not allowed)"},
      {"multicast", &peer, validate_detail(udp_at("224.0.0.251:5353"), false), HeaderKind::Direct,
       "InvalidMessage(validate dial info target is not allowed)"},
      {"private range", &peer, validate_detail(udp_at("10.1.2.3:5150"), false), HeaderKind::Direct,
       "InvalidMessage(validate dial info target is not allowed)"},
      {"port 0", &peer, validate_detail(udp_at("11.0.0.1:0"), false), HeaderKind::Direct,
       "InvalidMessage(validate dial info target is not allowed)"},
      {"redirect to a stranger's address", &peer, validate_detail(udp_at(public_peer), true), HeaderKind::Direct,
       "InvalidMessage(validate dial info target is not the requester's)"},
  };
  w.cores.net().clear_trace();
  for (auto& [name, at, detail, header, expected] : cases) {
    RPCMessage msg = testing::received_statement(w.cores, *at, asker, detail, from_asker, header);
    const RPCNetworkResult<> result = w.cores.run(at->rpc()->process_validate_dial_info(std::move(msg)));
    ASSERT_TRUE(result) << name << ": " << result.error().to_string();
    EXPECT_EQ(testing::outcome_text(*result), expected) << name;
  }
  // Nothing was sent for any of them.
  w.cores.run_for(50);
  for (const TraceEntry& e : w.cores.net().trace())
    EXPECT_NE(e.from.address, w.cores.net().address_of(peer.host())) << e.to_string();
}

TEST(ValidateDialInfoOnSim, ASignallingDialInfoClassTakesTheServiceAway) {
  PublicCores w(46, 2, 1);
  SimCore& peer = *w.c[0];
  SimCore& asker = *w.c[1];
  const DialInfo asker_udp = testing::listener_dial_info(w.cores, asker, ProtocolType::UDP);
  std::unique_ptr<RoutingDomainEditor> editor = peer.public_internet()->edit();
  editor->add_dial_info_detail(DialInfoDetail{DialInfoClass::PortRestrictedNAT, udp_at("11.0.77.1:6000")});
  editor->commit();
  ASSERT_TRUE(testing::publish(peer, asker));
  const auto& details = peer.published_peer_info()->node_info().dial_info_detail_list();
  ASSERT_TRUE(std::any_of(details.begin(), details.end(),
                          [](const DialInfoDetail& d) { return d.class_ == DialInfoClass::PortRestrictedNAT; }));
  RPCMessage msg = testing::received_statement(w.cores, peer, asker, validate_detail(asker_udp, false),
                                               testing::flow_from(asker_udp));
  const RPCNetworkResult<> result = w.cores.run(peer.rpc()->process_validate_dial_info(std::move(msg)));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->to_string(), "ServiceUnavailable(validate dial info is not available)");
}

TEST(ValidateDialInfoOnSim, TheNinthRequestOfAMinuteIsDroppedUnsent) {
  PublicCores w(47, 2, 1);
  SimCore& peer = *w.c[0];
  SimCore& asker = *w.c[1];
  Catcher catcher(w.cores);
  const Flow from_asker = testing::flow_from(testing::listener_dial_info(w.cores, asker, ProtocolType::UDP));
  for (int i = 1; i <= 9; ++i) {
    RPCMessage msg = testing::received_statement(w.cores, peer, asker,
                                                 validate_detail(catcher.dial_info(w.cores), false), from_asker);
    const RPCNetworkResult<> result = w.cores.run(peer.rpc()->process_validate_dial_info(std::move(msg)));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->to_string(), i <= 8 ? "Value" : "ServiceUnavailable(too many validate dial info requests)") << i;
  }
  w.cores.run_for(100);
  EXPECT_EQ(catcher.count(), 8u);
}

TEST(ValidateDialInfoOnSim, ARedirectAsksOneSuitablePeerAndNeverTheRequester) {
  PublicCores w(48, 4, 3);
  SimCore& peer = *w.c[0];
  SimCore& asker = *w.c[3];
  const DialInfo asker_udp = testing::listener_dial_info(w.cores, asker, ProtocolType::UDP);
  const Flow from_asker = testing::flow_from(asker_udp);

  // Two suitable peers: the first that takes the request sends the receipt;
  // the other is not asked.
  Catcher catcher(w.cores);
  w.cores.net().clear_trace();
  // The catcher's address is not the asker's: allowed only as its own.
  RPCMessage refused =
      testing::received_statement(w.cores, peer, asker, validate_detail(catcher.dial_info(w.cores), true), from_asker);
  EXPECT_EQ(w.cores.run(peer.rpc()->process_validate_dial_info(std::move(refused)))->to_string(),
            "InvalidMessage(validate dial info target is not the requester's)");
  const Flow from_catcher = testing::flow_from(catcher.dial_info(w.cores));
  RPCMessage msg = testing::received_statement(w.cores, peer, asker, validate_detail(catcher.dial_info(w.cores), true),
                                               from_catcher);
  const RPCNetworkResult<> result = w.cores.run(peer.rpc()->process_validate_dial_info(std::move(msg)));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->to_string(), "Value");
  w.cores.run_for(200);
  EXPECT_EQ(catcher.count(), 1u);
  std::size_t asked = 0;
  for (SimCore* other : {w.c[1], w.c[2]}) asked += testing::sent_to_host(w.cores, other->host()).empty() ? 0 : 1;
  EXPECT_EQ(asked, 1u);
}

TEST(ValidateDialInfoOnSim, ARedirectWithOnlyTheRequesterSuitableReachesNobody) {
  PublicCores two(49, 2, 2);
  const DialInfo second_udp = testing::listener_dial_info(two.cores, *two.c[1], ProtocolType::UDP);
  RPCMessage alone = testing::received_statement(two.cores, *two.c[0], *two.c[1], validate_detail(second_udp, true),
                                                 testing::flow_from(second_udp));
  EXPECT_EQ(testing::outcome_text(*two.cores.run(two.c[0]->rpc()->process_validate_dial_info(std::move(alone)))),
            "NoConnection(could not redirect, no peers were reachable)");
  // Nobody sends over WS here: no candidate at all.
  const SocketAddress at = second_udp.socket_address();
  const DialInfo ws = DialInfo::try_ws(at, "ws://" + at.to_string() + "/ws").value();
  RPCMessage unreachable = testing::received_statement(two.cores, *two.c[0], *two.c[1], validate_detail(ws, true),
                                                       testing::flow_from(second_udp));
  EXPECT_EQ(testing::outcome_text(*two.cores.run(two.c[0]->rpc()->process_validate_dial_info(std::move(unreachable)))),
            "NoConnection(no peers able to reach dialinfo '" + ws.to_string() + "')");
}

TEST(ValidateDialInfoOnSim, WhileTheNetworkIsStoppedAnOutOfBandReceiptIsNotSent) {
  SimCores cores(50);
  SimCore* core = cores.add_core();
  ASSERT_TRUE(core);
  log::ScopedCapture capture;
  cores.net().clear_trace();
  const Result<void, ErrorReport> sent = cores.run(
      core->network_manager()->send_out_of_band_receipt(udp_at("11.0.0.5:5150"), std::vector<uint8_t>(130, 1)));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(cores.net().trace().empty());
  EXPECT_EQ(
      lines_with(capture, "net", "not sending out-of-band receipt to udp|11.0.0.5:5150 because network is stopped"),
      1u);
}

// A requester behind each kind of NAT asks a public peer to have another
// node send the receipt to the address its NAT maps it to, then to send
// the receipt itself: what arrives is what the NAT lets in.
TEST(ValidateDialInfoOnSim, ARedirectFromBehindEachNatTypeEndsAsTheNatImplies) {
  struct Case {
    NatType nat;
    bool by_redirect;  // another node's fresh socket
    bool by_peer;      // the peer's fresh socket (same address, another port)
  };
  const std::vector<Case> cases = {
      {NatType::FullCone, true, true},
      {NatType::AddressRestricted, false, true},
      {NatType::PortRestricted, false, false},
      {NatType::Symmetric, false, false},
  };
  uint64_t seed = 60;
  for (const Case& c : cases) {
    SimCores cores(seed++);
    SimCore* peer = cores.add_core();
    SimCore* third = cores.add_core();
    SimCore* asker = cores.add_core(SimCoreOptions{c.nat, {}});
    ASSERT_TRUE(peer && third && asker);
    ASSERT_TRUE(cores.attach_all());
    cores.introduce_all();
    ASSERT_TRUE(testing::publish(*peer, *third));
    ASSERT_TRUE(testing::publish(*third, *peer));
    // The address the peer sees the asker's UDP listener at.
    const NodeRefFilter udp{RoutingDomainSet::all(),
                            DialInfoFilter{ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet::all()}};
    RPCResult<StatusOutcome> status =
        cores.run(asker->rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(known_node(*asker, *peer), udp))));
    ASSERT_TRUE(status && status->as_answer()) << static_cast<int>(c.nat);
    const SocketAddress seen = status->as_answer()->answer.answer.opt_sender_info.value().socket_address;
    const DialInfo mapped = DialInfo::udp(seen);

    const RPCResult<bool> redirected =
        cores.run(asker->rpc()->rpc_call_validate_dial_info(known_node(*asker, *peer), mapped, true));
    ASSERT_TRUE(redirected) << redirected.error().to_string();
    EXPECT_EQ(*redirected, c.by_redirect) << "redirect, NAT " << static_cast<int>(c.nat);
    const RPCResult<bool> direct =
        cores.run(asker->rpc()->rpc_call_validate_dial_info(known_node(*asker, *peer), mapped, false));
    ASSERT_TRUE(direct) << direct.error().to_string();
    EXPECT_EQ(*direct, c.by_peer) << "peer, NAT " << static_cast<int>(c.nat);
  }
}

// A redirected receipt from an address the asker has sent to lately is no
// proof that strangers get through, when the asker asks for that proof: a
// full-cone NAT and an address-restricted one let it in alike. A receipt
// from a node the asker never sent to still proves a full cone; without
// the redirect nothing changes.
TEST(ValidateDialInfoOnSim, ARedirectedReceiptFromAnAddressTheAskerSendsToProvesNoFullCone) {
  struct Case {
    NatType nat;
    bool asker_sends_to_third;
    bool redirected;  // with ReceiptProof::FromStranger
    bool arrival;     // with ReceiptProof::Arrival
  };
  const std::vector<Case> cases = {
      {NatType::FullCone, false, true, true},
      {NatType::FullCone, true, false, true},
      {NatType::AddressRestricted, true, false, true},
      {NatType::AddressRestricted, false, false, false},
  };
  uint64_t seed = 70;
  for (const Case& c : cases) {
    const std::string name = std::string(to_string(c.nat)) +
                             (c.asker_sends_to_third ? ", sending to the third" : ", a stranger to it");
    SimCores cores(seed++);
    SimCore* peer = cores.add_core();
    SimCore* third = cores.add_core();
    SimCore* asker = cores.add_core(SimCoreOptions{c.nat, {}});
    ASSERT_TRUE(peer && third && asker);
    ASSERT_TRUE(cores.attach_all());
    ASSERT_TRUE(testing::publish(*peer, *third));
    ASSERT_TRUE(testing::publish(*third, *peer));
    cores.introduce(*peer, *third).value();
    cores.introduce(*third, *peer).value();
    cores.introduce(*asker, *peer).value();
    const NodeRefFilter udp{RoutingDomainSet::all(),
                            DialInfoFilter{ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet::all()}};
    const auto status_to = [&](const SimCore& to) {
      return cores.run(
          asker->rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(known_node(*asker, to), udp))));
    };
    RPCResult<StatusOutcome> status = status_to(*peer);
    ASSERT_TRUE(status && status->as_answer()) << name;
    const DialInfo mapped = DialInfo::udp(status->as_answer()->answer.answer.opt_sender_info.value().socket_address);
    if (c.asker_sends_to_third) {
      cores.introduce(*asker, *third).value();
      ASSERT_TRUE(status_to(*third)) << name;
    }

    const RPCResult<bool> redirected = cores.run(
        asker->rpc()->rpc_call_validate_dial_info(known_node(*asker, *peer), mapped, true, ReceiptProof::FromStranger));
    ASSERT_TRUE(redirected) << name << ": " << redirected.error().to_string();
    EXPECT_EQ(*redirected, c.redirected) << name;
    const RPCResult<bool> arrival =
        cores.run(asker->rpc()->rpc_call_validate_dial_info(known_node(*asker, *peer), mapped, true));
    ASSERT_TRUE(arrival) << name << ": " << arrival.error().to_string();
    EXPECT_EQ(*arrival, c.arrival) << name;
    // The restricted check's question, never redirected, is not touched.
    const RPCResult<bool> direct = cores.run(asker->rpc()->rpc_call_validate_dial_info(
        known_node(*asker, *peer), mapped, false, ReceiptProof::FromStranger));
    ASSERT_TRUE(direct) << name << ": " << direct.error().to_string();
    EXPECT_TRUE(*direct) << name;
  }
}

// The whole discovery of a core behind a NAT. Five public reporters know
// one validator and not each other, so a reporter asked to redirect has the
// validator send the receipt; the core knows the five, and sends to the
// validator as well when it knows it. Behind an address-restricted NAT that
// validator's receipt gets in and once made the core FullConeNAT, published
// without a relay; it must end AddressRestrictedNAT with a relay. Behind a
// full-cone NAT, with a validator the core has never sent to, it is still
// FullConeNAT (its TCP dial info, which no NAT lets a stream in to, may
// take a relay all the same).
TEST(ValidateDialInfoOnSim, ANatIsClassifiedFullConeOnlyByAReceiptFromAStranger) {
  struct Case {
    NatType nat;
    bool knows_validator;
    DialInfoClass expected;
    bool needs_relay;
  };
  const std::vector<Case> cases = {
      {NatType::AddressRestricted, true, DialInfoClass::AddressRestrictedNAT, true},
      {NatType::FullCone, false, DialInfoClass::FullConeNAT, false},
  };
  uint64_t seed = 80;
  for (const Case& c : cases) {
    const std::string name(to_string(c.nat));
    SimCores cores(seed++);
    SimCoreOptions quiet;
    quiet.adjust_routing_domain_hooks = [](RoutingDomainControllerHooks& hooks) {
      testing::keep_tick_off_peer_discovery(hooks);
      hooks.private_route_management = testing::idle_tick_routine();
    };
    SimCore* validator = cores.add_core(quiet);
    ASSERT_TRUE(validator);
    std::vector<SimCore*> reporters;
    for (int i = 0; i < 5; ++i) reporters.push_back(cores.add_core(quiet));
    SimCoreOptions behind = quiet;
    behind.nat = c.nat;
    SimCore* node = cores.add_core(behind);
    ASSERT_TRUE(node && std::all_of(reporters.begin(), reporters.end(), [](SimCore* r) { return r != nullptr; }));
    ASSERT_TRUE(cores.attach_all());
    ASSERT_TRUE(testing::publish(*validator, *reporters[0]));
    for (SimCore* r : reporters) ASSERT_TRUE(testing::publish(*r, *validator)) << r->name();
    for (SimCore* r : reporters) {
      cores.introduce(*validator, *r).value();
      cores.introduce(*r, *validator).value();
      cores.introduce(*node, *r).value();
    }
    if (c.knows_validator) cores.introduce(*node, *validator).value();

    const auto udp_detail = [&]() -> std::optional<DialInfoDetail> {
      const SharedPeerInfo published = node->published_peer_info();
      if (!published) return std::nullopt;
      for (const DialInfoDetail& d : published->node_info().dial_info_detail_list())
        if (d.dial_info.protocol_type() == ProtocolType::UDP) return d;
      return std::nullopt;
    };
    ASSERT_TRUE(cores.run_until([&] { return udp_detail().has_value(); }, 60'000)) << name << ": never published";
    EXPECT_EQ(udp_detail()->class_, c.expected) << name << ": " << udp_detail()->to_string();
    if (c.needs_relay) EXPECT_FALSE(node->published_peer_info()->node_info().relay_info_list().empty()) << name;
  }
}

}  // namespace
}  // namespace lumerk::sim::rpc_validate_dial_info_sim_test
