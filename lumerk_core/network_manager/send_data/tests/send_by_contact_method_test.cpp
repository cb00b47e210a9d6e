// Sends by contact method between network managers on the simulated
// network: the routing domains' candidate lists are scripted, the target's
// entry is the stand-in routing table's, and the sender's platform network
// is the simulated one, armed where a test needs a slow or failing send.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/send_data/tests/armed_platform_network.h"
#include "lumerk_core/network_manager/send_data/tests/signal_world.h"

namespace lumerk::sim::send_by_contact_method_test {
namespace {

using lumerk::testing::contact_method_failures;
using lumerk::testing::TableRouting;
using testing::Answer;
using testing::ArmedPlatformNetwork;
using testing::PlatformArms;
using testing::SignalWorld;
using testing::WorldNode;
using SendResult = Result<SendDataResult, ErrorReport>;
using KindStats = std::map<NodeContactMethodKind, HitMissStats>;

std::string no_connection_text(const NetworkResult<UniqueFlow>& r) {
  return r.is_no_connection() && r.io_error() ? r.io_error()->message() : "(not NoConnection) " + r.debug_text();
}

NetworkResult<UniqueFlow> network_result_of(const SendResult& r) {
  return r ? r->network_result : NetworkResult<UniqueFlow>::invalid_message("error: " + r.error().to_string());
}

Flow flow_between(ProtocolType p, SocketAddress remote, SocketAddress local) { return Flow{{p, remote}, local}; }

DialInfo dial_info_of(WorldNode& n, ProtocolType p) {
  const SocketAddress at = *n->listener(p);
  return p == ProtocolType::UDP ? DialInfo::udp(at) : DialInfo::tcp(at);
}

enum class Hosts : uint8_t {
  Public,     // A and B public
  BehindNat,  // A public, B behind a port-restricted NAT
  SameLan,    // A and B on one LAN behind a port-restricted NAT
};

// R (the relay, public), A and B placed as `hosts` says. A's platform
// network is armed.
struct SendWorld {
  explicit SendWorld(uint64_t seed, Hosts hosts = Hosts::Public) : w(seed) {
    SimNetwork& net = w.h.net();
    r = &w.add("R", net.add_public_host());
    const NodeIndex lan = hosts == Hosts::SameLan ? net.add_nat(NatType::PortRestricted) : NodeIndex{};
    const NodeIndex a_host = hosts == Hosts::SameLan ? net.add_lan_host(lan) : net.add_public_host();
    a = &w.add("A", a_host,
               ArmedPlatformNetwork::maker(testing::sim_platform_network_maker(w.h.router(), a_host), arms));
    const NodeIndex b_host = hosts == Hosts::SameLan     ? net.add_lan_host(lan)
                             : hosts == Hosts::BehindNat ? net.add_host_behind(NatType::PortRestricted)
                                                         : net.add_public_host();
    b = &w.add("B", b_host);
    w.relay = r;
    relay_di = dial_info_of(*r, ProtocolType::UDP);
  }

  // A's flow from its listener of `p` to B's; `shift` moves the remote port
  // off B's listener (a flow no connection carries).
  Flow flow_to_b(ProtocolType p, uint16_t shift = 0) const {
    SocketAddress remote = *(*b)->listener(p);
    remote.port = static_cast<uint16_t>(remote.port + shift);
    return flow_between(p, remote, *(*a)->listener(p));
  }
  // B as A's routing table knows it.
  std::shared_ptr<NodeRef> b_at_a() const { return (*a)->routing->add((*b)->id()); }
  // A fresh entry for B in a table of A's own, apart from A's routing table.
  std::shared_ptr<NodeRef> fresh_b(TableRouting& scratch) const { return scratch.add((*b)->id()); }
  TableRouting scratch_table() const { return TableRouting((*a)->crypto, (*a)->keys); }
  FilteredNetworkNodeRef target() const { return SignalWorld::target(*a, *b); }
  NetworkManager& nm() const { return a->nm(); }

