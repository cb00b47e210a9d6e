#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lumerk_core/net_base/peers/node_ref_filter.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/routing_table/tests/record_builders.h"

namespace lumerk::node_info_test {
namespace {

using namespace lumerk::testing;

constexpr auto kDirect = DialInfoClass::Direct;

CryptoInfo key(uint8_t fill) { return CryptoInfo::lmk0(BarePublicKey(std::vector<uint8_t>(32, fill))); }
Capability cap(const char (&text)[5]) { return Capability::from_chars(text); }

// Every argument of NodeInfo::create, so a test can change one.
struct NodeParts {
  Timestamp timestamp = 10;
  std::vector<EnvelopeVersion> envelopes = {kEnv0};
  std::vector<CryptoInfo> keys = {key(1)};
  std::vector<Capability> caps = {cap("DHTV"), cap("ROUT")};
  ProtocolTypeSet outbound = ProtocolTypeSet::all();
  AddressTypeSet families = AddressTypeSet::all();
  std::vector<DialInfoDetail> details = {udp("192.0.2.1:5150"), tcp("192.0.2.1:5150")};
  // Relay parts: timestamp, ids, details, kind.
  Timestamp relay_timestamp = 3;
  std::vector<NodeId> relay_ids = {node_id(9)};
  std::vector<DialInfoDetail> relay_details = {udp("198.51.100.1:5150")};
  AddressTypeSet relay_families = AddressTypeSet::all();
  RelayKind relay_kind = RelayKind::Inbound;

