// The routing domains' ping passes over a real table and controllers: the
// relay keepalives with their state updates, the watch keepalives, and
// the reliability pings of each domain.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/routing_domains/public_internet/ping_validations.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::ping_validations_test {
namespace {

using testing::node_id;
using testing::udp;

constexpr RoutingDomain kPingPI = RoutingDomain::PublicInternet;
constexpr Timestamp kPingSecond = 1'000'000;

// The watch nodes a test sets.
class WatchDestinationsDouble final : public OutboundWatchDestinations {
 public:
  std::vector<Destination> outbound_watch_destinations() const override { return destinations; }
  std::vector<Destination> destinations;
};

struct QueuedPings {
  std::string label;
  PingValidationKind kind;
  uint64_t priority;
  std::vector<Destination> destinations;
};

class PingValidationsFixture : public ::testing::Test {
 protected:
  PingValidationsFixture() { watches->destinations.push_back(node_dest(0x31)); }

  NodeRef node(uint8_t fill) {
    SharedBucketEntry e = f.table.add(node_id(fill));
    return NodeRef(f.table.rt->weak(), e);
  }
  Destination node_dest(uint8_t fill) { return Destination::direct(FilteredNodeRef(node(fill))); }

  // A relay of `fill` with a ping on each of `ports`.
  RoutingDomainRelay relay(uint8_t fill, std::vector<std::string> ports) {
    RoutingDomainRelay r = RoutingDomainRelay::create(kPingPI, node(fill), RelayKind::Inbound);
    for (const std::string& port : ports)
      r.pings.push_back(RelayPingTarget{r.relay_node.node_ref(), udp("203.0.113.9:" + port).dial_info});
    return r;
  }
  void seed(std::vector<RoutingDomainRelay> relays) {
    f.edit(kPingPI, [&](RoutingDomainEditor& e) {
      e.set_relay_compilation(
          RelayCompilation{std::make_shared<const RelayRequirements>(),
                           std::make_shared<const std::vector<RoutingDomainRelay>>(std::move(relays))});
    });
  }
  void set_state(const NodeId& id, RoutingDomainRelayState state) {
    f.edit(kPingPI, [&](RoutingDomainEditor& e) { e.set_relay_state(id, state); });
  }
  std::optional<RoutingDomainRelayState> state_of(const NodeId& id) const {
    return f.controller(kPingPI).detail([&](const RoutingDomainDetail& d) { return d.relay_state(id); });
  }
  void drop_state(const NodeId& id) {
    f.controller(kPingPI).detail_mut([&](RoutingDomainDetail& d) { d.common_mut().relay_states.erase(id); });
  }

  Result<void, ErrorReport> pass(Timestamp cur_ts) {
    return validator.ping_validator_task_routine(*f.table.rt, f.controller(kPingPI), cur_ts);
  }

  // Every batch queued so far, in order.
  std::vector<QueuedPings> queued() {
    f.table.rt->enqueue_destination_pings("end", PingValidationKind::RouteTest, 0, {node_dest(0x7f)});
    std::vector<QueuedPings> out;
    while (true) {
      std::optional<PingValidationBatch> batch = runtime.block_on(f.table.rt->ping_validation_receiver().recv());
      if (!batch || batch->label == "end") return out;
      QueuedPings q{batch->label, batch->validations.at(0).kind, batch->validations.at(0).priority, {}};
      for (const PingValidation& v : batch->validations) {
        EXPECT_EQ(v.kind, q.kind);
        EXPECT_EQ(v.priority, q.priority);
        EXPECT_EQ(v.key, PingValidationKey{v.destination});
        q.destinations.push_back(v.destination);
      }
      out.push_back(std::move(q));
    }
  }
  std::vector<QueuedPings> relay_keepalives() {
    std::vector<QueuedPings> out;
    for (QueuedPings& q : queued())
      if (q.label == "RelayKeepalive(PublicInternet)") out.push_back(std::move(q));
    return out;
  }