  // A message of A for B, sent under `how`, and time for it to arrive. A's
  // receipt manager ticks: a signal that nobody answers times out.
  SendResult send_with(NodeContactMethodResult how, SendDataTarget target, std::string text) {
    return w.run_ticked(*a,
                        [](SendWorld& sw, NodeContactMethodResult how, SendDataTarget target,
                           std::string text) -> Awaitable<SendResult> {
                          SharedBytes sealed = co_await sw.w.sealed(*sw.a, *sw.b, std::move(text));
                          auto sending = sw.nm().send_data_with_contact_method(std::move(how), std::move(target),
                                                                               std::move(sealed));
                          SendResult sent = co_await std::move(sending);
                          co_await sleep(200);
                          co_return sent;
                        }(*this, std::move(how), std::move(target), std::move(text)));
  }
  // The same through NetworkManager::send_data.
  SendResult send_data(std::optional<DialInfo> dial_info, std::string text) {
    return w.run_ticked(
        *a, [](SendWorld& sw, std::optional<DialInfo> dial_info, std::string text) -> Awaitable<SendResult> {
          SharedBytes sealed = co_await sw.w.sealed(*sw.a, *sw.b, std::move(text));
          auto sending = sw.nm().send_data(sw.target(), std::move(dial_info), std::move(sealed));
          SendResult sent = co_await std::move(sending);
          co_await sleep(200);
          co_return sent;
        }(*this, std::move(dial_info), std::move(text)));
  }
  // What B received since the last look.
  std::vector<lumerk::testing::Delivered> received_by_b() {
    std::vector<lumerk::testing::Delivered> got;
    while (auto d = (*b)->rpc->next(std::chrono::milliseconds(0))) got.push_back(std::move(*d));
    return got;
  }

