// Signals between whole cores on the simulated network, handed to the
// signalled core's handler in-process on the flow a test chooses: how the
// receipt goes back after a reverse connect, where a hole punch goes and
// when the receipt follows it, and the refusals. What left the signalled
// core is read from the router's trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/node_refs/destination.h"

namespace lumerk::sim::rpc_signal_sim_test {
namespace {

using testing::HeaderKind;
using testing::SimCore;
using testing::SimCoreOptions;
using testing::SimCores;

// The signalled core published; the asker introduced to it.
struct SignalCores {
  SimCores cores;
  SimCore* signalled;
  SimCore* asker;

  explicit SignalCores(uint64_t seed, SimCoreOptions asker_options = {}) : cores(seed) {
    signalled = cores.add_core();
    asker = cores.add_core(std::move(asker_options));
    EXPECT_TRUE(cores.attach_all());
    cores.introduce_all();
    EXPECT_TRUE(testing::publish(*signalled, *asker));
    EXPECT_TRUE(testing::publish(*asker, *signalled));
  }

  RPCNetworkResult<> handle(SignalInfo info, Flow flow, HeaderKind header = HeaderKind::Direct) {
    RPCMessage msg = testing::received_statement(
        cores, *signalled, *asker, RPCStatementDetail{RPCOperationSignal(std::move(info))}, std::move(flow), header);
    return cores.run(signalled->rpc()->process_signal(std::move(msg)));
  }
  // What left the signalled core for the asker's host (a short window: the
  // cores' own traffic goes on beside it).
  std::vector<TraceEntry> to_asker() {
    cores.run_for(30);
    std::vector<TraceEntry> out;
    const Address from = cores.net().address_of(signalled->host());
    for (const TraceEntry& e : testing::sent_to_host(cores, asker->host()))
      if (e.from.address == from) out.push_back(e);
    return out;
  }
};

// The hole punches among them: the only empty datagrams.
std::vector<TraceEntry> punches(const std::vector<TraceEntry>& entries) {
  std::vector<TraceEntry> out;
  for (const TraceEntry& e : entries)
    if (e.bytes == 0 && e.protocol == ProtocolType::UDP) out.push_back(e);
  return out;
}

std::vector<uint8_t> a_receipt() { return std::vector<uint8_t>(130, 3); }

SignalInfo reverse_connect(SharedPeerInfo peer_info) {
  return SignalInfo{SignalInfo::ReverseConnect{a_receipt(), std::move(peer_info)}};
}
SignalInfo hole_punch(SharedPeerInfo peer_info, std::optional<DialInfo> at) {
  return SignalInfo{SignalInfo::HolePunch{a_receipt(), std::move(peer_info), std::move(at)}};
}

TEST(SignalOnSim, AReverseConnectReturnsTheReceiptOrderedWhenTheSignalCameOrdered) {
  for (const ProtocolType arrived : {ProtocolType::TCP, ProtocolType::UDP}) {
    SignalCores w(71);
    const DialInfo came_from = testing::listener_dial_info(w.cores, *w.asker, arrived);
    w.cores.net().clear_trace();
    const RPCNetworkResult<> result = w.handle(reverse_connect(w.asker->introduction()), testing::flow_from(came_from));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->to_string(), "Value");
    const std::vector<TraceEntry> sent = w.to_asker();
    ASSERT_FALSE(sent.empty());
    const ProtocolType expected = arrived == ProtocolType::UDP ? ProtocolType::UDP : ProtocolType::TCP;
    for (const TraceEntry& e : sent) EXPECT_EQ(e.protocol, expected) << e.to_string();
  }
}

TEST(SignalOnSim, AHolePunchGoesToTheListedDialInfoAndTheReceiptFollowsAfterAPause) {
  SignalCores w(72);
  const DialInfo udp = testing::listener_dial_info(w.cores, *w.asker, ProtocolType::UDP);
  const Flow relayed = testing::flow_from(DialInfo::udp(SocketAddress::parse("11.0.0.99:5150").value()));

  // Listed: exactly there; the receipt no earlier than 100 ms after.
  w.cores.net().clear_trace();
  const RPCNetworkResult<> listed = w.handle(hole_punch(w.asker->introduction(), udp), relayed);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->to_string(), "Value");
  w.cores.run_for(200);
  std::vector<TraceEntry> sent = w.to_asker();
  ASSERT_EQ(punches(sent).size(), 1u);
  const TraceEntry punch = punches(sent)[0];
  EXPECT_EQ(punch.to, udp.socket_address());
  // The receipt: the first message after the punch on the punched path.
  std::optional<TraceEntry> receipt;
  for (const TraceEntry& e : sent)
    if (e.bytes > 0 && e.to == udp.socket_address() && e.at_us >= punch.at_us) {
      receipt = e;
      break;
    }
  ASSERT_TRUE(receipt);
  EXPECT_GE(receipt->at_us - punch.at_us, 100'000);

  // Not listed (made here: the decoder refuses it on the wire), or not UDP:
  // the first UDP dial info the peer info lists instead.
  for (const DialInfo& unlisted : {DialInfo::udp(SocketAddress::parse("11.0.0.98:4000").value()),
                                   testing::listener_dial_info(w.cores, *w.asker, ProtocolType::TCP)}) {
    w.cores.net().clear_trace();
    const RPCNetworkResult<> fell_back = w.handle(hole_punch(w.asker->introduction(), unlisted), relayed);
    ASSERT_TRUE(fell_back) << fell_back.error().to_string();
    EXPECT_EQ(fell_back->to_string(), "Value");
    sent = punches(w.to_asker());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, udp.socket_address());
    if (unlisted.is_udp())
      for (const TraceEntry& e : w.cores.net().trace()) EXPECT_NE(e.to, unlisted.socket_address()) << e.to_string();
  }
}

