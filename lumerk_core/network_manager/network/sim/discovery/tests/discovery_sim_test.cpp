// Discovery over the simulated network: a node on a public host, behind a
// firewall or behind each kind of NAT asks public peers for its address and
// has them validate its dial infos. The RPC double answers a status
// question with the source address the peer's host saw (after the node's
// NAT) and makes a validate-dial-info question send a datagram to the dial
// info from a fresh port of the asked peer's host, or of a host the node
// never talked to when the peer is to redirect, so the NAT or firewall
// decides whether it arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"
#include "lumerk_core/network_manager/network/discovery/discovery_context.h"
#include "lumerk_core/network_manager/network/discovery/tests/discovery_doubles.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_harness.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::testing::discovery_sim_test {
namespace {

using lumerk::testing::ListedDetectionPeers;
using lumerk::testing::named_node;
using lumerk::testing::node_index;

constexpr uint16_t kPort = 5150;
constexpr uint32_t kAnswerWaitMs = 500;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(TimerClock::now().time_since_epoch()).count();
}

std::vector<uint8_t> tagged(char tag, uint64_t token) {
  std::string text = tag + std::to_string(token);
  return {text.begin(), text.end()};
}

class SimDiscoveryRpc final : public DiscoveryRpc {
 public:
  SimDiscoveryRpc(SimNetwork& net, NodeIndex me, std::vector<NodeIndex> peers, NodeIndex stranger)
      : net_(net), me_(me), peers_(std::move(peers)), stranger_(stranger) {
    EXPECT_TRUE(net_.bind_datagram(me_, kPort, [this](Datagram d) { arrived(d, received_); }));
    for (NodeIndex p : peers_) EXPECT_TRUE(net_.bind_datagram(p, kPort, [this](Datagram d) { arrived(d, seen_); }));
  }

  Awaitable<Result<NetworkResult<StatusAnswerSender>, std::string>> rpc_call_status(NetworkNodeRefPtr peer,
                                                                                    DialInfoFilter) override {
    const uint32_t index = node_index(peer);
    ++status_questions;
    if (silent.contains(index)) {
      co_await sleep(kAnswerWaitMs);
      co_return NetworkResult<StatusAnswerSender>::timeout();
    }
    if (auto d = delays_ms.find(index); d != delays_ms.end()) co_await sleep(d->second);
    const uint64_t token = next_token();
    net_.send_datagram(me_, kPort, SocketAddress{net_.address_of(peers_[index]), kPort}, tagged('S', token));
    auto waiting = wait_for(seen_, token);
    const std::optional<SocketAddress> from = co_await std::move(waiting);
    if (!from) co_return NetworkResult<StatusAnswerSender>::timeout();
    ++answers;
    co_return NetworkResult<StatusAnswerSender>::ok(StatusAnswerSender{from, "StatusA"});
  }

  Awaitable<Result<bool, std::string>> rpc_call_validate_dial_info(NetworkNodeRefPtr peer, DialInfo dial_info,
                                                                   bool redirect, ReceiptProof) override {
    if (on_validate) std::exchange(on_validate, nullptr)();
    const NodeIndex sender = redirect ? stranger_ : peers_[node_index(peer)];
    const std::optional<uint16_t> port = net_.bind_datagram(sender, 0, [](Datagram) {});
    if (!port) co_return err(std::string("no port"));
    const uint64_t token = next_token();
    net_.send_datagram(sender, *port, dial_info.socket_address(), tagged('V', token));
    auto waiting = wait_for(received_, token);
    const bool ok = (co_await std::move(waiting)).has_value();
    net_.unbind_datagram(sender, *port);
    co_return ok;
  }

  std::set<uint32_t> silent;
  std::map<uint32_t, uint32_t> delays_ms;
  std::atomic<int> status_questions{0};
  std::atomic<int> answers{0};
  // Called at the first validation.
  std::function<void()> on_validate;