  std::shared_ptr<PlatformArms> arms = std::make_shared<PlatformArms>();
  SignalWorld w;
  WorldNode* r = nullptr;
  WorldNode* a = nullptr;
  WorldNode* b = nullptr;
  DialInfo relay_di;
};

NodeRefFilter local_network_only() {
  NodeRefFilter f;
  f.routing_domain_set = RoutingDomainSet{RoutingDomain::LocalNetwork};
  return f;
}

NodeRefFilter ordered_protocols_only() {
  NodeRefFilter f;
  f.dial_info_filter.protocol_type_set = kOrderedProtocols;
  return f;
}

// One send under a resolution outcome: what the target has beforehand and
// what must hold afterwards.
struct SendCase {
  std::string name;
  NodeContactMethodResult how;
  std::vector<Flow> recorded;  // the target's last flows beforehand
  bool arm_error = false;      // A's sends on existing flows fail
  // Checks the result and the target's entry afterwards.
  std::function<void(const SendResult&, const SendDataTarget&)> check;
  std::optional<ProtocolType> delivered_over;  // B's one message, or nothing
  bool dialled = false;
  NodeRefFilter filter;  // the target's
};

TEST(SendByContactMethod, EachKindTriesTheLastFlowThenRefusesDialsRelaysOrSignals) {
  SendWorld sw(111);
  const Flow udp = sw.flow_to_b(ProtocolType::UDP);
  const Flow dead_tcp = sw.flow_to_b(ProtocolType::TCP, 1);
  const DialInfo b_udp = dial_info_of(*sw.b, ProtocolType::UDP), b_tcp = dial_info_of(*sw.b, ProtocolType::TCP);
  const SocketAddress r_udp = *(*sw.r)->listener(ProtocolType::UDP);
  using CM = ContactMethod;
  auto resolved = [](ContactMethod cm) { return NodeContactMethodResult::resolved(std::move(cm)); };
  auto refused_with = [](std::string text) {
    return [text](const SendResult& r, const SendDataTarget&) {
      EXPECT_EQ(no_connection_text(network_result_of(r)), text);
    };
  };
  auto sent_on = [](Flow flow) {
    return [flow](const SendResult& r, const SendDataTarget& target) {
      ASSERT_TRUE(network_result_of(r).is_value()) << network_result_of(r).debug_text();
      EXPECT_EQ(r->network_result.value().flow, flow);
      EXPECT_EQ(target.entry->last_flow(NodeRefFilter{}, Sequencing::PreferUnordered), flow);
    };
  };
  auto dialled_to = [](SocketAddress remote, std::optional<Flow> kept) {
    return [remote, kept](const SendResult& r, const SendDataTarget& target) {
      const NodeRef& node = *target.entry;
      ASSERT_TRUE(network_result_of(r).is_value()) << network_result_of(r).debug_text();
      const Flow& flow = r->network_result.value().flow;
      EXPECT_EQ(flow.remote.socket_address, remote);
      NodeRefFilter of_protocol;
      of_protocol.dial_info_filter.protocol_type_set = ProtocolTypeSet{flow.protocol_type()};
      EXPECT_EQ(node.last_flow(of_protocol, Sequencing::PreferUnordered), flow) << "the new flow is recorded";
      if (kept) {
        NodeRefFilter of_kept;
        of_kept.dial_info_filter.protocol_type_set = ProtocolTypeSet{kept->protocol_type()};
        EXPECT_EQ(node.last_flow(of_kept, Sequencing::PreferUnordered), kept) << "the other flow stays";
      }
    };
  };

  const std::vector<SendCase> cases = {
      {"punished", NodeContactMethodResult::punished(), {udp}, false, refused_with("node was punished"), {}},
      {"no contact method, a flow that passes",
       NodeContactMethodResult::no_contact_method(),
       {udp},
       false,
       sent_on(udp),
       ProtocolType::UDP},
      {"no peer info, no flow",
       NodeContactMethodResult::no_peer_info(),
       {},
       false,
       [](const SendResult& r, const SendDataTarget& target) {
         EXPECT_EQ(no_connection_text(network_result_of(r)), "node was unreachable: " + target.to_string());
       },
       {}},
      {"existing, the flow forgotten",
       resolved(CM::Existing{}),
       {},
       false,
       [](const SendResult& r, const SendDataTarget&) {
         EXPECT_EQ(no_connection_text(network_result_of(r)).rfind("should have found an existing connection for ", 0),
                   0u)
             << no_connection_text(network_result_of(r));
       },
       {}},
      {"existing on a dead flow",
       resolved(CM::Existing{}),
       {dead_tcp},
       false,
       [&](const SendResult& r, const SendDataTarget& target) {
         EXPECT_EQ(no_connection_text(network_result_of(r)), "failed to send to existing flow");
         EXPECT_EQ(target.entry->last_flow(NodeRefFilter{}, Sequencing::PreferUnordered), dead_tcp) << "still recorded";
       },
       {}},
      {"direct on a dead flow",
       resolved(CM::Direct{b_tcp}),
       {dead_tcp},
       false,
       dialled_to(b_tcp.socket_address(), std::nullopt),
       ProtocolType::TCP,
       true},
      {"direct to UDP while the last flow is TCP",
       resolved(CM::Direct{b_udp}),
       {dead_tcp},
       false,
       dialled_to(b_udp.socket_address(), dead_tcp),
       ProtocolType::UDP,
       true},
      {"inbound relay, no flow",
       resolved(CM::InboundRelay{sw.relay_di}),
       {},
       false,
       dialled_to(r_udp, std::nullopt),
       {},
       true},
      {"inbound relay, only a flow of another protocol",
       resolved(CM::InboundRelay{sw.relay_di}),
       {dead_tcp},
       false,
       dialled_to(r_udp, dead_tcp),
       {},
       true},
      {"inbound relay, the target's own flow of the relay's kind",
       resolved(CM::InboundRelay{sw.relay_di}),
       {udp},
       false,
       sent_on(udp),
       ProtocolType::UDP},
      {"outbound relay, no flow",
       resolved(CM::OutboundRelay{sw.relay_di}),
       {},
       false,
       dialled_to(r_udp, std::nullopt),
       {},
       true},
      {"signal reverse over a working flow",
       resolved(CM::SignalReverse{sw.relay_di}),
       {udp},
       false,
       sent_on(udp),
       ProtocolType::UDP},
      // Its look-up opens the filter: the flow of the public internet serves
      // a target narrowed to the local network.
      {"signal reverse, a flow outside the target's domains",
       resolved(CM::SignalReverse{sw.relay_di}),
       {udp},
       false,
       sent_on(udp),
       ProtocolType::UDP,
       false,
       local_network_only()},
      {"hole punch over a working flow",
       resolved(CM::SignalHolePunch{sw.relay_di, b_udp, dial_info_of(*sw.a, ProtocolType::UDP)}),
       {udp},
       false,
       sent_on(udp),
       ProtocolType::UDP},
      {"direct, the existing-flow send fails",
       resolved(CM::Direct{b_udp}),
       {udp},
       true,
       [](const SendResult& r, const SendDataTarget&) {
         ASSERT_FALSE(r.has_value());
         EXPECT_NE(r.error().to_string().find("armed send on an existing flow failed"), std::string::npos);
       },
       {}},
      {"signal reverse, the existing-flow send fails",
       resolved(CM::SignalReverse{sw.relay_di}),
       {udp},
       true,
       [](const SendResult& r, const SendDataTarget&) { EXPECT_FALSE(r.has_value()); },
       {}},
  };

  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for B each time; replies find A's own one.
    TableRouting scratch = sw.scratch_table();
    const std::shared_ptr<NodeRef> node = sw.fresh_b(scratch);
    for (const Flow& f : c.recorded) node->record_last_flow(f, 0);
    sw.arms->existing_flow_error = c.arm_error;
    const int dials = sw.arms->dials, tries = sw.arms->existing_flow_sends;
    const std::size_t signals = sw.a->signals->calls().size();

    const SendDataTarget target =
        SendDataTarget::of(testing::unfiltered(node)).with(c.filter, Sequencing::PreferUnordered);
    const SendResult sent = sw.send_with(c.how, target, c.name);
    sw.arms->existing_flow_error = false;

    if (sent) EXPECT_EQ(sent->node_contact_method_result, c.how);
    c.check(sent, target);
    EXPECT_EQ(sw.arms->dials - dials, c.dialled ? 1 : 0);
    EXPECT_EQ(sw.a->signals->calls().size(), signals) << "no signal";
    if (c.how.kind() == NodeContactMethodKind::Punished) EXPECT_EQ(sw.arms->existing_flow_sends, tries);
    const auto got = sw.received_by_b();
    if (c.delivered_over) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(std::string(got[0].body.begin(), got[0].body.end()), c.name);
      EXPECT_EQ(got[0].flow.protocol_type(), *c.delivered_over);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  EXPECT_TRUE(sw.w.settle());
}

// A reverse connection asked for under a filter of ordered protocols looks
// the last flow up with EnsureOrdered: B's UDP flow is passed over, the
// signal goes out and the message takes the connection A opens back.
TEST(SendByContactMethod, SignalReverseUnderOrderedProtocolsPassesTheUdpFlowOver) {
  // B sits behind its NAT and uses R as its relay.
  SendWorld sw(112, Hosts::BehindNat);
  struct Outcome {
    SendResult sent;
    static Outcome of(SendResult s) { return Outcome{std::move(s)}; }
  };
  const SendDataTarget target =
      SendDataTarget::of(testing::unfiltered(sw.b_at_a())).with(ordered_protocols_only(), Sequencing::PreferUnordered);
  const NodeContactMethodResult how = NodeContactMethodResult::resolved(ContactMethod::SignalReverse{sw.relay_di});
  Outcome o = sw.w.run_ticked(
      *sw.a, [](SendWorld& sw, NodeContactMethodResult how, SendDataTarget target) -> Awaitable<Outcome> {
        (void)co_await sw.w.register_with(*sw.b, *sw.r);
        // A UDP flow toward B that the filter leaves out.
        target.node->record_last_flow(sw.flow_to_b(ProtocolType::UDP), 0);
        SharedBytes sealed = co_await sw.w.sealed(*sw.a, *sw.b, "reversed");
        auto sending = sw.nm().send_data_with_contact_method(std::move(how), std::move(target), std::move(sealed));
        SendResult sent = co_await std::move(sending);
        co_await sleep(200);
        co_return Outcome::of(std::move(sent));
      }(sw, how, target));
  ASSERT_TRUE(o.sent.has_value()) << o.sent.error().to_string();
  ASSERT_TRUE(o.sent->network_result.is_value()) << o.sent->network_result.debug_text();
  EXPECT_EQ(o.sent->network_result.value().flow.protocol_type(), ProtocolType::TCP);
  EXPECT_EQ(sw.a->signals->calls().size(), 1u);
  EXPECT_EQ(sw.arms->existing_flow_sends, 1) << "only the send on the connection B opened";
  const auto got = sw.received_by_b();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flow.protocol_type(), ProtocolType::TCP);
  EXPECT_TRUE(sw.w.settle());
}

// A reverse connection asked for under UDP alone looks the last flow up
// among UDP flows only: B's TCP stream, which a look-up by sequencing alone
// ranks first, is passed over, and the message takes B's UDP flow; nothing
// is signalled. (A ping meant for UDP must be carried and answered on UDP,
// or its ordering is never seen answered.)
TEST(SendByContactMethod, SignalReverseUnderUdpAlonePassesTheTcpStreamOver) {
  SendWorld sw(113);
  const std::shared_ptr<NodeRef> node = sw.b_at_a();
  const DialInfo b_tcp = dial_info_of(*sw.b, ProtocolType::TCP);
  // A stream to B that carries: dialled, and recorded as B's last TCP flow.
  const SendResult dialled = sw.send_with(NodeContactMethodResult::resolved(ContactMethod::Direct{b_tcp}),
                                          SendDataTarget::of(testing::unfiltered(node)), "stream");
  ASSERT_TRUE(dialled && dialled->network_result.is_value()) << network_result_of(dialled).debug_text();
  const Flow stream = dialled->network_result.value().flow;
  ASSERT_EQ(stream.protocol_type(), ProtocolType::TCP);
  ASSERT_EQ(sw.received_by_b().size(), 1u);
  const Flow udp = sw.flow_to_b(ProtocolType::UDP);
  node->record_last_flow(udp, raw_timestamp());
  // Both are live; by sequencing alone the stream comes first.
  ASSERT_EQ(node->last_flow(NodeRefFilter{}, Sequencing::PreferUnordered), stream);

  NodeRefFilter udp_only;
  udp_only.dial_info_filter.protocol_type_set = ProtocolTypeSet{ProtocolType::UDP};
  const SendDataTarget target =
      SendDataTarget::of(testing::unfiltered(node)).with(udp_only, Sequencing::PreferUnordered);
  const std::size_t signals = sw.a->signals->calls().size();
  const SendResult sent =
      sw.send_with(NodeContactMethodResult::resolved(ContactMethod::SignalReverse{sw.relay_di}), target, "unordered");
  ASSERT_TRUE(sent && sent->network_result.is_value()) << network_result_of(sent).debug_text();
  EXPECT_EQ(sent->network_result.value().flow, udp);
  EXPECT_EQ(sw.a->signals->calls().size(), signals) << "no signal";
  const auto got = sw.received_by_b();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flow.protocol_type(), ProtocolType::UDP);