  NodeInfo build() const {
    RelayInfo r = RelayInfo::create(relay_timestamp, relay_ids, ProtocolTypeSet::all(), relay_families, relay_details,
                                    relay_kind);
    return NodeInfo::create(timestamp, envelopes, keys, caps, outbound, families, details, {r});
  }
};

template <class T>
std::vector<T> shuffled(std::vector<T> v, unsigned seed) {
  std::mt19937 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

TEST(NodeInfoCreate, SortsEveryListWhateverTheInputOrder) {
  // Each list in the order NodeInfo::create must produce.
  const std::vector<DialInfoDetail> details = {
      udp("192.0.2.1:5150"),
      tcp("[2001:db8::1]:5150"),  // IPv6 before IPv4
      tcp("192.0.2.1:5150"),
      tcp("192.0.2.1:5151"),
      ws("192.0.2.1:80", "ws://192.0.2.1/a"),
      ws("192.0.2.1:80", "ws://192.0.2.1/b"),
      udp("[2001:db8::1]:5150", DialInfoClass::Mapped),  // class before protocol
      tcp("10.0.0.1:1", DialInfoClass::Blocked),
      udp("192.0.2.1:5150", DialInfoClass::PortRestrictedNAT),
  };
  const std::vector<EnvelopeVersion> envelopes = {
      {'A', 'A', 'A', 'A'}, kEnv0, {'E', 'N', 'V', '1'}, {0x80, 'A', 'A', 'A'}};  // unsigned bytes
  const std::vector<Capability> caps = {cap("DHTV"), cap("ROUT"), cap("ROUT"), Capability{{'\xC0', 'A', 'B', 'C'}}};
  const std::vector<CryptoInfo> keys = {key(1), key(2), key(0xF0)};
  const std::vector<RelayInfo> relays = {relay({}, {node_id(1)}, 3), relay({}, {node_id(2)}, 3),
                                         relay({}, {node_id(1)}, 7)};

  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    const NodeInfo n = NodeInfo::create(42, shuffled(envelopes, seed), shuffled(keys, seed), shuffled(caps, seed),
                                        ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet{AddressType::IPV4},
                                        shuffled(details, seed), shuffled(relays, seed));
    EXPECT_EQ(texts(n.dial_info_detail_list()), texts(details)) << seed;
    EXPECT_EQ(n.envelope_support(), envelopes) << seed;
    EXPECT_EQ(n.capabilities(), caps) << seed;
    EXPECT_EQ(n.crypto_info_list(), keys) << seed;
    EXPECT_EQ(n.relay_info_list(), relays) << seed;
    EXPECT_EQ(n.timestamp(), 42u);
    EXPECT_EQ(n.outbound_protocols(), ProtocolTypeSet{ProtocolType::UDP});
    EXPECT_EQ(n.address_types(), AddressTypeSet{AddressType::IPV4});
  }

  // Duplicates stay.
  const NodeInfo dup = NodeInfo::create(0, {}, {}, {cap("ROUT"), cap("DHTV"), cap("ROUT")}, {}, {}, {}, {});
  EXPECT_EQ(dup.capabilities(), (std::vector<Capability>{cap("DHTV"), cap("ROUT"), cap("ROUT")}));
}

TEST(RelayInfoCreate, SortsAndKeepsOnlyDirectlyReachableDetails) {
  const auto ar = DialInfoClass::AddressRestrictedNAT;
  EXPECT_TRUE(relay({udp("192.0.2.1:1", ar), tcp("192.0.2.1:2", ar)}).dial_info_detail_list().empty());

  const RelayInfo r = relay({
      tcp("192.0.2.1:2", DialInfoClass::PortRestrictedNAT),
      udp("192.0.2.1:3", DialInfoClass::FullConeNAT),
      tcp("192.0.2.1:4", DialInfoClass::Blocked),
      udp("192.0.2.1:5", DialInfoClass::Mapped),
      tcp("192.0.2.1:6", kDirect),
      udp("192.0.2.1:7", ar),
  });
  EXPECT_EQ(texts(r.dial_info_detail_list()), texts({tcp("192.0.2.1:6"), udp("192.0.2.1:5", DialInfoClass::Mapped),
                                                     udp("192.0.2.1:3", DialInfoClass::FullConeNAT)}));
  EXPECT_TRUE(r.all_dial_info_directly_reachable());
}

TEST(NodeInfoEquivalent, IgnoresTimestampsAndRelayKindOnly) {
  struct Case {
    const char* what;
    std::function<void(NodeParts&)> change;
    bool equivalent;
  } cases[] = {
      {"timestamp", [](NodeParts& p) { p.timestamp = 11; }, true},
      {"relay timestamp", [](NodeParts& p) { p.relay_timestamp = 4; }, true},
      {"relay kind", [](NodeParts& p) { p.relay_kind = RelayKind::Outbound; }, true},
      {"input order", [](NodeParts& p) { std::reverse(p.details.begin(), p.details.end()); }, true},
      {"capability", [](NodeParts& p) { p.caps[1] = cap("SGNL"); }, false},
      {"one capability less", [](NodeParts& p) { p.caps.pop_back(); }, false},
      {"envelope version",
       [](NodeParts& p) {
         p.envelopes = {{'E', 'N', 'V', '1'}};
       },
       false},
      {"crypto key", [](NodeParts& p) { p.keys = {key(2)}; }, false},
      {"outbound protocols", [](NodeParts& p) { p.outbound.erase(ProtocolType::WS); }, false},
      {"address types", [](NodeParts& p) { p.families = AddressTypeSet{AddressType::IPV4}; }, false},
      {"dial info port", [](NodeParts& p) { p.details[0] = udp("192.0.2.1:5151"); }, false},
      {"dial info class", [](NodeParts& p) { p.details[0].class_ = DialInfoClass::Mapped; }, false},
      {"dial info count", [](NodeParts& p) { p.details.pop_back(); }, false},
      {"relay node id", [](NodeParts& p) { p.relay_ids = {node_id(8)}; }, false},
      {"relay address types", [](NodeParts& p) { p.relay_families = AddressTypeSet{AddressType::IPV6}; }, false},
      {"relay dial info", [](NodeParts& p) { p.relay_details = {udp("198.51.100.2:5150")}; }, false},
  };
  const NodeParts base;
  const NodeInfo a = base.build();
  EXPECT_TRUE(a.equivalent(a));
  for (const auto& c : cases) {
    NodeParts changed = base;
    c.change(changed);
    const NodeInfo b = changed.build();
    EXPECT_EQ(a.equivalent(b), c.equivalent) << c.what;
    EXPECT_EQ(b.equivalent(a), c.equivalent) << c.what;
    if (std::string(c.what) != "input order") EXPECT_NE(a, b) << c.what;
  }
}

TEST(NodeInfoQueries, Capabilities) {
  const NodeInfo none{};
  EXPECT_FALSE(none.has_capability(cap("DHTV")));
  EXPECT_TRUE(none.has_all_capabilities({}));

  const NodeInfo n = NodeParts{}.build();  // DHTV, ROUT
  const std::vector<Capability> both = {cap("ROUT"), cap("DHTV")};
  const std::vector<Capability> one_missing = {cap("ROUT"), cap("SGNL")};
  EXPECT_TRUE(n.has_capability(cap("ROUT")));
  EXPECT_FALSE(n.has_capability(cap("SGNL")));
  EXPECT_TRUE(n.has_all_capabilities(both));
  EXPECT_FALSE(n.has_all_capabilities(one_missing));
}

TEST(NodeInfoQueries, DialInfoForSequencingLooksAtRelaysWhenTheNodeHasNone) {
  struct Case {
    std::vector<DialInfoDetail> own;
    std::vector<DialInfoDetail> relay_details;
    bool prefer;  // PreferOrdered and PreferUnordered
    bool ensure;  // EnsureOrdered
  } cases[] = {
      {{}, {}, false, false},
      {{}, {udp("198.51.100.1:5150")}, true, false},
      {{}, {tcp("198.51.100.1:5150")}, true, true},
      {{}, {ws("198.51.100.1:80")}, true, true},
      {{udp("192.0.2.1:5150")}, {}, true, false},
      {{udp("192.0.2.1:5150")}, {tcp("198.51.100.1:5150")}, true, true},
      {{tcp("192.0.2.1:5150")}, {}, true, true},
  };
  for (const auto& c : cases) {
    const NodeInfo n = node(c.own, {relay(c.relay_details)});
    const std::string at = n.debug_text();
    EXPECT_EQ(n.has_dial_info_for_sequencing(Sequencing::PreferOrdered), c.prefer) << at;
    EXPECT_EQ(n.has_dial_info_for_sequencing(Sequencing::PreferUnordered), c.prefer) << at;
    EXPECT_EQ(n.has_dial_info_for_sequencing(Sequencing::EnsureOrdered), c.ensure) << at;
  }
}

TEST(NodeInfoQueries, OrderingsForFilterCoverNodeAndRelays) {
  // IPv6 TCP and IPv4 UDP on the node; IPv6 WS and IPv4 TCP on the relay.
  const NodeInfo n = node({tcp("[2001:db8::1]:5150"), udp("192.0.2.1:5150")},
                          {relay({ws("[2001:db8::2]:80", "ws://[2001:db8::2]/ws"), tcp("198.51.100.1:5150")})});
  const auto u = SequenceOrdering::Unordered;
  const auto o = SequenceOrdering::Ordered;
  struct Case {
    DialInfoFilter filter;
    SequenceOrderingSet expected;
  } cases[] = {
      {DialInfoFilter::all(), {u, o}},
      {{ProtocolTypeSet::all(), {AddressType::IPV4}}, {u, o}},  // the relay's IPv4 TCP
      {{{ProtocolType::UDP, ProtocolType::WS}, {AddressType::IPV4}}, {u}},
      {{{ProtocolType::WS}, {AddressType::IPV6}}, {o}},  // only through the relay
      {{{ProtocolType::UDP}, {AddressType::IPV6}}, {}},
      {{{}, AddressTypeSet::all()}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(n.orderings_for_filter(c.filter), c.expected) << c.filter.debug_text();

  // IPv4 only: the IPv6 details of node and relay do not count.
  const NodeInfo v6_then_v4_udp = node({tcp("[2001:db8::1]:5150"), udp("192.0.2.1:5150")},
                                       {relay({ws("[2001:db8::2]:80", "ws://[2001:db8::2]/ws")})});
  EXPECT_EQ(v6_then_v4_udp.orderings_for_filter({ProtocolTypeSet::all(), {AddressType::IPV4}}), SequenceOrderingSet{u});
}

TEST(NodeInfoQueries, RelayNodeIdsInRelayThenListOrder) {
  // Relays sort by timestamp first: the one made at 1 comes first.
  const NodeInfo n = node({}, {relay({}, {node_id(3), node_id(4)}, 2), relay({}, {node_id(5)}, 1)});
  EXPECT_EQ(n.relay_node_ids(), (std::vector<NodeId>{node_id(5), node_id(3), node_id(4)}));
  EXPECT_TRUE(NodeInfo().relay_node_ids().empty());
}

TEST(DialInfoFilter, MatchesOnlyWhenBothSetsHoldTheDialInfo) {
  const DialInfo v4_udp = DialInfo::udp(sa("192.0.2.1:1"));
  const DialInfo v6_ws = ws("[2001:db8::1]:80", "ws://[2001:db8::1]/").dial_info;
  struct Case {
    DialInfoFilter filter;
    bool v4_udp, v6_ws, dead;
  } cases[] = {
      {DialInfoFilter::all(), true, true, false},
      {{{ProtocolType::UDP}, AddressTypeSet::all()}, true, false, false},
      {{ProtocolTypeSet::all(), {AddressType::IPV6}}, false, true, false},
      {{{ProtocolType::WS}, {AddressType::IPV4}}, false, false, false},
      {{{}, AddressTypeSet::all()}, false, false, true},
      {{ProtocolTypeSet::all(), {}}, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter.matches(v4_udp), c.v4_udp) << c.filter.debug_text();
    EXPECT_EQ(c.filter.matches(v6_ws), c.v6_ws) << c.filter.debug_text();
    EXPECT_EQ(c.filter.is_dead(), c.dead) << c.filter.debug_text();
  }
  const DialInfoFilter tcp_v4{{ProtocolType::TCP, ProtocolType::UDP}, {AddressType::IPV4}};
  EXPECT_EQ(tcp_v4.filtered({{ProtocolType::TCP}, AddressTypeSet::all()}),
            (DialInfoFilter{{ProtocolType::TCP}, {AddressType::IPV4}}));
  EXPECT_EQ(tcp_v4.debug_text(), "DialInfoFilter { protocol_type_set: UDP | TCP, address_type_set: IPV4 }");

  const NodeRefFilter everything{};
  EXPECT_FALSE(everything.is_dead());
  EXPECT_EQ(everything.routing_domain_set, RoutingDomainSet::all());
  EXPECT_EQ(everything.dial_info_filter, DialInfoFilter::all());
  EXPECT_TRUE(everything.filtered({RoutingDomainSet{}, DialInfoFilter::all()}).is_dead());
  EXPECT_EQ(everything.debug_text(),
            "NodeRefFilter { routing_domain_set: LocalNetwork | PublicInternet, dial_info_filter: DialInfoFilter "
            "{ protocol_type_set: UDP | TCP | WS, address_type_set: IPV6 | IPV4 } }");
}

TEST(PeerInfo, TextFormsAndSignedBytesKeptAsGiven) {
  const NodeInfo ni = NodeParts{}.build();
  const NodeIdGroup ids = NodeIdGroup::typed_group_from_value(node_id(1));
  const std::vector<uint8_t> message = {0xFF, 0x00, 0x10};
  const PeerInfo p(RoutingDomain::PublicInternet, ids, ni, message,
                   {Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 7)))});
  EXPECT_EQ(p.node_info_message(), message);
  EXPECT_EQ(p.node_info(), ni);

  EXPECT_EQ(p.to_text(), "routing_domain: PublicInternet\nnode_ids: [" + node_id(1).to_string() +
                             "]\nnode_info:\n    " + ni.debug_text());
  // The alternate text: one indented line per field of the node info.
  const std::string alt = p.to_text(true);
  EXPECT_NE(alt.find("\nnode_info:\n    timestamp: "), std::string::npos) << alt;
  EXPECT_NE(alt.find("\n    dial_info_detail_list:\n        Direct:udp|192.0.2.1:5150\n"), std::string::npos) << alt;

  const std::string debug = p.debug_text();
  EXPECT_EQ(debug.rfind("PeerInfo { routing_domain: PublicInternet, node_ids: NodeIdGroup", 0), 0u) << debug;
  EXPECT_NE(debug.find(", len(node_info_message): 3, signatures: [Signature("), std::string::npos) << debug;

  // A code with control bytes cannot break a log line.
  const NodeInfo odd = NodeInfo::create(0, {{'E', '\n', 'V', '0'}}, {}, {}, {}, {}, {}, {});
  EXPECT_EQ(odd.debug_text().find('\n'), std::string::npos) << odd.debug_text();
}

}  // namespace
}  // namespace lumerk::node_info_test
