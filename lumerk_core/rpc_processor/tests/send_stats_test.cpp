// The send statistics on real routing-table entries, the real online
// detector and doubles of the route records.
#include <gtest/gtest.h>

#include <thread>

#include "lumerk_core/rpc_processor/send_stats.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"

namespace lumerk::send_stats_test {
namespace {

using namespace lumerk::testing;

constexpr auto kLocal = RoutingDomain::LocalNetwork;
constexpr auto kPublic = RoutingDomain::PublicInternet;
constexpr TransportKey kUdp4{ProtocolType::UDP, AddressType::IPV4};
constexpr TransportKey kTcp4{ProtocolType::TCP, AddressType::IPV4};

struct SendStatsWorld {
  SendPathTable t;
  OnlineDetector detector{std::make_shared<ComponentDirectory>()};
  SendStatsParts parts{*t.rt, detector};

  SendStatsWorld() { detector.set_enabled_framing_types(FramingTypeSet{FramingType::One}); }

  ByteCount node_wide_up() const {
    return t.rt->with_self_transfer_stats(
        [](TransferStatsAccounting& a, TransferStatsDownUp&) { return a.current_transfer.up; });
  }
  // A node with a peer info in the domain and a UDP and a TCP flow there.
  NodeRef node_in(RoutingDomain d, uint8_t mask) const {
    NodeRef n = t.node(mask);
    t.give_peer_info(n, d);
    const char* at = d == kLocal ? "10.0.0.5:5150" : "192.0.2.5:5150";
    n.set_last_flow(SendPathTable::flow(ProtocolType::UDP, at), raw_timestamp());
    n.set_last_flow(SendPathTable::flow(ProtocolType::TCP, at), raw_timestamp());
    return n;
  }
};

RPCStats stats_of(const NodeRef& n) {
  return n.operate([](const BucketEntryInner& e) { return e.rpc_stats(); });
}
std::optional<RPCStats> transport_stats(const NodeRef& n, TransportKey k) {
  return n.operate([&](const BucketEntryInner& e) -> std::optional<RPCStats> {
    auto it = e.per_transport_stats().find(k);
    if (it == e.per_transport_stats().end()) return std::nullopt;
    return it->second;
  });
}
std::optional<RPCStats> ordering_stats(const NodeRef& n, SequenceOrdering o) {
  return n.operate([&](const BucketEntryInner& e) -> std::optional<RPCStats> {
    auto it = e.per_sequence_ordering_stats().find(o);
    if (it == e.per_sequence_ordering_stats().end()) return std::nullopt;
    return it->second;
  });
}
ByteCount entry_up(const NodeRef& n) {
  return n.operate([](const BucketEntryInner& e) { return e.transfer_stats_accounting().current_transfer.up; });
}
std::size_t flow_count(const NodeRef& n) {
  return n.operate([](const BucketEntryInner& e) { return e.last_flows().size(); });
}

// Direct sends, one row per series of outcomes on one entry.
TEST(SendStatsTest, DirectSendsCountOnTheEntryAtThreeLevels) {
  struct Send {
    RPCKind kind;
    bool success;
    TransportKey transport;
  };
  struct Row {
    const char* what;
    std::vector<Send> sends;
    TransportKey transport;
    uint32_t messages_sent;
    uint32_t failed_to_send;
    bool last_question_set;
  };
  const std::vector<Row> rows = {
      {"question over UDP", {{RPCKind::Question, true, kUdp4}}, kUdp4, 1, 0, true},
      {"statement keeps last_question_ts", {{RPCKind::Statement, true, kUdp4}}, kUdp4, 1, 0, false},
      {"answer keeps last_question_ts", {{RPCKind::Answer, true, kUdp4}}, kUdp4, 1, 0, false},
      {"TCP fail, fail", {{RPCKind::Statement, false, kTcp4}, {RPCKind::Statement, false, kTcp4}}, kTcp4, 0, 2, false},
      {"TCP fail, fail, success",
       {{RPCKind::Statement, false, kTcp4}, {RPCKind::Statement, false, kTcp4}, {RPCKind::Statement, true, kTcp4}},
       kTcp4,
       1,
       0,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SendStatsWorld w;
    const NodeRef n = w.node_in(kPublic, 0x80);
    n.operate_mut([](BucketEntryInner& e) { e.rpc_stats_mut().unreachable = 2; });
    ByteCount bytes = 0;
    Timestamp ts = 1000;
    for (const Send& s : r.sends) {
      ts += 10;
      if (s.success) {
        record_send_success(*w.t.rt, s.kind, ts, 123, FilteredNodeRef(n), n, std::nullopt, std::nullopt, s.transport);
        bytes += 123;
      } else {
        record_send_failure(w.parts, s.kind, ts, FilteredNodeRef(n), s.transport, std::nullopt, std::nullopt);
      }
    }
    const std::optional<Timestamp> last_q = r.last_question_set ? std::optional<Timestamp>(ts) : std::nullopt;
    for (const std::optional<RPCStats>& s : {std::optional(stats_of(n)), transport_stats(n, r.transport),
                                             ordering_stats(n, r.transport.sequence_ordering())}) {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->messages_sent, r.messages_sent);
      EXPECT_EQ(s->failed_to_send, r.failed_to_send);
      EXPECT_EQ(s->unreachable, 0u);
      EXPECT_EQ(s->last_question_ts, last_q);
    }
    EXPECT_EQ(entry_up(n), bytes);
    EXPECT_EQ(w.node_wide_up(), bytes);
  }
}

TEST(SendStatsTest, AHandOffErrorMarksTheNodeUnreachableAndThinsItsFlows) {
  SendStatsWorld w;
  const NodeRef n = w.node_in(kLocal, 0x80);
  n.operate_mut([](BucketEntryInner& e) { e.rpc_stats_mut().first_steady_answer_ts = 7; });
  const NodeRefFilter udp_only{RoutingDomainSet::all(),
                               DialInfoFilter{ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet::all()}};
  record_send_failure(w.parts, RPCKind::Question, 50, FilteredNodeRef(n, udp_only), std::nullopt, std::nullopt,
                      std::nullopt);
  EXPECT_EQ(stats_of(n).unreachable, 1u);
  EXPECT_FALSE(stats_of(n).first_steady_answer_ts.has_value());
  EXPECT_FALSE(stats_of(n).last_question_ts.has_value());
  n.operate([](const BucketEntryInner& e) { EXPECT_TRUE(e.per_transport_stats().empty()); });
  // Only the filter's UDP flow went.
  EXPECT_EQ(flow_count(n), 1u);
  EXPECT_TRUE(n.last_flow_for(LastFlowKey{ProtocolType::TCP, AddressType::IPV4}).has_value());
}

TEST(SendStatsTest, TheOfflineGate) {
  struct Row {
    const char* what;
    RoutingDomain domain;
    // Failures from other steadily answering nodes before the send.
    int earlier_failures;
    bool offline_before;
    bool counted;
    bool offline_after;
  };
  const std::vector<Row> rows = {
      {"online", kPublic, 0, false, true, false},
      {"offline: nothing counted", kPublic, 0, true, false, true},
      {"the send's own report turns it offline", kPublic, 3, false, false, true},
      {"local network: the detector is not told", kLocal, 3, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SendStatsWorld w;
    for (int i = 0; i < r.earlier_failures; ++i)
      w.detector.update(kPublic,
                        OnlineDetectorReport::failure({node_id(static_cast<uint8_t>(0x10 + i))}, 10, FramingType::One));
    if (r.offline_before) w.detector.update(kPublic, OnlineDetectorReport::addresses_changed());
    const NodeRef n = w.node_in(r.domain, 0x80);
    n.operate_mut([](BucketEntryInner& e) { e.rpc_stats_mut().first_steady_answer_ts = 7; });

    record_send_failure(w.parts, RPCKind::Statement, 50, FilteredNodeRef(n), kTcp4, std::nullopt, std::nullopt);
    EXPECT_EQ(stats_of(n).failed_to_send, r.counted ? 1u : 0u);
    EXPECT_EQ(transport_stats(n, kTcp4).has_value(), r.counted);
    EXPECT_EQ(flow_count(n), 0u);  // thinned either way
    EXPECT_EQ(w.detector.is_offline(kPublic), r.offline_after);
    if (r.domain == kLocal) {
      EXPECT_FALSE(w.detector.domain_state(kLocal).has_value());
    }
  }
}

TEST(SendStatsTest, OverRoutes) {
  SendStatsWorld w;
  const NodeRef hop = w.node_in(kPublic, 0x80);
  auto safety = std::make_shared<AllocatedRouteDouble>(std::vector<NodeId>{node_id(0x01)});
  auto remote = std::make_shared<RemoteRouteDouble>();

  // A failure charges the safety route only; without one, the remote route.
  record_send_failure(w.parts, RPCKind::Question, 50, FilteredNodeRef(hop), kTcp4, allocated_ref(0x41, safety),
                      remote_ref(0x42, remote));
  EXPECT_EQ(safety->stats.per_ordering[true].failed_sends, 1u);
  EXPECT_TRUE(remote->stats.per_ordering.empty());
  record_send_failure(w.parts, RPCKind::Question, 51, FilteredNodeRef(hop), kUdp4, std::nullopt,
                      remote_ref(0x42, remote));
  EXPECT_EQ(remote->stats.per_ordering[false].failed_sends, 1u);
  EXPECT_EQ(stats_of(hop).failed_to_send, 0u);
  EXPECT_EQ(flow_count(hop), 2u);  // the first hop's flows stay

  // A success counts on both routes and per safety route, not on the hop.
  record_send_success(*w.t.rt, RPCKind::Question, 60, 500, FilteredNodeRef(hop), std::nullopt,
                      allocated_ref(0x41, safety), remote_ref(0x42, remote), kUdp4);
  EXPECT_EQ(safety->stats.per_ordering[false].last_send, Timestamp{60});
  EXPECT_EQ(safety->stats.sent_bytes, 500u);
  EXPECT_EQ(remote->stats.per_ordering[false].last_send, Timestamp{60});
  EXPECT_EQ(remote->stats.per_ordering[false].failed_sends, 0u);
  EXPECT_EQ(remote->stats.sent_bytes, 500u);
  EXPECT_EQ(remote->per_safety_route.at(key_of(0x41)), 500u);
  EXPECT_EQ(stats_of(hop).messages_sent, 0u);
  EXPECT_EQ(entry_up(hop), 0u);
  EXPECT_EQ(w.node_wide_up(), 0u);

  // A statistics node named with a safety route alone keeps the bytes per
  // route.
  const NodeRef target = w.node_in(kPublic, 0x40);
  record_send_success(*w.t.rt, RPCKind::Statement, 70, 9, FilteredNodeRef(hop), target, allocated_ref(0x41, safety),
                      std::nullopt, kUdp4);
  target.operate([](const BucketEntryInner& e) {
    const PerRouteStats* s = e.per_route_stats().peek(route_id_of(0x41));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->transfer_accounting.current_transfer.up, 9u);
  });
}

TEST(SendStatsTest, UnreachableNodeRecord) {
  SendStatsWorld w;
  const NodeRef n = w.node_in(kPublic, 0x80);
  n.operate_mut([](BucketEntryInner& e) { e.rpc_stats_mut().first_steady_answer_ts = 7; });
  record_node_unreachable(n);
  RPCStats expected;
  expected.unreachable = 1;
  EXPECT_EQ(stats_of(n), expected);
  EXPECT_EQ(flow_count(n), 0u);
  n.operate([](const BucketEntryInner& e) {
    EXPECT_TRUE(e.per_transport_stats().empty());
    EXPECT_TRUE(e.per_sequence_ordering_stats().empty());
  });
}

TEST(SendStatsTest, RemoteRouteFirstHopAndTheSeenMark) {
  SendStatsWorld w;
  auto first_hop = [](RouteNode node) {
    auto r = std::make_shared<RemoteRouteDouble>(
        private_route_of(0x42, PrivateRouteHops{RouteHop{std::move(node), std::nullopt}}));
    return remote_route_first_hop_node_id(remote_ref(0x42, r));
  };
  EXPECT_EQ(first_hop(RouteNode::node_id(node_id(0x09))), node_id(0x09));
  EXPECT_EQ(first_hop(RouteNode::peer_info(SendPathTable::peer_info(kPublic, {node_id(0x0A)}, 5))), node_id(0x0A));
  EXPECT_EQ(first_hop(RouteNode::peer_info(SendPathTable::peer_info(kPublic, {}, 5))), std::nullopt);
  auto data = std::make_shared<RemoteRouteDouble>(private_route_of(0x42, PrivateRouteHops{RouteHopData{}}));
  EXPECT_EQ(remote_route_first_hop_node_id(remote_ref(0x42, data)), std::nullopt);
  EXPECT_EQ(remote_route_first_hop_node_id(remote_ref(0x42, std::make_shared<RemoteRouteDouble>())), std::nullopt);

  // The remote route's first hop joins the safety route's hops; a reply
  // route that is the safety route adds nothing.
  auto remote = std::make_shared<RemoteRouteDouble>(
      private_route_of(0x42, PrivateRouteHops{RouteHop{RouteNode::node_id(node_id(0x09)), std::nullopt}}));
  auto safety = std::make_shared<AllocatedRouteDouble>(std::vector<NodeId>{node_id(0x01), node_id(0x02)});
  auto reply = std::make_shared<AllocatedRouteDouble>(std::vector<NodeId>{node_id(0x03)});
  auto ids = collect_route_node_ids(allocated_ref(0x41, safety), allocated_ref(0x41, reply), remote_ref(0x42, remote));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<NodeId>{node_id(0x01), node_id(0x02), node_id(0x09)}));
  EXPECT_EQ(collect_route_node_ids(allocated_ref(0x41, safety), allocated_ref(0x43, reply), std::nullopt).size(), 3u);

