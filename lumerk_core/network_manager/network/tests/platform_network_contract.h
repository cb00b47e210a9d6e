// The contract every platform network keeps, written once against the
// interface and run for each implementation. An implementation's test
// program instantiates it with a world type W:
//
//   struct W {
//     W();                                   // a started network, with at
//                                            // least one IPv4 UDP handler
//     std::shared_ptr<PlatformNetwork> net();
//     template <class T> T run(Awaitable<T>); // runs on the network's runtime
//     void punish(const Address&);
//     void add_own_socket_address(const SocketAddress&);
//     SocketAddress peer(ProtocolType);     // a reachable remote of its own
//                                            // (TCP and WS may share one)
//     uint64_t peer_contacts(ProtocolType);  // datagrams (UDP) or connections
//                                            // (TCP, WS) that remote has
//                                            // received so far, including
//                                            // everything a call that has
//                                            // returned sent
//     void stop();                          // shuts the network down
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, PlatformNetworkContract, W);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lumerk_core/network_manager/network/platform_network.h"

namespace lumerk::testing {

template <class W>
class PlatformNetworkContract : public ::testing::Test {
 protected:
  W world;
};

TYPED_TEST_SUITE_P(PlatformNetworkContract);

// The text of an outcome or error, for comparing against the contract.
template <class T>
std::string contract_text(const Result<NetworkResult<T>, ErrorReport>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (const auto* e = r->io_error()) return r->to_string().substr(0, r->to_string().find('(')) + " " + e->message();
  if (const auto* t = r->service_unavailable_text()) return "ServiceUnavailable " + *t;
  return r->to_string();
}

TYPED_TEST_P(PlatformNetworkContract, RefusalsAreOutcomesWithTheirTexts) {
  auto& w = this->world;
  auto net = w.net();
  const SocketAddress udp_peer = w.peer(ProtocolType::UDP);
  const SocketAddress tcp_peer = w.peer(ProtocolType::TCP);
  const SocketAddress ws_peer = w.peer(ProtocolType::WS);

  // Refused before any socket is made: the peers see nothing.
  EXPECT_EQ(contract_text(w.run(net->connect(std::nullopt, DialInfo::udp(udp_peer), 2000))),
            "ServiceUnavailable UDP dialinfo does not support 'connect'");
  EXPECT_EQ(contract_text(w.run(net->send_hole_punch(DialInfo::tcp(tcp_peer)))),
            "ServiceUnavailable unimplemented for this protocol");
  EXPECT_EQ(contract_text(
                w.run(net->send_hole_punch(DialInfo::try_ws(ws_peer, "ws://" + ws_peer.to_string() + "/ws").value()))),
            "ServiceUnavailable unimplemented for this protocol");

  w.add_own_socket_address(udp_peer);
  EXPECT_EQ(contract_text(w.run(net->send_data_to_dial_info(DialInfo::udp(udp_peer), make_shared_bytes({1, 2})))),
            "NoConnection refusing to send to our own address");
  EXPECT_EQ(w.peer_contacts(ProtocolType::UDP), 0u);
  EXPECT_EQ(w.peer_contacts(ProtocolType::TCP), 0u);

  // The same peers, not punished yet, are reached: what the counts below see.
  ASSERT_EQ(contract_text(w.run(net->send_data_unbound_to_dial_info(DialInfo::udp(udp_peer), make_shared_bytes({1})))),
            "Value");
  EXPECT_EQ(w.peer_contacts(ProtocolType::UDP), 1u);
  ASSERT_EQ(contract_text(w.run(net->connect(std::nullopt, DialInfo::tcp(tcp_peer), 2000))), "Value");
  EXPECT_EQ(w.peer_contacts(ProtocolType::TCP), 1u);

  // Punished first: the protocol is looked at only after it, and nothing
  // goes out.
  w.punish(tcp_peer.address);
  EXPECT_EQ(contract_text(w.run(net->connect(std::nullopt, DialInfo::tcp(tcp_peer), 2000))), "NoConnection punished");
  EXPECT_EQ(contract_text(w.run(net->send_data_unbound_to_dial_info(DialInfo::tcp(tcp_peer), make_shared_bytes({1})))),
            "NoConnection punished");
  w.punish(udp_peer.address);
  EXPECT_EQ(contract_text(w.run(net->connect(std::nullopt, DialInfo::udp(udp_peer), 2000))), "NoConnection punished");
  EXPECT_EQ(contract_text(w.run(net->send_data_unbound_to_dial_info(DialInfo::udp(udp_peer), make_shared_bytes({1})))),
            "NoConnection punished");
  EXPECT_EQ(contract_text(
                w.run(net->send_recv_data_unbound_to_dial_info(DialInfo::udp(udp_peer), make_shared_bytes({1}), 100))),
            "NoConnection punished");
  EXPECT_EQ(contract_text(w.run(net->send_hole_punch(DialInfo::udp(udp_peer)))), "NoConnection punished");
  EXPECT_EQ(w.peer_contacts(ProtocolType::UDP), 1u) << "no datagram after the punishment";
  EXPECT_EQ(w.peer_contacts(ProtocolType::TCP), 1u) << "no connection after the punishment";
}

TYPED_TEST_P(PlatformNetworkContract, AFlowWithNothingToCarryItHandsTheSameBytesBack) {
  auto& w = this->world;
  auto net = w.net();
  const SharedBytes bytes = make_shared_bytes({7, 7, 7});
  // No stream connection to this peer.
  const Flow flow{PeerAddress{ProtocolType::TCP, w.peer(ProtocolType::TCP)}, std::nullopt};
  auto r = w.run(net->send_data_to_existing_flow(flow, bytes));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->is_sent());
  EXPECT_EQ(r->not_sent, bytes) << "the very same buffer comes back";
}