  testing::ControllerFixture f;
  Runtime runtime{1, 1};
  std::shared_ptr<WatchDestinationsDouble> watches = std::make_shared<WatchDestinationsDouble>();
  PublicInternetPingValidator validator{watches};
};

TEST_F(PingValidationsFixture, ARelayIsPingedOncePerPingWhenItsKeepaliveIsTenSecondsOld) {
  const RoutingDomainRelay r = relay(0x21, {"5150", "5151"});
  seed({r});
  constexpr Timestamp last = 100 * kPingSecond;
  set_state(r.relay_id, RoutingDomainRelayState{last, 42});

  ASSERT_TRUE(pass(last + 9'999'999));
  EXPECT_TRUE(relay_keepalives().empty());
  EXPECT_EQ(state_of(r.relay_id), (RoutingDomainRelayState{last, 42}));

  ASSERT_TRUE(pass(last + 10'000'000));
  const std::vector<QueuedPings> pings = relay_keepalives();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].kind, PingValidationKind::Keepalive);
  EXPECT_EQ(pings[0].priority, 0u);
  ASSERT_EQ(pings[0].destinations.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(pings[0].destinations[i], Destination::dial_info(r.pings[i].dial_info, r.pings[i].node_ref));
  EXPECT_EQ(state_of(r.relay_id), (RoutingDomainRelayState{last + 10'000'000, 42}));

  // Not again until ten more seconds have passed.
  ASSERT_TRUE(pass(last + 15'000'000));
  EXPECT_TRUE(relay_keepalives().empty());
}

TEST_F(PingValidationsFixture, ARelayWithoutPingsIsStillUpdated) {
  const RoutingDomainRelay r = relay(0x22, {});
  seed({r});
  set_state(r.relay_id, RoutingDomainRelayState{0, 7});
  ASSERT_TRUE(pass(20 * kPingSecond));
  EXPECT_TRUE(relay_keepalives().empty());
  EXPECT_EQ(state_of(r.relay_id), (RoutingDomainRelayState{20 * kPingSecond, 7}));
}

TEST_F(PingValidationsFixture, ARelayWithoutAStateIsSkippedAndTheOthersArePinged) {
  const RoutingDomainRelay first = relay(0x23, {"5150"});
  const RoutingDomainRelay second = relay(0x24, {"5152"});
  seed({first, second});
  set_state(first.relay_id, RoutingDomainRelayState{0, 3});
  drop_state(second.relay_id);
  f.clear_log();

  ASSERT_TRUE(pass(30 * kPingSecond));
  const std::vector<QueuedPings> queued_now = queued();
  std::vector<std::string> labels;
  for (const QueuedPings& q : queued_now) labels.push_back(q.label);
  // The watch keepalives still go out after the relay keepalives.
  EXPECT_EQ(labels, (std::vector<std::string>{"RelayKeepalive(PublicInternet)", "WatchKeepalive(PublicInternet)"}));
  ASSERT_EQ(queued_now[0].destinations.size(), 1u);
  EXPECT_EQ(queued_now[0].destinations[0], Destination::dial_info(first.pings[0].dial_info, first.pings[0].node_ref));
  EXPECT_EQ(state_of(first.relay_id), (RoutingDomainRelayState{30 * kPingSecond, 3}));
  EXPECT_FALSE(state_of(second.relay_id));
  EXPECT_EQ(f.rtab(log::Level::Warn),
            std::vector<std::string>{"Relay state not found for relay " + second.relay_id.to_string()});
}

TEST_F(PingValidationsFixture, WatchKeepalivesGoAtTheFirstPassThenEveryTenSecondsOrMore) {
  const Destination watched = watches->destinations[0];
  std::vector<Timestamp> sent;
  for (Timestamp t : std::vector<Timestamp>{5 * kPingSecond, 6 * kPingSecond, 14'999'999, 15 * kPingSecond,
                                            24 * kPingSecond, 26 * kPingSecond}) {
    ASSERT_TRUE(pass(t));
    for (const QueuedPings& q : queued()) {
      if (q.label != "WatchKeepalive(PublicInternet)") continue;
      EXPECT_EQ(q.kind, PingValidationKind::Keepalive);
      EXPECT_EQ(q.priority, 10u);
      EXPECT_EQ(q.destinations, std::vector<Destination>{watched});
      sent.push_back(t);
    }
  }
  EXPECT_EQ(sent, (std::vector<Timestamp>{5 * kPingSecond, 15 * kPingSecond, 26 * kPingSecond}));
}

TEST_F(PingValidationsFixture, WithoutRelaysOrWatchesNothingElseIsQueued) {
  // The fixture's table has no routing domains behind it: its domain
  // filter lets no protocol out and no peer needs a reliability ping.
  PublicInternetPingValidator bare{nullptr};
  ASSERT_TRUE(bare.ping_validator_task_routine(*f.table.rt, f.controller(kPingPI), 40 * kPingSecond));
  ASSERT_TRUE(local_network_ping_validator_task_routine(*f.table.rt, 40 * kPingSecond));
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace lumerk::ping_validations_test