TEST(SignalOnSim, AHolePunchWithoutAUdpDialInfoIsNoConnectionAndSendsNothing) {
  SimCoreOptions tcp_only;
  tcp_only.adjust_config = [](LumerkConfig& c) { c.network.protocol.udp.enabled = false; };
  SignalCores w(73, tcp_only);
  const Flow relayed = testing::flow_from(DialInfo::udp(SocketAddress::parse("11.0.0.99:5150").value()));
  w.cores.net().clear_trace();
  const RPCNetworkResult<> result = w.handle(hole_punch(w.asker->introduction(), std::nullopt), relayed);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(testing::outcome_text(*result),
            "NoConnection(No hole punch capable dialinfo found for node: " + w.asker->node_id().to_string() + ")");
  EXPECT_TRUE(punches(w.to_asker()).empty());
}

TEST(SignalOnSim, RefusedSignalsSendNothing) {
  SignalCores w(74);
  const Flow relayed = testing::flow_from(DialInfo::udp(SocketAddress::parse("11.0.0.99:5150").value()));
  const DialInfo udp = testing::listener_dial_info(w.cores, *w.asker, ProtocolType::UDP);
  w.cores.net().clear_trace();
  EXPECT_EQ(w.handle(hole_punch(w.asker->introduction(), udp), relayed, HeaderKind::SafetyRouted)->to_string(),
            "InvalidMessage(signal must be direct)");
  EXPECT_EQ(w.handle(hole_punch(w.asker->introduction(), udp), relayed, HeaderKind::PrivateRouted)->to_string(),
            "InvalidMessage(signal must be direct)");
  // Somebody else's peer info: the punch would go where the sender wants.
  EXPECT_EQ(w.handle(reverse_connect(w.signalled->introduction()), relayed)->to_string(),
            "InvalidMessage(signal peer info is not the sender's)");
  EXPECT_TRUE(punches(w.to_asker()).empty());

  // Eight a minute per requester; the ninth is dropped unsent.
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(w.handle(reverse_connect(w.asker->introduction()), relayed)->to_string(), "Value") << i;
  // The eighth receipt's delivery lands before the look.
  w.cores.run_for(300);
  w.cores.net().clear_trace();
  EXPECT_EQ(w.handle(reverse_connect(w.asker->introduction()), relayed)->to_string(),
            "ServiceUnavailable(too many signal requests)");
  EXPECT_TRUE(w.to_asker().empty());
}

TEST(SignalOnSim, ACoreWithoutTheCapabilityAndASignalOverAPrivateRouteAreRefused) {
  SimCores cores(75);
  SimCore* signalled = cores.add_core();
  SimCore* asker = cores.add_core();
  ASSERT_TRUE(cores.attach_all());
  cores.introduce_all();
  // Nothing published yet: no capability to offer.
  RPCMessage msg = testing::received_statement(
      cores, *signalled, *asker, RPCStatementDetail{RPCOperationSignal(reverse_connect(asker->introduction()))},
      testing::flow_from(testing::listener_dial_info(cores, *asker, ProtocolType::UDP)));
  EXPECT_EQ(cores.run(signalled->rpc()->process_signal(std::move(msg)))->to_string(),
            "ServiceUnavailable(signal is not available)");

  // The sending side never sends over a private route.
  auto route = std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 4))),
                   PrivateRouteHops{PrivateRouteHops::Empty{}}});
  cores.net().clear_trace();
  const RPCNetworkResult<> sent = cores.run(asker->rpc()->rpc_call_signal(
      Destination::private_route(route, SafetySelection::unsafe()), reverse_connect(asker->introduction())));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "[RPCError: Internal(Never send signal requests over private routes)]");
  cores.run_for(50);
  EXPECT_TRUE(cores.net().trace().empty());
}

}  // namespace
}  // namespace lumerk::sim::rpc_signal_sim_test
