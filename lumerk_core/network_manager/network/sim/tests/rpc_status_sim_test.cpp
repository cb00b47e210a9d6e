// Status questions between whole cores on the simulated network: the asker
// learns the address at which the answerer saw it, per transport, and gets
// its previous address back once its host moved; a question that went over
// an existing flow or through the answerer's relay records nothing. The
// simulated network has IPv4 addresses only, so IPv4 and IPv6 are not told
// apart here.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_editor.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/ping_status_caller.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk::sim::rpc_status_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

// The address-change events posted on a core's bus, in order.
struct PostedAddressChanges {
  std::mutex mutex;
  std::vector<SocketAddressChangeEvent> events;

  explicit PostedAddressChanges(const SimCore& core) {
    core.event_bus().subscribe<SocketAddressChangeEvent>(
        [this](std::shared_ptr<const SocketAddressChangeEvent> e) -> Awaitable<void> {
          std::lock_guard lock(mutex);
          events.push_back(*e);
          co_return;
        });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // The events posted so far, once `count` are there (handlers run after
  // the post) or a second of simulated time passed.
  std::vector<SocketAddressChangeEvent> take(SimCores& cores, std::size_t count) {
    cores.run_until([&] { return size() >= count; }, 1000, 10);
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// What one direct, unsafe status call reported.
struct Reported {
  std::optional<SocketAddress> seen;
  std::optional<SocketAddress> previous;
  NodeContactMethodKind contact_method = NodeContactMethodKind::NoContactMethod;
};

NodeRef known_node(const SimCore& asker, const SimCore& answerer) {
  return asker.routing_table()->lookup_node_ref(answerer.node_id()).value().value();
}

// A direct status call from `asker` to `answerer` over `protocol`; fails
// the test unless it is answered.
std::optional<Reported> ask_status(SimCores& cores, const SimCore& asker, const SimCore& answerer,
                                   ProtocolType protocol) {
  const NodeRefFilter filter{RoutingDomainSet::all(), DialInfoFilter{ProtocolTypeSet{protocol}, AddressTypeSet::all()}};
  Destination dest = Destination::direct(FilteredNodeRef(known_node(asker, answerer), filter));
  RPCResult<StatusOutcome> outcome = cores.run(asker.rpc()->rpc_call_status(std::move(dest)));
  EXPECT_TRUE(outcome) << outcome.error().to_string();
  if (!outcome) return std::nullopt;
  const StatusOutcome::Answer* answer = outcome->as_answer();
  EXPECT_NE(answer, nullptr) << outcome->to_string();
  if (!answer) return std::nullopt;
  const StatusSenderInfo& info = answer->answer.answer;
  Reported r;
  if (info.opt_sender_info) r.seen = info.opt_sender_info->socket_address;
  if (info.opt_previous_sender_info) r.previous = info.opt_previous_sender_info->socket_address;
  r.contact_method = answer->send_data_result.node_contact_method_result.kind();
  return r;
}

SocketAddress socket_at(const Address& address, uint16_t port) {
  SocketAddress s;
  s.address = address;
  s.port = port;
  return s;
}

// Three public cores that know each other.
struct ThreeCores {
  SimCores cores{21};
  SimCore* asker = cores.add_core();
  SimCore* answerer = cores.add_core();
  SimCore* third = cores.add_core();

  ThreeCores() {
    EXPECT_TRUE(cores.attach_all());
    cores.introduce_all();
  }
};

TEST(StatusOnSim, ADirectCallReportsTheAskersAddressAsSeenPerTransport) {
  ThreeCores w;
  ASSERT_TRUE(w.asker && w.answerer && w.third);
  PostedAddressChanges posted(*w.asker);
  const Address asker_address = w.cores.net().address_of(w.asker->host());
  const std::shared_ptr<PlatformNetwork> net = w.asker->network_manager()->net();
  const SocketAddress udp_listener =
      net->lookup_preferred_local_address_by_key(ProtocolType::UDP, AddressType::IPV4).value();

  // UDP: the asker's address and port as the answerer saw them; the event
  // carries them with no old address.
  const std::optional<Reported> first = ask_status(w.cores, *w.asker, *w.answerer, ProtocolType::UDP);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->contact_method, NodeContactMethodKind::Direct);
  EXPECT_EQ(first->seen, socket_at(asker_address, udp_listener.port));
  EXPECT_EQ(first->previous, std::nullopt);
  std::vector<SocketAddressChangeEvent> events = posted.take(w.cores, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].routing_domain, RoutingDomain::PublicInternet);
  EXPECT_EQ(*events[0].socket_address, *first->seen);
  EXPECT_EQ(events[0].old_socket_address, nullptr);
  EXPECT_TRUE(events[0].reporting_peer->same_entry(known_node(*w.asker, *w.answerer)));

  // The same again: no previous sender info.
  const std::optional<Reported> again = ask_status(w.cores, *w.asker, *w.answerer, ProtocolType::UDP);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seen, first->seen);
  EXPECT_EQ(again->previous, std::nullopt);