  EXPECT_TRUE(sw.w.settle());
}

// Two hosts of one LAN: the first send misses the cache and dials B's dial
// info of the local network. The second hits the cache, whose list (like
// every list of the local network domain) holds Direct candidates only, so
// it chooses Direct again (a candidate that never failed keeps winning);
// Direct sends on B's recorded flow first, so nothing is dialled. Existing
// comes only from a new list: once B's peer info is new (a miss) the domain
// answers Existing, which takes the flow.
TEST(SendData, BetweenTwoLocalNetworkHostsDialsOnceThenUsesTheFlow) {
  SendWorld sw(121, Hosts::SameLan);
  const DialInfo b_udp = dial_info_of(*sw.b, ProtocolType::UDP);
  const std::shared_ptr<NodeRef> node = sw.b_at_a();
  node->update_signed_node_info(RoutingDomain::LocalNetwork, SignalWorld::peer_info_of(*sw.b->node), raw_timestamp());
  sw.a->script(RoutingDomain::LocalNetwork, {ContactMethod::Direct{b_udp}});

  const SendResult first = sw.send_data(std::nullopt, "first");
  ASSERT_TRUE(first && first->network_result.is_value()) << network_result_of(first).debug_text();
  EXPECT_EQ(first->node_contact_method_result, NodeContactMethodResult::resolved(ContactMethod::Direct{b_udp}));
  EXPECT_EQ(sw.arms->dials, 1);
  EXPECT_EQ(sw.nm().contact_method_cache_stats(), (HitMissStats{0, 1}));

  const SendResult second = sw.send_data(std::nullopt, "second");
  ASSERT_TRUE(second && second->network_result.is_value());
  EXPECT_EQ(second->node_contact_method_result, NodeContactMethodResult::resolved(ContactMethod::Direct{b_udp}));
  EXPECT_EQ(second->network_result.value(), first->network_result.value());
  EXPECT_EQ(sw.arms->dials, 1) << "the flow carried it";
  EXPECT_EQ(sw.nm().contact_method_cache_stats(), (HitMissStats{1, 1}));

  node->update_signed_node_info(RoutingDomain::LocalNetwork, SignalWorld::peer_info_of(*sw.b->node), raw_timestamp());
  sw.a->script(RoutingDomain::LocalNetwork, {ContactMethod::Existing{}});
  const SendResult third = sw.send_data(std::nullopt, "third");
  ASSERT_TRUE(third && third->network_result.is_value());
  EXPECT_EQ(third->node_contact_method_result, NodeContactMethodResult::resolved(ContactMethod::Existing{}));
  EXPECT_EQ(third->network_result.value(), first->network_result.value());
  EXPECT_EQ(sw.arms->dials, 1);
  EXPECT_EQ(sw.nm().contact_method_cache_stats(), (HitMissStats{1, 2}));
  EXPECT_EQ(sw.a->domains->calls.load(), 2);
  EXPECT_EQ(sw.nm().contact_method_kind_stats(),
            (KindStats{{NodeContactMethodKind::Existing, {1, 0}}, {NodeContactMethodKind::Direct, {2, 0}}}));
  const auto got = sw.received_by_b();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& d : got) EXPECT_EQ(d.flow.protocol_type(), ProtocolType::UDP);
  EXPECT_TRUE(contact_method_failures(*node).empty());
  EXPECT_TRUE(sw.w.settle());
}