  EXPECT_EQ(mark_remote_route_seen_our_node_info(*w.t.rt, remote_ref(0x42, remote)).error(),
            LumerkAPIError::internal("peer info is not yet published"));
  EXPECT_EQ(remote->last_seen_our_node_info_ts.load(), 0u);
  w.t.own->public_internet = SendPathTable::peer_info(kPublic, {node_id(0x55)}, 4242);
  EXPECT_TRUE(mark_remote_route_seen_our_node_info(*w.t.rt, remote_ref(0x42, remote)));
  EXPECT_EQ(remote->last_seen_our_node_info_ts.load(), 4242u);
}

// Records from several threads on one entry: the entry's lock, then the
// table's transfer mutex, never the other way round.
TEST(SendStatsTest, ConcurrentRecordsOnOneEntry) {
  SendStatsWorld w;
  const NodeRef n = w.node_in(kLocal, 0x80);
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kPerThread; ++k) {
        const auto kind = static_cast<RPCKind>((i + k) % 3);
        if (i == 3)
          record_send_failure(w.parts, kind, 10, FilteredNodeRef(n), kUdp4, std::nullopt, std::nullopt);
        else
          record_send_success(*w.t.rt, kind, 10, 1, FilteredNodeRef(n), n, std::nullopt, std::nullopt, kUdp4);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats_of(n).messages_sent, 3u * kPerThread);
  EXPECT_EQ(entry_up(n), 3u * kPerThread);
  EXPECT_EQ(w.node_wide_up(), 3u * kPerThread);
}

}  // namespace
}  // namespace lumerk::send_stats_test
