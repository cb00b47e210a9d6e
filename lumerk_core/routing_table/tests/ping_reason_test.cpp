// The ping reasons of single entries, and the choice and grouping of the
// entries of a real table that need a ping.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/pings/ping_reason.h"
#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::ping_reason_test {
namespace {

using testing::id_near_own;
using testing::tcp;
using testing::udp;

constexpr Timestamp kSecond = 1'000'000;
constexpr Timestamp kOwnNodeInfoTs = 777;

SharedPeerInfo udp_tcp_peer_info(const NodeId& id, RoutingDomain domain) {
  NodeInfo info = testing::node({udp("203.0.113.7:5150"), tcp("203.0.113.7:5150")});
  return std::make_shared<const PeerInfo>(domain, NodeIdGroup::typed_group_from_value(id), std::move(info),
                                          std::vector<uint8_t>{1}, std::vector<Signature>{});
}

RPCStats question_stats(std::optional<Timestamp> last_question, std::optional<Timestamp> first_steady = std::nullopt) {
  RPCStats stats;
  stats.last_question_ts = last_question;
  stats.first_steady_answer_ts = first_steady;
  return stats;
}

class PingReasons : public ::testing::Test {
 protected:
  // A snapshot of an entry with a UDP and a TCP dial info in `domain`, in
  // `state`, that has seen our node info and sent a node status.
  BucketEntrySnapshot snapshot(BucketEntryStateReason state, RoutingDomain domain = RoutingDomain::PublicInternet) {
    const NodeId id = id_near_own(0, 0x80);
    BucketEntrySnapshot s{NodeRef(fixture.rt->weak(), fixture.add(id))};
    s.node_ids = NodeIdGroup::typed_group_from_value(id);
    s.domains[domain] = BucketEntryDomainInfo{udp_tcp_peer_info(id, domain), kOwnNodeInfoTs, NodeStatus{}};
    s.state_reason = state;
    return s;
  }
  std::optional<PingReasonOrderings> reason(const BucketEntrySnapshot& s, Timestamp now,
                                            std::optional<Timestamp> own_ts = kOwnNodeInfoTs,
                                            DialInfoFilter filter = DialInfoFilter::all()) {
    return RoutingTable::ping_reason(*fixture.rt, RoutingDomain::PublicInternet, own_ts, filter, s, now);
  }

  testing::TableFixture fixture;
};

const SequenceOrderingSet kBoth{SequenceOrdering::Unordered, SequenceOrdering::Ordered};

TEST_F(PingReasons, AReliableEntryIsPingedAtDoublingIntervalsCappedAt120Seconds) {
  // The steady answers began at `first`; the base lies 55 s later; since
  // and last are now and the last question measured from the base.
  constexpr Timestamp first = 1000 * kSecond;
  constexpr Timestamp base = first + 55 * kSecond;
  struct Case {
    uint64_t since_s;
    uint64_t last_s;
    bool ping;
  };
  const Case cases[] = {
      {5, 0, false},    {5, 10, false},   {5, 30, false},   {5, 200, false}, {10, 0, true},
      {10, 10, false},  {10, 30, false},  {10, 200, false}, {20, 0, true},   {20, 10, true},
      {20, 30, false},  {20, 200, false}, {60, 0, true},    {60, 10, true},  {60, 30, true},
      {60, 200, false}, {320, 0, true},   {320, 10, true},  {320, 30, true}, {320, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("since=" + std::to_string(c.since_s) + " last=" + std::to_string(c.last_s));
    BucketEntrySnapshot s = snapshot(BucketEntryStateReason::reliable());
    for (SequenceOrdering o : kSequenceOrderings)
      s.per_sequence_ordering_stats[o] = question_stats(base + c.last_s * kSecond, first);
    const std::optional<PingReasonOrderings> r = reason(s, base + c.since_s * kSecond);
    if (c.ping) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->first, PingReason::Reachability);
      EXPECT_EQ(r->second, kBoth);
    } else {
      EXPECT_FALSE(r);  // it has seen our node info and sent a status
    }
  }
}