  // TCP keeps its own last sender info: its first answer has no previous
  // one although the UDP one differs.
  const std::optional<Reported> tcp = ask_status(w.cores, *w.asker, *w.answerer, ProtocolType::TCP);
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(tcp->seen);
  EXPECT_EQ(tcp->seen->address, asker_address);
  EXPECT_NE(tcp->seen->port, 0);
  EXPECT_EQ(tcp->previous, std::nullopt);
  // Another peer has its own.
  const std::optional<Reported> other = ask_status(w.cores, *w.asker, *w.third, ProtocolType::UDP);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->seen, first->seen);
  EXPECT_EQ(other->previous, std::nullopt);
  EXPECT_EQ(posted.take(w.cores, 3).size(), 3u);
}

TEST(StatusOnSim, TheDiscoveryQuestionIsTheProcessorsStatusCall) {
  ThreeCores w;
  ASSERT_TRUE(w.asker && w.answerer && w.third);
  const std::shared_ptr<DiscoveryRpc> rpc = w.asker->context().component_directory()->lookup<DiscoveryRpc>();
  ASSERT_NE(rpc, nullptr);
  const NetworkNodeRefPtr peer = std::make_shared<NodeRef>(known_node(*w.asker, *w.answerer));
  const DialInfoFilter udp{ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet::all()};
  const SocketAddress udp_listener = w.asker->network_manager()
                                         ->net()
                                         ->lookup_preferred_local_address_by_key(ProtocolType::UDP, AddressType::IPV4)
                                         .value();

  auto answered = w.cores.run(rpc->rpc_call_status(peer, udp));
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(answered->is_value()) << answered->to_string();
  EXPECT_EQ(answered->value().sender_address, socket_at(w.cores.net().address_of(w.asker->host()), udp_listener.port));
  EXPECT_EQ(answered->value().text.rfind("StatusSenderInfo { opt_sender_info: ", 0), 0u) << answered->value().text;

  // A silenced peer: the question goes out and no answer comes in time.
  w.cores.net().cut(w.asker->host(), w.answerer->host());
  auto unanswered = w.cores.run(rpc->rpc_call_status(peer, udp));
  ASSERT_TRUE(unanswered) << unanswered.error();
  EXPECT_EQ(unanswered->to_string(), NetworkResult<StatusAnswerSender>::timeout().to_string());
}

// The pings' status caller tells the table what it reads itself: the
// ordering of the flow a question went out on, and whether it was answered.
TEST(StatusOnSim, ThePingCallerTellsTheTableTheFlowsOrderingAndWhetherTheQuestionWasAnswered) {
  ThreeCores w;
  ASSERT_TRUE(w.asker && w.answerer && w.third);
  const std::shared_ptr<PingStatusCaller> caller = rpc_ping_status_caller(w.asker->context().downgrade());
  const auto ping = [&](ProtocolType protocol) {
    const NodeRefFilter filter{RoutingDomainSet::all(),
                               DialInfoFilter{ProtocolTypeSet{protocol}, AddressTypeSet::all()}};
    return w.cores.run(
        caller->call_status(Destination::direct(FilteredNodeRef(known_node(*w.asker, *w.answerer), filter))));
  };
  const PingStatusResult udp = ping(ProtocolType::UDP);
  EXPECT_EQ(udp.sent_on, SequenceOrdering::Unordered);
  EXPECT_TRUE(udp.answered);
  ASSERT_TRUE(ping_status_outcome(udp));
  const PingStatusResult tcp = ping(ProtocolType::TCP);
  EXPECT_EQ(tcp.sent_on, SequenceOrdering::Ordered);
  EXPECT_TRUE(tcp.answered);

  // Cut off: the question goes out and no answer comes in time.
  w.cores.net().cut(w.asker->host(), w.answerer->host());
  const PingStatusResult lost = ping(ProtocolType::UDP);
  EXPECT_EQ(lost.sent_on, SequenceOrdering::Unordered);
  EXPECT_FALSE(lost.answered);
}

