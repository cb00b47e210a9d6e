// The dial-info confirmation over scripted discoveries: when a domain needs
// one, which groups of listeners are discovered, what a success and a run of
// failures do to the PublicInternet domain, the offline skip, the stop, the
// LocalNetwork tick, a request for a new confirmation and the close of a
// detach.
#include <gtest/gtest.h>

#include <atomic>

#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"
#include "lumerk_core/network_manager/network/discovery/tests/discovery_doubles.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::dial_info_confirmation_test {
namespace {

using lumerk::testing::ReadinessDouble;
using lumerk::testing::RecordingRoutingDomains;

SocketAddress sa(const char* ip, uint16_t port) { return SocketAddress{*Address::parse(ip), port}; }

std::vector<std::string> net_debug_lines(const log::CaptureSink& sink, std::string_view start) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(log::Level::Debug, "net"))
    if (r.message.starts_with(start)) out.push_back(r.message);
  return out;
}

struct Confirmation {
  explicit Confirmation(ProtocolTypeSet inbound = {ProtocolType::UDP, ProtocolType::TCP}) {
    directory->register_component<PlatformRoutingDomains>(edits);
    directory->register_component<ConfirmationRoutingDomains>(domains);
    ProtocolConfig pc;
    pc.outbound = inbound;
    pc.inbound = inbound;
    pc.family_global = {AddressType::IPV4};
    pc.family_local = {AddressType::IPV4};
    state = std::make_shared<NetworkState>(config, pc, AddressFamilyAvailability{true, true, false, false}, nullptr,
                                           std::set<RoutingDomain>{RoutingDomain::PublicInternet});
    bound[ProtocolType::UDP] = {sa("0.0.0.0", 5150)};
    bound[ProtocolType::TCP] = {sa("0.0.0.0", 5151)};
    bound[ProtocolType::WS] = {sa("0.0.0.0", 5151)};
    ConfirmationHost host;
    host.registry.directory = directory;
    host.registry.config = std::make_shared<const LumerkConfig>(config);
    host.network_state = [this] { return state; };
    host.bound_addresses = [this] { return bound; };
    host.is_offline = [this](RoutingDomain) { return offline.load(); };
    host.now = [this] { return now.load(); };
    host.discover = [this](DiscoveryParams p, std::shared_ptr<const NetworkState>,
                           StopToken stop) -> Awaitable<std::optional<DiscoveryOutcome>> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(p);
      }
      if (hang) co_await stop.wait();
      if (!found) co_return std::nullopt;
      co_return DiscoveryOutcome{
          DialInfoDetail{DialInfoClass::FullConeNAT, make_dial_info(config, sa("203.0.113.5", 40000), p.protocol_type)},
          p, AddressTypeSet{AddressType::IPV4}};
    };
    confirmer = std::make_shared<DialInfoConfirmer>(std::move(host));
  }

  Result<void, ErrorReport> tick(StopToken stop = StopToken()) {
    return rt.block_on(confirmer->confirm_dial_info_task_routine(RoutingDomain::PublicInternet, std::move(stop)));
  }
  bool add_static(DialInfo dial_info) {
    return state->add_static_dial_info_detail({DialInfoClass::Direct, std::move(dial_info)}).has_value();
  }
  std::vector<DiscoveryParams> asked_params() {
    std::lock_guard lock(mutex);
    return asked;
  }

  Runtime rt{1};
  LumerkConfig config;
  ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  std::shared_ptr<RecordingRoutingDomains> edits = std::make_shared<RecordingRoutingDomains>();
  std::shared_ptr<ReadinessDouble> domains = std::make_shared<ReadinessDouble>(edits);
  std::shared_ptr<NetworkState> state;
  BoundListenerAddresses bound;
  std::atomic<bool> offline{false};
  std::atomic<Timestamp> now{1'000'000'000};
  std::atomic<bool> found{true};
  std::atomic<bool> hang{false};
  std::mutex mutex;
  std::vector<DiscoveryParams> asked;
  std::shared_ptr<DialInfoConfirmer> confirmer;
};