 private:
  using Seen = std::map<uint64_t, SocketAddress>;
  void arrived(const Datagram& d, Seen& into) {
    const std::string text(d.data.begin(), d.data.end());
    std::lock_guard lock(mutex_);
    into[std::stoull(text.substr(1))] = d.from;
  }
  uint64_t next_token() {
    std::lock_guard lock(mutex_);
    return token_++;
  }
  Awaitable<std::optional<SocketAddress>> wait_for(Seen& in, uint64_t token) {
    for (uint32_t waited = 0; waited <= kAnswerWaitMs; waited += 10) {
      {
        std::lock_guard lock(mutex_);
        if (auto it = in.find(token); it != in.end()) co_return it->second;
      }
      co_await sleep(10);
    }
    co_return std::nullopt;
  }

  SimNetwork& net_;
  NodeIndex me_;
  std::vector<NodeIndex> peers_;
  NodeIndex stranger_;
  std::mutex mutex_;
  Seen seen_;      // status questions, at the peers
  Seen received_;  // validation datagrams, at the node
  uint64_t token_ = 0;
};

enum class Place : uint8_t { Public, Firewalled, FullCone, AddressRestricted, PortRestricted, Symmetric, Forwarded };

struct World {
  explicit World(Place setup, std::size_t peer_count = 5) {
    switch (setup) {
      case Place::Public: me = net().add_public_host(); break;
      case Place::Firewalled:
        me = net().add_public_host();
        net().set_firewall(me, true);
        break;
      case Place::FullCone: me = net().add_host_behind(NatType::FullCone); break;
      case Place::AddressRestricted: me = net().add_host_behind(NatType::AddressRestricted); break;
      case Place::PortRestricted: me = net().add_host_behind(NatType::PortRestricted); break;
      case Place::Symmetric: me = net().add_host_behind(NatType::Symmetric); break;
      case Place::Forwarded:
        me = net().add_host_behind(NatType::PortRestricted);
        net().add_port_forward(*net().nat_of(me), ProtocolType::UDP, kPort, me, kPort);
        break;
    }
    std::vector<NodeIndex> hosts;
    for (std::size_t i = 0; i < peer_count; ++i) {
      hosts.push_back(net().add_public_host());
      peers->peers.push_back({named_node("peer" + std::to_string(i), static_cast<uint32_t>(i)),
                              lumerk::testing::validator_info({net().address_of(hosts.back()), kPort})});
    }
    rpc = std::make_shared<SimDiscoveryRpc>(net(), me, hosts, net().add_public_host());
    directory->register_component<DiscoveryRpc>(rpc);
    directory->register_component<AddressDetectionPeers>(peers);

    auto interfaces = std::make_shared<NetworkInterfaceAddressState>();
    interfaces->interface_addresses.push_back(
        Ifv4Addr{net().address_of(me).to_ip().to_v4(), asio::ip::make_address_v4("255.255.255.0"), std::nullopt});
    ProtocolConfig pc;
    pc.outbound = pc.inbound = {ProtocolType::UDP};
    pc.family_global = pc.family_local = {AddressType::IPV4};
    state = std::make_shared<NetworkState>(LumerkConfig{}, pc, AddressFamilyAvailability{true, true, false, false},
                                           interfaces, std::set<RoutingDomain>{RoutingDomain::PublicInternet});
  }

  SimNetwork& net() { return h.net(); }
  DiscoveryContext context(StopToken stop = StopToken()) {
    DiscoveryEnvironment env;
    env.directory = directory;
    return DiscoveryContext(env, state, DiscoveryParams{kPort, ProtocolType::UDP, AddressType::IPV4}, stop);
  }
  SocketAddress external(uint16_t port) const {
    const auto nat = h_net().nat_of(me);
    return SocketAddress{h_net().address_of(nat ? *nat : me), port};
  }
  const SimNetwork& h_net() const { return *h.router(); }