TEST(StatusOnSim, AMovedAskerGetsItsPreviousAddressBackAndTheEventCarriesBoth) {
  SimCores cores(22);
  SimCore* asker = cores.add_core({NatType::FullCone});
  SimCore* answerer = cores.add_core();
  SimCore* third = cores.add_core();
  ASSERT_TRUE(asker && answerer && third);
  ASSERT_TRUE(cores.attach_all());
  cores.introduce_all();
  PostedAddressChanges posted(*asker);
  const NodeIndex first_nat = cores.net().nat_of(asker->host()).value();

  // Behind its NAT the asker is seen at the NAT's address.
  const std::optional<Reported> before = ask_status(cores, *asker, *answerer, ProtocolType::UDP);
  ASSERT_TRUE(before && before->seen);
  EXPECT_EQ(before->seen->address, cores.net().address_of(first_nat));
  EXPECT_EQ(before->previous, std::nullopt);
  ASSERT_EQ(posted.take(cores, 1).size(), 1u);

  // The host moves to another NAT's network; its network starts again
  // there (a platform network sends from the address it was made with).
  ASSERT_TRUE(cores.detach(*asker));
  const NodeIndex second_nat = cores.net().add_nat(NatType::FullCone);
  cores.net().move_lan_host(asker->host(), second_nat);
  ASSERT_TRUE(cores.attach(*asker));

  const std::optional<Reported> after = ask_status(cores, *asker, *answerer, ProtocolType::UDP);
  ASSERT_TRUE(after && after->seen);
  EXPECT_EQ(after->contact_method, NodeContactMethodKind::Direct);
  EXPECT_EQ(after->seen->address, cores.net().address_of(second_nat));
  EXPECT_EQ(after->previous, before->seen);
  const std::vector<SocketAddressChangeEvent> events = posted.take(cores, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].socket_address, *after->seen);
  ASSERT_NE(events[0].old_socket_address, nullptr);
  EXPECT_EQ(*events[0].old_socket_address, *before->seen);
}

TEST(StatusOnSim, AQuestionOverAnExistingFlowPostsTheEventWithNoOldAddressAndRecordsNothing) {
  SimCores cores(23);
  SimCore* natted = cores.add_core({NatType::PortRestricted});
  SimCore* answerer = cores.add_core();
  SimCore* third = cores.add_core();
  ASSERT_TRUE(natted && answerer && third);
  ASSERT_TRUE(cores.attach_all());
  cores.introduce_all();
  // The core behind the NAT asks first: the answerer learns it from its
  // question, with the flow it came on.
  ASSERT_TRUE(ask_status(cores, *natted, *answerer, ProtocolType::UDP));
  PostedAddressChanges posted(*answerer);
  const NodeIndex nat = cores.net().nat_of(natted->host()).value();

  // The way back is that flow (the NATed core has no dial info): its answer
  // reports where it saw the answerer, which is posted with no old address
  // and recorded nowhere.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::optional<Reported> back = ask_status(cores, *answerer, *natted, ProtocolType::UDP);
    ASSERT_TRUE(back && back->seen);
    // Without a peer info of the NATed core there is no contact method: the
    // send takes the flow already there.
    EXPECT_EQ(back->contact_method, NodeContactMethodKind::NoPeerInfo);
    EXPECT_EQ(back->seen->address, cores.net().address_of(answerer->host()));
    EXPECT_EQ(back->previous, std::nullopt);
    const std::vector<SocketAddressChangeEvent> events = posted.take(cores, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].socket_address, *back->seen);
    EXPECT_EQ(events[0].old_socket_address, nullptr);
    EXPECT_EQ(events[0].flow->remote.socket_address.address, cores.net().address_of(nat));
    known_node(*answerer, *natted).operate([](const BucketEntryInner& e) {
      EXPECT_TRUE(e.last_sender_info().empty());
    });
  }
}