TEST(DialInfoConfirmation, WhenAPublicInternetConfirmationIsNeeded) {
  using R = PublishReadiness;
  struct Case {
    R readiness;
    bool has_dial_info;
    std::optional<uint64_t> nodes;
    bool needed;
  };
  const std::vector<Case> cases = {
      {R::NeedsDialInfoConfirmation, false, 5, true},
      {R::NeedsDialInfoConfirmation, false, 4, false},
      {R::NeedsDialInfoConfirmation, false, {}, false},
      {R::NeedsRelays, true, 5, false},
      {R::NeedsRelays, false, 5, true},
      {R::ReadyToPublish, false, 5, true},
      {R::Invalid, false, 5, false},
      {R::Unusable, false, 5, false},
  };
  for (const Case& c : cases) {
    Confirmation f;
    f.domains->readiness[RoutingDomain::PublicInternet] = c.readiness;
    f.domains->has_dial_info = c.has_dial_info;
    f.domains->lmk0_nodes = c.nodes;
    EXPECT_EQ(f.confirmer->needs_dial_info_confirmation(RoutingDomain::PublicInternet), c.needed)
        << static_cast<int>(c.readiness) << " " << c.has_dial_info;
  }

  Confirmation relay;
  relay.config.network.privacy.require_inbound_relay = true;
  ConfirmationHost host;
  host.registry.directory = relay.directory;
  host.registry.config = std::make_shared<const LumerkConfig>(relay.config);
  EXPECT_FALSE(DialInfoConfirmer(host).needs_dial_info_confirmation(RoutingDomain::PublicInternet));

  Confirmation local;
  EXPECT_TRUE(local.confirmer->needs_dial_info_confirmation(RoutingDomain::LocalNetwork));
  local.domains->lmk0_nodes = 0;
  EXPECT_TRUE(local.confirmer->needs_dial_info_confirmation(RoutingDomain::LocalNetwork));
  local.domains->readiness[RoutingDomain::LocalNetwork] = R::NeedsRelays;
  EXPECT_FALSE(local.confirmer->needs_dial_info_confirmation(RoutingDomain::LocalNetwork));
}

TEST(DialInfoConfirmation, TheBackOffHoldsAfterAFailureAtEveryReadiness) {
  Confirmation f;
  f.found = false;
  ASSERT_TRUE(f.tick().has_value());
  EXPECT_EQ(f.confirmer->next_public_dial_info_check_ts(), f.now + DialInfoConfirmer::kPublicCheckIntervalUs);
  for (PublishReadiness r : {PublishReadiness::NeedsDialInfoConfirmation, PublishReadiness::NeedsRelays}) {
    f.domains->readiness[RoutingDomain::PublicInternet] = r;
    EXPECT_FALSE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::PublicInternet));
  }
  f.now += DialInfoConfirmer::kPublicCheckIntervalUs;
  EXPECT_TRUE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::PublicInternet));

  // A success clears the count: the first confirmation of a domain that
  // waits for one is not held back.
  f.found = true;
  ASSERT_TRUE(f.tick().has_value());
  f.domains->readiness[RoutingDomain::PublicInternet] = PublishReadiness::NeedsDialInfoConfirmation;
  EXPECT_TRUE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::PublicInternet));
  f.domains->readiness[RoutingDomain::PublicInternet] = PublishReadiness::ReadyToPublish;
  EXPECT_FALSE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::PublicInternet));
}