TEST_F(PingReasons, TheCasesOfOneDecision) {
  constexpr Timestamp now = 5000 * kSecond;
  struct Case {
    std::string name;
    BucketEntryStateReason state;
    // Per ordering: the last question's age; absent: no record.
    std::map<SequenceOrdering, std::optional<Timestamp>> question_ages;
    std::optional<Timestamp> own_ts = kOwnNodeInfoTs;
    DialInfoFilter filter = DialInfoFilter::all();
    Timestamp last_seen_our_ts = kOwnNodeInfoTs;
    bool node_status = true;
    std::optional<PingReasonOrderings> expected;
  };
  const auto steady = [](Timestamp age) {
    return std::map<SequenceOrdering, std::optional<Timestamp>>{{SequenceOrdering::Unordered, age},
                                                                {SequenceOrdering::Ordered, age}};
  };
  const DialInfoFilter no_protocol{ProtocolTypeSet{}, AddressTypeSet::all()};
  const DialInfoFilter udp_only{ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet::all()};
  const Case cases[] = {
      {"unreliable asked 4.9 s ago", BucketEntryStateReason::unreliable(), steady(4'900'000)},
      {"unreliable asked 5.0 s ago", BucketEntryStateReason::unreliable(), steady(5'000'000), kOwnNodeInfoTs,
       DialInfoFilter::all(), kOwnNodeInfoTs, true, PingReasonOrderings{PingReason::Reachability, kBoth}},
      {"statistics only for unordered",
       BucketEntryStateReason::unreliable(),
       {{SequenceOrdering::Unordered, 1'000'000}},
       kOwnNodeInfoTs,
       DialInfoFilter::all(),
       kOwnNodeInfoTs,
       true,
       PingReasonOrderings{PingReason::Reachability, SequenceOrderingSet{SequenceOrdering::Ordered}}},
      {"no statistics at all",
       BucketEntryStateReason::reliable(),
       {},
       kOwnNodeInfoTs,
       DialInfoFilter::all(),
       kOwnNodeInfoTs,
       true,
       PingReasonOrderings{PingReason::Reachability, kBoth}},
      {"no statistics, the filter keeps UDP",
       BucketEntryStateReason::reliable(),
       {},
       kOwnNodeInfoTs,
       udp_only,
       kOwnNodeInfoTs,
       true,
       PingReasonOrderings{PingReason::Reachability, SequenceOrderingSet{SequenceOrdering::Unordered}}},
      {"the filter excludes every protocol", BucketEntryStateReason::reliable(), {}, kOwnNodeInfoTs, no_protocol},
      {"the filter excludes every protocol, our node info unseen",
       BucketEntryStateReason::reliable(),
       {},
       kOwnNodeInfoTs,
       no_protocol,
       1,
       true,
       PingReasonOrderings{PingReason::HasNotSeenOurNodeInfo, {}}},
      {"the filter excludes every protocol, no node status",
       BucketEntryStateReason::reliable(),
       {},
       kOwnNodeInfoTs,
       no_protocol,
       kOwnNodeInfoTs,
       false,
       PingReasonOrderings{PingReason::NodeStatusNone, {}}},
      {"nothing published, our node info unseen", BucketEntryStateReason::unreliable(), steady(1'000'000), std::nullopt,
       DialInfoFilter::all(), 1, false},
      {"nothing published, reachability still", BucketEntryStateReason::unreliable(), steady(6'000'000), std::nullopt,
       DialInfoFilter::all(), 1, false, PingReasonOrderings{PingReason::Reachability, kBoth}},
      {"initial with statistics is pinged", BucketEntryStateReason::initial(), steady(1'000'000), kOwnNodeInfoTs,
       DialInfoFilter::all(), kOwnNodeInfoTs, true, PingReasonOrderings{PingReason::Reachability, kBoth}},
      {"initial below unreliable gets no other reason",
       BucketEntryStateReason::initial(),
       {},
       kOwnNodeInfoTs,
       no_protocol,
       1,
       false},
      {"dead with statistics is not pinged", BucketEntryStateReason::dead(BucketEntryDeadReason{}), steady(100'000'000),
       kOwnNodeInfoTs, DialInfoFilter::all(), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketEntrySnapshot s = snapshot(c.state);
    BucketEntryDomainInfo& info = s.domains[RoutingDomain::PublicInternet];
    info.last_seen_our_node_info_ts = c.last_seen_our_ts;
    if (!c.node_status) info.node_status.reset();
    for (const auto& [ordering, age] : c.question_ages)
      s.per_sequence_ordering_stats[ordering] =
          question_stats(age ? std::optional<Timestamp>(now - *age) : std::nullopt);
    EXPECT_EQ(reason(s, now, c.own_ts, c.filter), c.expected);
  }
}

TEST_F(PingReasons, AnEntryWithoutAPeerInfoInTheDomainNeverHasOne) {
  for (BucketEntryStateReason state :
       {BucketEntryStateReason::initial(), BucketEntryStateReason::unreliable(), BucketEntryStateReason::reliable()}) {
    const BucketEntrySnapshot s = snapshot(state, RoutingDomain::LocalNetwork);
    EXPECT_FALSE(reason(s, 10 * kSecond));
    EXPECT_FALSE(reason(s, 10 * kSecond, std::nullopt));
  }
}

// --- the collection over a real table ---

class NodesNeedingPing : public ::testing::Test {
 protected:
  NodesNeedingPing() {
    domains->outbound = DialInfoFilter::all();
    RoutingTableParts parts;
    parts.domains = domains;
    rt = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), own, {}, {}, std::move(parts)});
    const auto own_bytes = testing::own_id_bytes();
    rt->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own_bytes))),
                         PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own_bytes))),
                         SecretKeyGroup::typed_group_from_value(
                             SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
  }

  // An entry with the peer info `info` in the public internet; `edit` runs
  // on it afterwards.
  SharedBucketEntry add(uint8_t mask, SharedPeerInfo info, const std::function<void(BucketEntryInner&)>& edit = {}) {
    const NodeId id = id_near_own(0, mask);
    SharedBucketEntry e = testing::TableFixture::add_to(*rt, id);
    e->with_mut([&](BucketEntryInner& in) {
      in.update_signed_node_info(RoutingDomain::PublicInternet, std::move(info), raw_timestamp());
      if (edit) edit(in);
    });
    return e;
  }
  static NodeId id_of(const FilteredNodeRef& ref) { return ref.node_ref().best_node_id(); }

  testing::ScopedManualClock clock;
  std::shared_ptr<testing::OwnPeerInfoDouble> own = std::make_shared<testing::OwnPeerInfoDouble>();
  std::shared_ptr<testing::RoutingTableDomainsDouble> domains = std::make_shared<testing::RoutingTableDomainsDouble>();
  std::shared_ptr<RoutingTable> rt;
};