// Confirms the NATed core's public-internet state and publishes its peer
// info with `relay` as its inbound relay, reached at the dial infos of the
// relay's peer info the core holds; whether it is published. The relay
// record goes again at once (what is published stays): one that outlived
// the table's own ids at shut-down would stop the program.
bool publish_behind_relay(const SimCore& core, const SimCore& relay) {
  const std::shared_ptr<RoutingDomainController> domain = core.public_internet();
  Result<std::optional<NodeRef>, ErrorReport> known = core.routing_table()->lookup_node_ref(relay.node_id());
  if (!domain || !known || !*known) return false;
  const SharedPeerInfo relay_info = (*known)->peer_info(RoutingDomain::PublicInternet);
  if (!relay_info) return false;
  RoutingDomainRelay record = RoutingDomainRelay::create(RoutingDomain::PublicInternet, **known, RelayKind::Inbound);
  record.dial_info_details = relay_info->node_info().dial_info_detail_list();
  std::unique_ptr<RoutingDomainEditor> editor = domain->edit();
  editor->set_confirmed(true);
  editor->set_relay_compilation(RelayCompilation{
      std::make_shared<const RelayRequirements>(),
      std::make_shared<const std::vector<RoutingDomainRelay>>(std::vector<RoutingDomainRelay>{std::move(record)})});
  editor->commit();
  domain->publish_peer_info();
  std::unique_ptr<RoutingDomainEditor> undo = domain->edit();
  undo->set_relay_compilation(std::nullopt);
  undo->commit();
  return core.published_peer_info() != nullptr;
}

// Two cores behind NATs publish a third as their relay, and each has
// talked to it (their NATs admit it, it holds their flows). The asker's
// question goes to the relay, which forwards it on the answerer's flow; the
// answer goes back the way the question came, the relay forwarding it on the
// asker's flow. The answer reports where the answerer saw the question come
// from, the relay; that is posted with no old address and recorded nowhere.
TEST(StatusOnSim, AQuestionThroughTheAnswerersRelayPostsTheEventWithNoOldAddressAndRecordsNothing) {
  SimCores cores(24);
  SimCore* relay = cores.add_core();
  SimCore* relayed = cores.add_core({NatType::FullCone});
  SimCore* asker = cores.add_core({NatType::FullCone});
  ASSERT_TRUE(relay && relayed && asker);
  ASSERT_TRUE(cores.attach_all());
  cores.introduce_all();
  for (const SimCore* natted : {relayed, asker}) {
    ASSERT_TRUE(publish_behind_relay(*natted, *relay)) << natted->name();
    auto introduced = cores.introduce(*relay, *natted);
    ASSERT_TRUE(introduced) << natted->name() << ": " << introduced.error().to_string();
    ASSERT_TRUE(ask_status(cores, *natted, *relay, ProtocolType::UDP)) << natted->name();
  }
  auto introduced = cores.introduce(*asker, *relayed);
  ASSERT_TRUE(introduced) << introduced.error().to_string();
  PostedAddressChanges posted(*asker);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::optional<Reported> through = ask_status(cores, *asker, *relayed, ProtocolType::UDP);
    ASSERT_TRUE(through && through->seen);
    EXPECT_EQ(through->contact_method, NodeContactMethodKind::InboundRelay);
    EXPECT_EQ(through->seen->address, cores.net().address_of(relay->host()));
    EXPECT_EQ(through->previous, std::nullopt);
    std::vector<SocketAddressChangeEvent> events = posted.take(cores, 1);
    std::erase_if(events, [&](const SocketAddressChangeEvent& e) {
      return !e.reporting_peer->same_entry(known_node(*asker, *relayed));
    });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].socket_address, *through->seen);
    EXPECT_EQ(events[0].old_socket_address, nullptr);
    EXPECT_EQ(events[0].flow->remote.socket_address.address, cores.net().address_of(relay->host()));
    known_node(*asker, *relayed).operate([](const BucketEntryInner& e) { EXPECT_TRUE(e.last_sender_info().empty()); });
  }
}

}  // namespace
}  // namespace lumerk::sim::rpc_status_sim_test