TEST(DialInfoConfirmation, GroupsOfUncoveredListeners) {
  {
    // Every inbound protocol has registered dial info (a host on a public
    // address): nothing to discover, and what is registered is confirmed
    // with its address types and published.
    Confirmation f;
    ASSERT_TRUE(f.add_static(DialInfo::udp(sa("11.0.0.9", 5150))));
    ASSERT_TRUE(f.state->add_interface_dial_info_detail({DialInfoClass::Direct, DialInfo::tcp(sa("11.0.0.9", 5151))}));
    EXPECT_TRUE(public_discovery_groups(*f.state, f.bound).empty());
    log::ScopedCapture capture;
    ASSERT_TRUE(f.tick().has_value());
    EXPECT_TRUE(f.asked_params().empty());
    EXPECT_TRUE(net_debug_lines(capture.sink(), "DialInfo discovery failed in ").empty());
    EXPECT_EQ(net_debug_lines(capture.sink(), "DialInfo discovery finished in ").size(), 1u);
    EXPECT_EQ(f.confirmer->failure_count(RoutingDomain::PublicInternet), 0u);
    EXPECT_TRUE(f.domains->dial_info_confirmed(RoutingDomain::PublicInternet));
    EXPECT_EQ(f.edits->published(), (std::vector<RoutingDomain>{RoutingDomain::PublicInternet}));
    const auto committed = f.edits->committed(RoutingDomain::PublicInternet);
    ASSERT_EQ(committed.size(), 2u);
    ASSERT_EQ(committed[1].dial_info_details.size(), 2u);
    EXPECT_EQ(committed[1].dial_info_details[0].dial_info, DialInfo::udp(sa("11.0.0.9", 5150)));
    EXPECT_EQ(committed[1].dial_info_details[1].dial_info, DialInfo::tcp(sa("11.0.0.9", 5151)));
  }
  {
    // Nothing registered and nothing bound: nothing to discover and nothing
    // to confirm, a failed attempt.
    Confirmation f;
    f.bound.clear();
    EXPECT_TRUE(public_discovery_groups(*f.state, f.bound).empty());
    log::ScopedCapture capture;
    ASSERT_TRUE(f.tick().has_value());
    EXPECT_EQ(net_debug_lines(capture.sink(), "DialInfo discovery failed in ").size(), 1u);
    EXPECT_EQ(f.confirmer->failure_count(RoutingDomain::PublicInternet), 1u);
  }
  {
    // TCP and WS on one port: one discovery with TCP, two details.
    Confirmation f({ProtocolType::TCP, ProtocolType::WS});
    const DiscoveryGroups groups = public_discovery_groups(*f.state, f.bound);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.begin()->second, (std::vector<ProtocolType>{ProtocolType::TCP, ProtocolType::WS}));
    ASSERT_TRUE(f.tick().has_value());
    ASSERT_EQ(f.asked_params().size(), 1u);
    EXPECT_EQ(f.asked_params()[0], (DiscoveryParams{5151, ProtocolType::TCP, AddressType::IPV4}));
    const auto committed = f.edits->committed(RoutingDomain::PublicInternet);
    ASSERT_EQ(committed.size(), 2u);
    ASSERT_EQ(committed[1].dial_info_details.size(), 2u);
    EXPECT_TRUE(committed[1].dial_info_details[0].dial_info.is_tcp());
    EXPECT_TRUE(committed[1].dial_info_details[1].dial_info.is_ws());
    EXPECT_EQ(committed[1].dial_info_details[1].class_, DialInfoClass::FullConeNAT);
  }
  {
    // UDP and TCP on one port: the stream flag tells them apart.
    Confirmation f;
    f.bound[ProtocolType::TCP] = {sa("0.0.0.0", 5150)};
    EXPECT_EQ(public_discovery_groups(*f.state, f.bound).size(), 2u);
    ASSERT_TRUE(f.tick().has_value());
    EXPECT_EQ(f.asked_params().size(), 2u);
  }
}

TEST(DialInfoConfirmation, ThirdFailureUnpublishesAndASuccessRepublishes) {
  Confirmation f;
  ASSERT_TRUE(f.add_static(DialInfo::tcp(sa("11.0.0.9", 5151))));
  f.found = false;
  log::ScopedCapture capture;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(f.tick().has_value());
    EXPECT_EQ(f.confirmer->failure_count(RoutingDomain::PublicInternet), static_cast<uint64_t>(attempt));
    f.now += DialInfoConfirmer::kPublicCheckIntervalUs;
  }
  EXPECT_EQ(net_debug_lines(capture.sink(), "DialInfo confirmation failed 1 time(s) consecutively for PublicInternet, "
                                            "will retry before unpublishing")
                .size(),
            1u);
  EXPECT_EQ(net_debug_lines(capture.sink(), "DialInfo confirmation failed 2 time(s)").size(), 1u);
  EXPECT_EQ(net_debug_lines(capture.sink(), "DialInfo confirmation failed 3 times consecutively for PublicInternet, "
                                            "unpublishing peer info")
                .size(),
            1u);
  // Each attempt commits the state's configuration; only the third also
  // commits the restored one with the flag cleared.
  const auto committed = f.edits->committed(RoutingDomain::PublicInternet);
  ASSERT_EQ(committed.size(), 4u);
  EXPECT_EQ(committed[3].changes, (std::vector<std::string>{"set_network_config", "set_confirmed false"}));
  EXPECT_EQ(f.edits->dropped(), 2u);
  EXPECT_EQ(f.domains->unpublished, (std::vector<RoutingDomain>{RoutingDomain::PublicInternet}));
  EXPECT_TRUE(f.edits->published().empty());

  f.found = true;
  f.edits->clear();
  ASSERT_TRUE(f.tick().has_value());
  EXPECT_EQ(f.confirmer->failure_count(RoutingDomain::PublicInternet), 0u);
  EXPECT_EQ(f.edits->published(), (std::vector<RoutingDomain>{RoutingDomain::PublicInternet}));
  const auto success = f.edits->committed(RoutingDomain::PublicInternet);
  ASSERT_EQ(success.size(), 2u);
  EXPECT_EQ(success[1].changes.front(), "set_network_config");
  EXPECT_EQ(success[1].changes[1], "clear_dial_info_details");
  EXPECT_EQ(success[1].changes.back(), "set_confirmed true");
  // The registered TCP detail, then the discovered UDP one.
  ASSERT_EQ(success[1].dial_info_details.size(), 2u);
  EXPECT_EQ(success[1].dial_info_details[0].dial_info, DialInfo::tcp(sa("11.0.0.9", 5151)));
  EXPECT_EQ(success[1].dial_info_details[1].dial_info, DialInfo::udp(sa("203.0.113.5", 40000)));
}