TEST_F(NodesNeedingPing, BothFlowsOfAReachabilityReasonGiveAUdpThenAStreamReference) {
  clock->advance_us(1000 * kSecond);
  add(0x80, udp_tcp_peer_info(id_near_own(0, 0x80), RoutingDomain::PublicInternet));
  const std::map<uint64_t, std::vector<FilteredNodeRef>> groups =
      rt->collect_nodes_needing_ping(RoutingDomain::PublicInternet, raw_timestamp());
  ASSERT_EQ(groups.size(), 1u);
  const std::vector<FilteredNodeRef>& refs = groups.at(100);
  ASSERT_EQ(refs.size(), 2u);
  const NodeRefFilter udp_filter{RoutingDomainSet{RoutingDomain::PublicInternet},
                                 DialInfoFilter{ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet::all()}};
  const NodeRefFilter stream_filter{
      RoutingDomainSet{RoutingDomain::PublicInternet},
      DialInfoFilter{ProtocolTypeSet{ProtocolType::TCP, ProtocolType::WS}, AddressTypeSet::all()}};
  EXPECT_EQ(refs[0].filter(), udp_filter);
  EXPECT_EQ(refs[1].filter(), stream_filter);
  EXPECT_EQ(id_of(refs[0]), id_near_own(0, 0x80));
  EXPECT_EQ(id_of(refs[1]), id_near_own(0, 0x80));

  // The same entry in the local network has no peer info there: nothing.
  EXPECT_TRUE(rt->collect_nodes_needing_ping(RoutingDomain::LocalNetwork, raw_timestamp()).empty());
}