// A signalled method whose receipt never comes back times out, and the
// same call sends through B's relay at the same relay dial info.
TEST(SendData, ATimedOutSignalFallsBackOnceToTheRelay) {
  for (const bool punch : {false, true}) {
    SCOPED_TRACE(punch ? "hole punch" : "reverse connect");
    SendWorld sw(punch ? 131 : 132, Hosts::BehindNat);
    sw.w.answer = Answer::Silent;
    const ContactMethod signalled =
        punch ? ContactMethod(ContactMethod::SignalHolePunch{sw.relay_di, dial_info_of(*sw.b, ProtocolType::UDP),
                                                             dial_info_of(*sw.a, ProtocolType::UDP)})
              : ContactMethod(ContactMethod::SignalReverse{sw.relay_di});
    const std::shared_ptr<NodeRef> node = sw.b_at_a();
    node->update_signed_node_info(RoutingDomain::PublicInternet, SignalWorld::peer_info_of(*sw.b->node),
                                  raw_timestamp());
    sw.a->script(RoutingDomain::PublicInternet, {signalled});

    const SendResult sent = sw.send_data(std::nullopt, "through the relay");
    ASSERT_TRUE(sent && sent->network_result.is_value()) << network_result_of(sent).debug_text();
    const ContactMethod fallback = ContactMethod::InboundRelay{sw.relay_di};
    EXPECT_EQ(sent->node_contact_method_result, NodeContactMethodResult::resolved(fallback));
    EXPECT_EQ(sent->network_result.value().flow.remote.socket_address, sw.relay_di.socket_address());
    EXPECT_EQ(sw.a->signals->calls().size(), 1u);
    const NodeContactMethodKind kind = punch ? NodeContactMethodKind::SignalHolePunch
                                             : NodeContactMethodKind::SignalReverse;
    EXPECT_EQ(sw.nm().contact_method_kind_stats(),
              (KindStats{{kind, {0, 1}}, {NodeContactMethodKind::InboundRelay, {1, 0}}}));
    const auto failures = contact_method_failures(*node);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures.contains(signalled));
    EXPECT_TRUE(sw.w.settle());
  }
}