  SimHarness h{7};
  NodeIndex me = 0;
  ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  std::shared_ptr<ListedDetectionPeers> peers = std::make_shared<ListedDetectionPeers>();
  std::shared_ptr<SimDiscoveryRpc> rpc;
  std::shared_ptr<NetworkState> state;
};

TEST(DiscoverySim, EachSetupFindsItsClass) {
  struct Row {
    Place setup;
    std::optional<DialInfoClass> found;  // nothing: a symmetric NAT
    bool at_listener_port;
  };
  const std::vector<Row> rows = {
      {Place::Public, DialInfoClass::Direct, true},
      {Place::Firewalled, DialInfoClass::Blocked, true},
      {Place::FullCone, DialInfoClass::FullConeNAT, false},
      {Place::AddressRestricted, DialInfoClass::AddressRestrictedNAT, false},
      {Place::PortRestricted, DialInfoClass::PortRestrictedNAT, false},
      {Place::Symmetric, std::nullopt, false},
      {Place::Forwarded, DialInfoClass::Direct, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.setup));
    World w(row.setup);
    const DiscoveryContext context = w.context();
    const std::optional<DiscoveryOutcome> outcome = w.h.run(context.discover());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->external_address_types, AddressTypeSet{AddressType::IPV4});
    EXPECT_EQ(outcome->params, context.params());
    if (!row.found) {
      EXPECT_TRUE(outcome->is_symmetric_nat());
      continue;
    }
    ASSERT_FALSE(outcome->is_symmetric_nat());
    EXPECT_EQ(outcome->dial_info->class_, *row.found);
    const SocketAddress got = outcome->dial_info->dial_info.socket_address();
    EXPECT_EQ(got.address, w.external(0).address);
    if (row.at_listener_port)
      EXPECT_EQ(got.port, kPort);
    else
      EXPECT_NE(got.port, kPort);
  }
}

std::vector<std::string> debug_lines(const log::CaptureSink& sink, std::string_view start) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(log::Level::Debug, "net"))
    if (r.message.starts_with(start)) out.push_back(r.message);
  return out;
}

TEST(DiscoverySim, ExternalAddressReports) {
  {
    // Peers that cannot validate are no candidates: no question goes out.
    World w(Place::Public);
    for (auto& p : w.peers->peers) p.info->capabilities.clear();
    log::ScopedCapture capture;
    EXPECT_FALSE(w.h.run(w.context().discover_external_addresses()));
    EXPECT_EQ(debug_lines(capture.sink(), "no external address detection peers of type UDP:IPV4").size(), 1u);
    EXPECT_EQ(w.rpc->status_questions, 0);
  }
  {
    World w(Place::Public, 20);
    for (uint32_t i = 4; i < 20; ++i) w.rpc->silent.insert(i);
    log::ScopedCapture capture;
    const DiscoveryContext context = w.context();
    EXPECT_FALSE(w.h.run(context.discover_external_addresses()));
    EXPECT_EQ(debug_lines(capture.sink(), "not enough peers (4<5) responded with an external address for type "
                                          "UDP:IPV4")
                  .size(),
              1u);
    EXPECT_EQ(w.rpc->status_questions, 20);
    EXPECT_TRUE(context.external_reports().empty());
  }
  {
    // Twenty answer, the later ones later: the run ends at the fifth.
    World w(Place::Public, 20);
    for (uint32_t i = 0; i < 20; ++i) w.rpc->delays_ms[i] = 200 * i;
    const DiscoveryContext context = w.context();
    const int64_t started = now_us();
    EXPECT_TRUE(w.h.run(context.discover_external_addresses()));
    // Long before the last answer; the questions still out are dropped.
    EXPECT_LT(now_us() - started, 1'500'000);
    EXPECT_LT(w.rpc->answers, 10);
    EXPECT_EQ(w.rpc->status_questions, 20);
    std::vector<std::string> reporters;
    for (const auto& r : context.external_reports()) reporters.push_back(r.reporter->to_string());
    std::vector<std::string> first_five;
    for (uint32_t i = 0; i < 5; ++i) first_five.push_back(named_node("peer" + std::to_string(i), i)->to_string());
    EXPECT_EQ(reporters, first_five);
  }
}