TEST(DialInfoConfirmation, OfflineSkipsAndAStopCounts) {
  Confirmation f;
  f.offline = true;
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(f.tick().has_value());
    EXPECT_EQ(net_debug_lines(capture.sink(), "Skipping dial-info confirmation (offline detected)").size(), 1u);
  }
  EXPECT_TRUE(f.asked_params().empty());
  EXPECT_EQ(f.confirmer->failure_count(RoutingDomain::PublicInternet), 0u);
  EXPECT_EQ(f.confirmer->next_public_dial_info_check_ts(), 0u);

  f.offline = false;
  f.hang = true;
  StopSource source;
  StopToken token = source.token();
  source = StopSource();  // fires the token
  log::ScopedCapture capture;
  ASSERT_TRUE(f.tick(token).has_value());
  EXPECT_EQ(net_debug_lines(capture.sink(), "Stopped public internet dial info detection").size(), 1u);
  EXPECT_EQ(f.confirmer->failure_count(RoutingDomain::PublicInternet), 1u);
}

TEST(DialInfoConfirmation, NoNetworkStateIsAnError) {
  Confirmation f;
  f.state = nullptr;
  const auto r = f.tick();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("before we have an initial network state"), std::string::npos);
  EXPECT_EQ(f.confirmer->next_public_dial_info_check_ts(), 0u);
}

TEST(DialInfoConfirmation, LocalNetworkAndRequests) {
  Confirmation f;
  ASSERT_TRUE(
      f.rt.block_on(f.confirmer->confirm_dial_info_task_routine(RoutingDomain::LocalNetwork, StopToken())).has_value());
  EXPECT_TRUE(f.domains->dial_info_confirmed(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(f.asked_params().empty());
  EXPECT_FALSE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::LocalNetwork));

  EXPECT_TRUE(f.confirmer->request_confirm_dial_info(RoutingDomain::LocalNetwork));
  EXPECT_FALSE(f.confirmer->request_confirm_dial_info(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::LocalNetwork));
  // Never confirmed: nothing to request.
  EXPECT_FALSE(f.confirmer->request_confirm_dial_info(RoutingDomain::PublicInternet));
}

// A detach closes the confirmer while a discovery is under way, then stops
// the run: the run ends without a further edit, a publication or a counted
// failure, and from then on no domain needs a confirmation, a request is
// refused and a new run asks nobody.
TEST(DialInfoConfirmation, AClosedConfirmerEditsAndPublishesNothingMore) {
  Confirmation f;
  f.hang = true;
  const Result<void, ErrorReport> ended = f.rt.block_on([&]() -> Awaitable<Result<void, ErrorReport>> {
    StopSource source;
    auto running = spawn("confirmation",
                         f.confirmer->confirm_dial_info_task_routine(RoutingDomain::PublicInternet, source.token()));
    while (f.asked_params().empty()) co_await lumerk::sleep(1);
    f.confirmer->close();
    source = StopSource();  // fires the run's token
    co_return co_await running.join();
  }());
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(f.confirmer->is_closed());
  // Only the run's first commit, made before the close.
  EXPECT_EQ(f.edits->committed(RoutingDomain::PublicInternet).size(), 1u);
  EXPECT_TRUE(f.edits->published().empty());
  EXPECT_TRUE(f.domains->unpublished.empty());
  EXPECT_EQ(f.confirmer->failure_count(RoutingDomain::PublicInternet), 0u);
  EXPECT_EQ(f.confirmer->next_public_dial_info_check_ts(), 0u);

  const std::size_t asked = f.asked_params().size();
  f.hang = false;
  EXPECT_FALSE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::PublicInternet));
  EXPECT_FALSE(f.confirmer->needs_dial_info_confirmation(RoutingDomain::LocalNetwork));
  ASSERT_TRUE(f.tick().has_value());
  ASSERT_TRUE(
      f.rt.block_on(f.confirmer->confirm_dial_info_task_routine(RoutingDomain::LocalNetwork, StopToken())).has_value());
  EXPECT_EQ(f.asked_params().size(), asked);
  EXPECT_FALSE(f.domains->dial_info_confirmed(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(f.edits->published().empty());
  f.domains->initially_confirmed = true;
  EXPECT_FALSE(f.confirmer->request_confirm_dial_info(RoutingDomain::PublicInternet));
  EXPECT_TRUE(f.domains->dial_info_confirmed(RoutingDomain::PublicInternet));
}

}  // namespace
}  // namespace lumerk::dial_info_confirmation_test