TEST_F(NodesNeedingPing, LatestSeenComeFirstNeverSeenLastAndDeadEntriesNever) {
  clock->advance_us(1000 * kSecond);
  const Timestamp start = raw_timestamp();
  const TransportKey udp_key{ProtocolType::UDP, AddressType::IPV4};
  auto info = [](uint8_t mask) { return udp_tcp_peer_info(id_near_own(0, mask), RoutingDomain::PublicInternet); };
  add(0x80, info(0x80));  // never seen
  add(0x40, info(0x40), [&](BucketEntryInner& in) { in.answer_received(start - 3, start - 2, 10, udp_key); });
  add(0x20, info(0x20), [&](BucketEntryInner& in) { in.answer_received(start - 5, start - 1, 10, udp_key); });
  add(0x10, info(0x10), [&](BucketEntryInner& in) {
    for (int i = 0; i < 3; ++i) in.send_failed(start, true, TransportKey{ProtocolType::TCP, AddressType::IPV4});
  });
  clock->advance_us(10 * kSecond);
  const std::map<uint64_t, std::vector<FilteredNodeRef>> groups =
      rt->collect_nodes_needing_ping(RoutingDomain::PublicInternet, raw_timestamp());
  std::vector<NodeId> order;
  for (const auto& [key, refs] : groups)
    for (const FilteredNodeRef& ref : refs)
      if (order.empty() || order.back() != id_of(ref)) order.push_back(id_of(ref));
  EXPECT_EQ(order, (std::vector<NodeId>{id_near_own(0, 0x20), id_near_own(0, 0x40), id_near_own(0, 0x80)}));
}

TEST_F(NodesNeedingPing, TheOtherReasonsGoToTheirGroupsWithEveryProtocol) {
  // With a filter that refuses every protocol no reachability reason is
  // left; an entry that has not seen our node info goes to group 75, one
  // without a node status to 50, one with neither needs none.
  clock->advance_us(1000 * kSecond);
  domains->outbound = DialInfoFilter{ProtocolTypeSet{}, AddressTypeSet::all()};
  own->public_internet = udp_tcp_peer_info(testing::node_id(0x55), RoutingDomain::PublicInternet);
  const Timestamp own_ts = own->public_internet->node_info().timestamp();
  const Timestamp start = raw_timestamp();
  const TransportKey udp_key{ProtocolType::UDP, AddressType::IPV4};
  auto reliable = [&](bool seen, bool status) {
    return [&, seen, status](BucketEntryInner& in) {
      in.answer_received(start - 2, start - 1, 10, udp_key);
      BucketEntryDomainInfo& d = in.domain_info(RoutingDomain::PublicInternet);
      d.last_seen_our_node_info_ts = seen ? own_ts : own_ts + 1;
      if (status) d.node_status = NodeStatus{};
    };
  };
  add(0x80, udp_tcp_peer_info(id_near_own(0, 0x80), RoutingDomain::PublicInternet), reliable(false, true));
  add(0x40, udp_tcp_peer_info(id_near_own(0, 0x40), RoutingDomain::PublicInternet), reliable(true, false));
  add(0x20, udp_tcp_peer_info(id_near_own(0, 0x20), RoutingDomain::PublicInternet), reliable(true, true));
  const std::map<uint64_t, std::vector<FilteredNodeRef>> groups =
      rt->collect_nodes_needing_ping(RoutingDomain::PublicInternet, raw_timestamp());
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups.at(75).size(), 1u);
  EXPECT_EQ(id_of(groups.at(75)[0]), id_near_own(0, 0x80));
  ASSERT_EQ(groups.at(50).size(), 1u);
  EXPECT_EQ(id_of(groups.at(50)[0]), id_near_own(0, 0x40));
  EXPECT_EQ(groups.at(50)[0].filter().dial_info_filter.protocol_type_set,
            (ProtocolTypeSet{ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}));
}

TEST_F(NodesNeedingPing, AReachabilityReasonWithoutFlowsMakesItsGroupButAddsNothing) {
  const SharedBucketEntry e = add(0x80, udp_tcp_peer_info(id_near_own(0, 0x80), RoutingDomain::PublicInternet));
  const BucketEntrySnapshot s = BucketEntrySnapshot::of(NodeRef(rt->weak(), e), raw_timestamp());
  const std::map<uint64_t, std::vector<FilteredNodeRef>> groups = group_nodes_needing_ping(
      RoutingDomain::PublicInternet, {EntryPingReason{&s, {PingReason::Reachability, SequenceOrderingSet{}}}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups.at(100).empty());
  EXPECT_TRUE(group_nodes_needing_ping(RoutingDomain::PublicInternet, {}).empty());
}

}  // namespace
}  // namespace lumerk::ping_reason_test