// What send_data records, and what it does not retry.
TEST(SendData, OutcomesAreRecordedByKindAndOnlySignalsAreRetried) {
  struct Row {
    std::string name;
    std::function<ContactMethod(SendWorld&)> candidate;  // the one candidate (none: the target is punished)
    bool punished = false;
    bool dial_timeout = false;
    bool existing_flow_error = false;
    // A dial info named by the caller.
    std::function<std::optional<DialInfo>(SendWorld&)> named;  // none: no dial info named
    KindStats kinds;
    HitMissStats cache;
  };
  const auto b_udp = [](SendWorld& sw) {
    return ContactMethod(ContactMethod::Direct{dial_info_of(*sw.b, ProtocolType::UDP)});
  };
  const std::vector<Row> rows = {
      {"a direct timeout", b_udp, false, true, false, {}, {{NodeContactMethodKind::Direct, {0, 1}}}, {0, 1}},
      {"an inbound relay timeout",
       [](SendWorld& sw) { return ContactMethod(ContactMethod::InboundRelay{sw.relay_di}); },
       false,
       true,
       false,
       {},
       {{NodeContactMethodKind::InboundRelay, {0, 1}}},
       {0, 1}},
      {"a punished target", b_udp, true, false, false, {}, {{NodeContactMethodKind::Punished, {0, 1}}}, {0, 0}},
      {"an error of the send", b_udp, false, false, true, {}, {}, {0, 1}},
      {"a named dial info",
       b_udp,
       false,
       false,
       false,
       [](SendWorld& sw) { return std::optional(dial_info_of(*sw.b, ProtocolType::UDP)); },
       {},
       {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SendWorld sw(141);
    const std::shared_ptr<NodeRef> node = sw.b_at_a();
    node->update_signed_node_info(RoutingDomain::PublicInternet, SignalWorld::peer_info_of(*sw.b->node),
                                  raw_timestamp());
    const ContactMethod candidate = row.candidate(sw);
    sw.a->script(RoutingDomain::PublicInternet, {candidate});
    if (row.punished) sw.nm().address_filter().punish_node_id((*sw.b)->id(), PunishmentReason::Manual);
    if (row.existing_flow_error) node->record_last_flow(sw.flow_to_b(ProtocolType::UDP), 0);
    sw.arms->dial_timeout = row.dial_timeout;
    sw.arms->existing_flow_error = row.existing_flow_error;
    const std::optional<DialInfo> named = row.named ? row.named(sw) : std::nullopt;

    const SendResult sent = sw.send_data(named, row.name);

    EXPECT_EQ(sw.nm().contact_method_kind_stats(), row.kinds);
    EXPECT_EQ(sw.nm().contact_method_cache_stats(), row.cache);
    EXPECT_TRUE(contact_method_failures(*node).size() == (row.dial_timeout ? 1u : 0u));
    EXPECT_EQ(sw.a->signals->calls().size(), 0u);
    if (row.existing_flow_error) {
      EXPECT_FALSE(sent.has_value());
      EXPECT_EQ(sw.arms->dials, 0);
      continue;
    }
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
    if (row.dial_timeout) {
      EXPECT_TRUE(sent->network_result.is_timeout()) << sent->network_result.debug_text();
      EXPECT_EQ(sw.arms->dials, 1) << "no second attempt";
      EXPECT_EQ(sent->node_contact_method_result, NodeContactMethodResult::resolved(candidate));
    } else if (row.punished) {
      EXPECT_EQ(sent->node_contact_method_result, NodeContactMethodResult::punished());
      EXPECT_EQ(no_connection_text(sent->network_result), "node was punished");
      EXPECT_EQ(sw.arms->dials, 0);
    } else {
      // The named dial info: sent there, its flow now B's last one.
      ASSERT_TRUE(sent->network_result.is_value());
      EXPECT_EQ(sent->node_contact_method_result, NodeContactMethodResult::resolved(ContactMethod::Direct{*named}));
      EXPECT_EQ(node->last_flow(NodeRefFilter{}, Sequencing::PreferUnordered), sent->network_result.value().flow);
      EXPECT_EQ(sw.a->domains->calls.load(), 0);
    }
    EXPECT_TRUE(sw.w.settle());
  }
}

// A send on a last flow that the network holds for 1.5 s is reported
// while it runs and when it ends, and still sends.
TEST(SendByContactMethod, ASlowLastFlowSendIsReportedNotCut) {
  SendWorld sw(151);
  TableRouting scratch = sw.scratch_table();
  const std::shared_ptr<NodeRef> node = sw.fresh_b(scratch);
  node->record_last_flow(sw.flow_to_b(ProtocolType::UDP), 0);
  sw.arms->existing_flow_delay_ms = 1500;
  log::ScopedCapture capture;
  const SendResult sent = sw.send_with(NodeContactMethodResult::resolved(ContactMethod::Existing{}),
                                       SendDataTarget::of(testing::unfiltered(node)), "slow");
  ASSERT_TRUE(sent && sent->network_result.is_value()) << network_result_of(sent).debug_text();
  const std::string label = "NetworkManager::send_data_cm_existing send_data_to_existing_flow: ";
  std::vector<std::string> reports;
  for (const auto& r : capture->matching(log::Level::Debug, "net"))
    if (r.message.rfind(label, 0) == 0) reports.push_back(r.message.substr(label.size()));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("Duration limit exceeded: ", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1].rfind("Excessive duration: ", 0), 0u) << reports[1];
  EXPECT_EQ(sw.received_by_b().size(), 1u);
  EXPECT_TRUE(sw.w.settle());
}

}  // namespace
}  // namespace lumerk::sim::send_by_contact_method_test