TEST(DiscoverySim, AStopEndsTheRunWithoutAResult) {
  World w(Place::PortRestricted);
  StopSource source;
  // The reports are in; the stop comes while the checks run.
  w.rpc->on_validate = [&] { source = StopSource(); };
  const DiscoveryContext context = w.context(source.token());
  EXPECT_FALSE(w.h.run(context.discover()).has_value());
  EXPECT_EQ(context.external_reports().size(), 5u);
}

// The confirmation of a public host's PublicInternet dial info over a real
// discovery: confirmed and published with the Direct dial info.
TEST(DiscoverySim, ConfirmationPublishesTheDiscoveredDialInfo) {
  World w(Place::Public);
  auto edits = std::make_shared<lumerk::testing::RecordingRoutingDomains>();
  auto domains = std::make_shared<lumerk::testing::ReadinessDouble>(edits);
  w.directory->register_component<PlatformRoutingDomains>(edits);
  w.directory->register_component<ConfirmationRoutingDomains>(domains);
  ConfirmationHost host;
  host.registry.directory = w.directory;
  host.network_state = [&] { return std::shared_ptr<const NetworkState>(w.state); };
  host.bound_addresses = [] {
    return BoundListenerAddresses{{ProtocolType::UDP, {{*Address::parse("0.0.0.0"), kPort}}}};
  };
  DialInfoConfirmer confirmer(std::move(host));
  ASSERT_TRUE(confirmer.needs_dial_info_confirmation(RoutingDomain::PublicInternet));
  auto confirmed = w.h.run(confirmer.confirm_dial_info_task_routine(RoutingDomain::PublicInternet, StopToken()));
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(edits->published(), (std::vector<RoutingDomain>{RoutingDomain::PublicInternet}));
  const auto committed = edits->committed(RoutingDomain::PublicInternet);
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(committed[1].dial_info_details,
            (std::vector<DialInfoDetail>{{DialInfoClass::Direct, DialInfo::udp(w.external(kPort))}}));
  EXPECT_TRUE(domains->dial_info_confirmed(RoutingDomain::PublicInternet));
}

// A request for a new confirmation through the simulated platform network.
TEST(DiscoverySim, RequestConfirmOnlyWhileStartedAndConfirmed) {
  SimHarness h(11);
  SimManagedNode& node = h.add_node("node", h.net().add_public_host());
  auto domains = std::make_shared<lumerk::testing::ReadinessDouble>(node.domains);
  domains->initially_confirmed = true;
  node.registry->register_component<ConfirmationRoutingDomains>(domains);
  auto started = h.run(node.nm->startup());
  ASSERT_TRUE(started && *started == PlatformStartup::Started);
  const std::shared_ptr<PlatformNetwork> net = node.nm->net();
  // The start confirmed the local network's dial info.
  ASSERT_TRUE(domains->dial_info_confirmed(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(net->routing_domain_request_confirm_dial_info(RoutingDomain::LocalNetwork));
  EXPECT_FALSE(domains->dial_info_confirmed(RoutingDomain::LocalNetwork));
  EXPECT_FALSE(net->routing_domain_request_confirm_dial_info(RoutingDomain::LocalNetwork));

  auto editor = node.domains->edit_routing_domain(RoutingDomain::LocalNetwork);
  editor->set_confirmed(true);
  editor->commit();
  h.run(node.nm->shutdown());
  EXPECT_FALSE(net->routing_domain_request_confirm_dial_info(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(domains->dial_info_confirmed(RoutingDomain::LocalNetwork));
}

}  // namespace
}  // namespace lumerk::sim::testing::discovery_sim_test