TYPED_TEST_P(PlatformNetworkContract, AStoppedNetworkRefusesEverySend) {
  auto& w = this->world;
  auto net = w.net();
  EXPECT_TRUE(net->is_started());
  w.stop();
  EXPECT_FALSE(net->is_started());
  const DialInfo udp = DialInfo::udp(w.peer(ProtocolType::UDP));
  const SharedBytes bytes = make_shared_bytes({1});
  const std::string not_started = "error: Not started";
  EXPECT_EQ(contract_text(w.run(net->send_data_unbound_to_dial_info(udp, bytes))), not_started);
  EXPECT_EQ(contract_text(w.run(net->send_recv_data_unbound_to_dial_info(udp, bytes, 100))), not_started);
  auto on_flow = w.run(net->send_data_to_existing_flow(Flow{udp.peer_address(), std::nullopt}, bytes));
  ASSERT_FALSE(on_flow);
  EXPECT_EQ(on_flow.error().to_string(), "Not started");
  EXPECT_EQ(contract_text(w.run(net->send_data_to_dial_info(udp, bytes))), not_started);
  EXPECT_EQ(contract_text(w.run(net->send_hole_punch(udp))), not_started);
  // The look-ups still answer, from an empty table.
  EXPECT_EQ(net->lookup_preferred_local_address(udp), std::nullopt);
  EXPECT_TRUE(net->routing_domain_detect_address_changes().empty());
  EXPECT_FALSE(net->routing_domain_request_confirm_dial_info(RoutingDomain::PublicInternet));
}

TYPED_TEST_P(PlatformNetworkContract, ARestartRequestIsKeptWhetherStartedOrNot) {
  auto& w = this->world;
  auto net = w.net();
  EXPECT_FALSE(net->needs_restart());
  net->restart_network();
  EXPECT_TRUE(net->needs_restart());
  auto ticked = w.run(net->tick());
  EXPECT_TRUE(ticked);
  w.stop();
  EXPECT_TRUE(net->needs_restart());
}

REGISTER_TYPED_TEST_SUITE_P(PlatformNetworkContract, RefusalsAreOutcomesWithTheirTexts,
                            AFlowWithNothingToCarryItHandsTheSameBytesBack, AStoppedNetworkRefusesEverySend,
                            ARestartRequestIsKeptWhetherStartedOrNot);

}  // namespace lumerk::testing
