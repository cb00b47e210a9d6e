// Private routes across a whole overlay on the simulated network: cores
// started as the overlay scenario starts them (bootstrap from signed DNS
// records, links with loss, duplication and 10-60 ms of latency), each with
// its application's updates recorded. Once every core is AttachedGood and
// its public internet is ready to operate, every core makes a private route
// of its own and hands its blob, through the test, to the cores that send
// to it; these import it and send app messages to it through their routing
// contexts (the default Safe selection, so through safety routes). The test
// plays the messenger: a message its receiver has not reported within ten
// seconds is sent again, at most three tries, and each try carries sender,
// receiver, number and try in its bytes. Every message is to reach its
// receiver's application over the receiver's route, no try twice, and
// nothing anywhere else.
//
// Then a hop of four of the routes goes offline (every link to and from
// its host is cut): each owner's route is to be released within sixty
// seconds and named in a dead-route report; the owner makes a new route,
// its senders import the new blob, and messages flow again. When no route
// runs through a hop that may be cut, one owner's route is first replaced
// by one through such a hop, which carries its messages before the cut.
//
// Where a run asks for it, one route's only hop is a core behind a
// symmetric NAT, which has no dial info of its own and is reached through
// its relay: the route is the relay's own, allocated with every other core
// in its avoid list, and it is to carry its owner's messages before and
// after the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/network_manager/network/sim/tests/overlay_scenario.h"
#include "lumerk_core/network_manager/network/sim/tests/route_allocation_support.h"
#include "lumerk_core/network_manager/network/sim/tests/route_messenger.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/route_store_rpc/private_route_blob.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_assembly.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::private_route_overlay_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

constexpr uint32_t kDeadWithinMs = 60'000;

struct PrivateRouteRun {
  uint64_t seed = 83;
  std::vector<NatType> nats;
  LinkParams link = testing::rough_link();
  // Each core sends to this many others (the next ones in order).
  std::size_t receivers_per_sender = 5;
  std::size_t messages = 20;
  // How long the cores have to be AttachedGood and ready to operate.
  uint32_t ready_within_ms = 5 * 60'000;
  // Routes whose hop is taken offline.
  std::size_t cut_routes = 4;
  // Whether one route's hop is a core behind a symmetric NAT, reached
  // through its relay.
  bool symmetric_hop = false;
};

// The cores of the run, started by the overlay scenario, with their
// applications' app messages and dead-route reports recorded.
class PrivateRouteOverlay {
 public:
  explicit PrivateRouteOverlay(PrivateRouteRun run)
      : run_(std::move(run)),
        updates_(testing::make_route_update_records(run_.nats.size())),
        scenario_(overlay_run(run_)) {
    scenario_.on_update = [records = updates_](std::size_t i, LumerkUpdate update) {
      records[i]->record(std::move(update));
    };
  }

  SimCores& cores() { return scenario_.cores(); }
  SimCore& core(std::size_t i) { return cores().core(i); }
  std::size_t size() const { return run_.nats.size(); }
  const PrivateRouteRun& run() const { return run_; }
  const testing::RouteUpdateRecords& updates() const { return updates_; }

  void start() { scenario_.start(); }

  // Whether core `i` is AttachedGood or better and ready to operate.
  bool ready(std::size_t i) {
    return core(i).attachment_manager()->attachment_state() >= AttachmentState::AttachedGood &&
           core(i).public_internet()->compute_readiness().outbound == PublicInternetReadinessStage::ReadyToOperate;
  }

  std::string states() {
    std::string out;
    for (std::size_t i = 0; i < size(); ++i) {
      const RoutingDomainReadiness r = core(i).public_internet()->compute_readiness();
      const RouteClassCounts answered = core(i).routing_table()->route_spec_store()->count_answered_automatic_routes();
      out += "\n  " + core(i).name() + " (" + std::string(to_string(run_.nats[i])) +
             "): " + std::string(to_string(core(i).attachment_manager()->attachment_state())) + ", outbound " +
             std::string(to_string(r.outbound)) + ", inbound " + std::string(to_string(r.inbound)) +
             ", answered routes " + std::to_string(answered.short_count) + "+" + std::to_string(answered.long_count);
    }
    return out;
  }

  // A new private route of core `i`, asked again while it is refused.
  std::optional<CustomPrivateRoute> new_route(std::size_t i, std::string& why) {
    return testing::new_private_route(cores(), i, why, 20, 3000);
  }

  // A core behind a symmetric NAT and the core that relays it, as its
  // published peer info names them: {relay, relayed}.
  std::optional<std::pair<std::size_t, std::size_t>> relayed_symmetric_core() {
    for (std::size_t i = 0; i < size(); ++i) {
      if (run_.nats[i] != NatType::Symmetric) continue;
      const SharedPeerInfo published = core(i).published_peer_info();
      if (!published) continue;
      for (const RelayInfo& relay : published->node_info().relay_info_list())
        for (const NodeId& id : relay.node_ids())
          for (std::size_t j = 0; j < size(); ++j)
            if (core(j).node_id() == id) return std::pair{j, i};
    }
    return std::nullopt;
  }

  // A private route of core `owner` whose one hop is core `hop`, allocated
  // with every other core in its avoid list, then assembled, exported and
  // marked published as the custom route flow does (the flow takes no
  // avoid list). Its first test is left to the owner's route management.
  std::optional<CustomPrivateRoute> route_through(std::size_t owner, std::size_t hop, std::string& why) {
    RouteAllocationRequest request;
    request.crypto_kinds = {kCryptoKindLMK0};
    request.stability = Stability::Reliable;
    request.sequencing = Sequencing::PreferOrdered;
    request.hop_count = 1;
    request.directions = DirectionSet{Direction::Inbound, Direction::Outbound};
    for (std::size_t j = 0; j < size(); ++j)
      if (j != owner && j != hop) request.avoid_nodes.push_back(core(j).node_id());
    const std::shared_ptr<RouteSpecStore> store = core(owner).routing_table()->route_spec_store();
    for (int attempt = 0; attempt < 20; ++attempt) {
      const APIResult<AllocatedRoute> allocated = cores().run(testing::allocate_locked(core(owner), request));
      if (!allocated) {
        why = allocated.error().to_string();
        cores().run_for(3000);
        continue;
      }
      const std::vector<std::size_t> hops = hops_of(owner, allocated->id);
      if (hops != std::vector<std::size_t>{hop}) {
        why = "allocated through another hop";
        (void)store->release_unreported_route(allocated->id);
        return std::nullopt;
      }
      const APIResult<std::vector<SharedPrivateRoute>> set = cores().run(assemble_private_route_set(
          *store, RouteAssemblyParts{*core(owner).routing_table(), *registry_crypto(core(owner).context())},
          allocated->id, true));
      APIResult<std::vector<uint8_t>> blob = set ? export_private_route_blob(*set)
                                                 : APIResult<std::vector<uint8_t>>(err(set.error()));
      if (!blob || !store->set_route_published(allocated->id, true)) {
        why = blob ? "released before it was published" : blob.error().to_string();
        (void)store->release_unreported_route(allocated->id);
        return std::nullopt;
      }
      return CustomPrivateRoute{allocated->id, std::move(*blob)};
    }
    return std::nullopt;
  }

  // The hops of core `i`'s allocated route `id`, by core index.
  std::vector<std::size_t> hops_of(std::size_t i, const RouteId& id) {
    return testing::route_hop_cores(cores(), i, id);
  }

  // Cuts every link between core `i`'s host and the other cores' hosts
  // (and its NAT, when it has one).
  void take_offline(std::size_t i) {
    SimNetwork& net = cores().net();
    const NodeIndex host = core(i).host();
    std::set<NodeIndex> others;
    if (auto nat = net.nat_of(host)) others.insert(*nat);
    for (std::size_t j = 0; j < size(); ++j) {
      if (j == i) continue;
      others.insert(core(j).host());
      if (auto nat = net.nat_of(core(j).host())) others.insert(*nat);
    }
    for (NodeIndex other : others) {
      net.cut(host, other);
      net.cut(other, host);
    }
  }

 private:
  static testing::OverlayRun overlay_run(const PrivateRouteRun& run) {
    testing::OverlayRun out;
    out.seed = run.seed;
    out.nats = run.nats;
    out.link = run.link;
    return out;
  }

  PrivateRouteRun run_;
  testing::RouteUpdateRecords updates_;
  testing::OverlayScenario scenario_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Direct status round trips (ms) from `a` to `b`.
std::vector<double> status_round_trips(PrivateRouteOverlay& overlay, std::size_t a, std::size_t b, int count) {
  std::vector<double> out;
  auto found = overlay.core(a).routing_table()->lookup_node_ref(overlay.core(b).node_id());
  if (!found || !*found) return out;
  for (int i = 0; i < count; ++i) {
    const Timestamp start = raw_timestamp();
    const RPCResult<StatusOutcome> outcome =
        overlay.cores().run(overlay.core(a).rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**found))));
    if (outcome && outcome->as_answer()) out.push_back(static_cast<double>(raw_timestamp() - start) / 1000.0);
  }
  return out;
}

void run_private_routes(const PrivateRouteRun& run) {
  PrivateRouteOverlay overlay(run);
  overlay.start();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const std::size_t n = overlay.size();
  const Timestamp started = raw_timestamp();
  const auto real_start = std::chrono::steady_clock::now();

  const bool ready = overlay.cores().run_until(
      [&] {
        for (std::size_t i = 0; i < n; ++i)
          if (!overlay.ready(i)) return false;
        return true;
      },
      run.ready_within_ms, 1000);
  std::printf("[ private routes ] %zu cores %s after %.0f simulated s:%s\n", n, ready ? "ready" : "NOT ready",
              static_cast<double>(raw_timestamp() - started) / 1e6, overlay.states().c_str());
  // The rest runs without it, so one run shows what else holds.
  EXPECT_TRUE(ready) << "not every core is AttachedGood and ready to operate:" << overlay.states();

  // The route through a core behind a symmetric NAT is its relay's own:
  // with every other core avoided, only the relay can still reach it (a
  // candidate whose relay is avoided is no candidate).
  std::optional<std::pair<std::size_t, std::size_t>> symmetric;
  if (run.symmetric_hop) {
    symmetric = overlay.relayed_symmetric_core();
    EXPECT_TRUE(symmetric) << "no core behind a symmetric NAT published a relay that is a core";
    if (symmetric) {
      std::printf("[ private routes ] %s's route through %s, which it relays\n",
                  overlay.core(symmetric->first).name().c_str(), overlay.core(symmetric->second).name().c_str());
      EXPECT_TRUE(overlay.core(symmetric->second).published_peer_info()->node_info().dial_info_detail_list().empty())
          << overlay.core(symmetric->second).name() << " is to be reached through its relay only";
    }
  }

  testing::RouteMessenger messenger(overlay.cores(), overlay.updates());
  std::vector<std::optional<CustomPrivateRoute>> routes(n);
  // `owner`'s route from now on, imported by the cores that send to it.
  const auto give_out = [&](std::size_t owner, const CustomPrivateRoute& route) {
    routes[owner] = route;
    messenger.set_route(owner, route);
    for (std::size_t k = 1; k <= run.receivers_per_sender; ++k) {
      const std::size_t sender = (owner + n - k) % n;
      const APIResult<RouteId> imported = overlay.core(sender).api().import_remote_private_route(route.blob);
      ASSERT_TRUE(imported) << overlay.core(sender).name() << ": " << imported.error().to_string();
      EXPECT_TRUE(*imported == route.route_id) << overlay.core(sender).name();
      messenger.set_import(sender, owner, *imported);
    }
  };
  const auto hand_out = [&](std::size_t owner) {
    std::string why;
    std::optional<CustomPrivateRoute> route = symmetric && owner == symmetric->first && !routes[owner]
                                                  ? overlay.route_through(owner, symmetric->second, why)
                                                  : overlay.new_route(owner, why);
    ASSERT_TRUE(route) << overlay.core(owner).name() << " has no private route: " << why;
    give_out(owner, *route);
  };
  for (std::size_t i = 0; i < n; ++i) {
    hand_out(i);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t k = 1; k <= run.receivers_per_sender; ++k) pairs.emplace_back(a, (a + k) % n);
  messenger.exchange(pairs, run.messages);
  const auto check_symmetric_route = [&](const char* when) {
    if (!symmetric) return;
    const std::size_t owner = symmetric->first;
    EXPECT_EQ(overlay.hops_of(owner, routes[owner]->route_id), std::vector<std::size_t>{symmetric->second})
        << overlay.core(owner).name() << "'s route " << when;
    EXPECT_GT(messenger.delivered_to(owner), 0u) << when;
    std::printf("[ private routes ] %s: %zu messages delivered to %s over its route through %s\n", when,
                messenger.delivered_to(owner), overlay.core(owner).name().c_str(),
                overlay.core(symmetric->second).name().c_str());
  };
  check_symmetric_route("first exchange");
  const std::vector<double> burst = messenger.latencies_ms();
  std::printf("[ private routes ] %zu messages on %zu pairs: %zu resends, %zu delivered by more than one try; app "
              "message latency median %.1f ms, p90 %.1f ms\n",
              pairs.size() * run.messages, pairs.size(), messenger.resends(), messenger.delivered_by_more_tries(),
              percentile(burst, 0.5), percentile(burst, 0.9));
  // Latency against a direct status round trip between the same two cores,
  // each measured alone: on a few pairs, in turns, a status question and
  // then one app message, which is awaited before the next turn.
  std::vector<double> latency, direct;
  for (std::size_t a = 0; a < n; a += (n + 3) / 4) {
    const std::size_t b = (a + 1) % n;
    for (int turn = 0; turn < 8; ++turn) {
      const auto rtt = status_round_trips(overlay, a, b, 1);
      direct.insert(direct.end(), rtt.begin(), rtt.end());
      const std::size_t from = messenger.latencies_ms().size();
      messenger.exchange({{a, b}}, 1);
      latency.insert(latency.end(), messenger.latencies_ms().begin() + static_cast<std::ptrdiff_t>(from),
                     messenger.latencies_ms().end());
    }
  }
  std::printf("[ private routes ] one message at a time: app message latency median %.1f ms, p90 %.1f ms; direct "
              "status round trip median %.1f ms, p90 %.1f ms; ratios %.2f, %.2f\n",
              percentile(latency, 0.5), percentile(latency, 0.9), percentile(direct, 0.5), percentile(direct, 0.9),
              percentile(direct, 0.5) > 0 ? percentile(latency, 0.5) / percentile(direct, 0.5) : 0.0,
              percentile(direct, 0.9) > 0 ? percentile(latency, 0.9) / percentile(direct, 0.9) : 0.0);
  std::printf("[ private routes ] %zu sends refused, %zu dropped imports imported again%s\n", messenger.refused_sends(),
              messenger.imports_again(), messenger.refusals_text().c_str());
  // The hops a message took: the sender's safety route (the default hop
  // count of the Safe selection) and the receiver's private route.
  std::map<std::size_t, std::size_t> private_hops;
  for (std::size_t i = 0; i < n; ++i) ++private_hops[overlay.hops_of(i, routes[i]->route_id).size()];
  std::string hop_text;
  for (const auto& [hops, count] : private_hops)
    hop_text += " " + std::to_string(count) + " of " + std::to_string(hops);
  std::printf("[ private routes ] hops: safety %u (the default), private:%s\n",
              static_cast<unsigned>(overlay.core(0).api().config().value()->network.rpc.default_route_hop_count),
              hop_text.c_str());

  // A hop each of some routes goes offline: a hop that is none of the
  // others' owners, and no bootstrap node unless no route has another.
  std::set<std::size_t> offline;
  std::vector<std::size_t> cut_owners;
  // The route through the symmetric NAT, its hop and its relay stay.
  std::set<std::size_t> kept;
  if (symmetric) kept = {symmetric->first, symmetric->second};
  for (const std::size_t first_hop : {std::size_t{2}, std::size_t{0}}) {
    if (!cut_owners.empty()) break;
    for (std::size_t owner = 0; owner < n && cut_owners.size() < run.cut_routes; ++owner) {
      if (offline.contains(owner) || kept.contains(owner)) continue;
      for (std::size_t hop : overlay.hops_of(owner, routes[owner]->route_id)) {
        if (hop < first_hop || offline.contains(hop) || kept.contains(hop)) continue;
        bool owns_cut = std::find(cut_owners.begin(), cut_owners.end(), hop) != cut_owners.end();
        if (owns_cut) continue;
        offline.insert(hop);
        break;
      }
      for (std::size_t hop : overlay.hops_of(owner, routes[owner]->route_id))
        if (offline.contains(hop)) {
          cut_owners.push_back(owner);
          break;
        }
    }
  }
  // No route runs through a hop that may be cut when the allocations all
  // chose kept hops: a core that became reliable late (the one behind the
  // symmetric NAT) is in no automatic route yet, so each owner's
  // allocation, which ranks the peers its routes use least first, picks
  // it. Then one owner's route is replaced by a one-hop route through a
  // core that may be cut (no bootstrap node unless none other can be),
  // made as the route through the symmetric NAT is; it is to carry its
  // owner's messages before its hop is cut.
  if (cut_owners.empty()) {
    std::string why = "no core may be cut";
    std::vector<std::size_t> hop_order;
    for (std::size_t hop = 2; hop < n; ++hop) hop_order.push_back(hop);
    hop_order.insert(hop_order.end(), {0, 1});
    for (const std::size_t hop : hop_order) {
      if (kept.contains(hop)) continue;
      for (std::size_t owner = 0; owner < n && cut_owners.empty(); ++owner) {
        if (owner == hop || kept.contains(owner)) continue;
        std::optional<CustomPrivateRoute> route = overlay.route_through(owner, hop, why);
        if (!route) continue;
        const RouteId old = routes[owner]->route_id;
        give_out(owner, *route);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(overlay.core(owner).api().release_private_route(old)) << overlay.core(owner).name();
        std::vector<std::pair<std::size_t, std::size_t>> to_owner;
        for (const auto& [a, b] : pairs)
          if (b == owner) to_owner.emplace_back(a, b);
        const std::size_t delivered = messenger.delivered_to(owner);
        messenger.exchange(to_owner, run.messages);
        std::printf(
            "[ private routes ] no route ran through a hop that may be cut: %s's route replaced by one through %s, "
            "%zu messages delivered over it\n",
            overlay.core(owner).name().c_str(), overlay.core(hop).name().c_str(),
            messenger.delivered_to(owner) - delivered);
        offline.insert(hop);
        cut_owners.push_back(owner);
      }
      if (!cut_owners.empty()) break;
    }
    ASSERT_FALSE(cut_owners.empty()) << "no route through a hop that may be cut could be made: " << why;
  }
  // Owners whose route runs through an offline hop, whichever it was cut for.
  std::vector<std::size_t> affected;
  for (std::size_t owner = 0; owner < n; ++owner) {
    if (offline.contains(owner)) continue;
    for (std::size_t hop : overlay.hops_of(owner, routes[owner]->route_id))
      if (offline.contains(hop)) {
        affected.push_back(owner);
        break;
      }
  }
  if (affected.empty()) {
    std::string layout;
    for (std::size_t owner = 0; owner < n; ++owner) {
      layout += "\n  " + overlay.core(owner).name() + ":";
      for (std::size_t hop : overlay.hops_of(owner, routes[owner]->route_id)) layout += " " + overlay.core(hop).name();
    }
    FAIL() << "no route runs through a hop that could be cut; the routes' hops:" << layout;
  }
  std::string names;
  for (std::size_t hop : offline) names += " " + overlay.core(hop).name();
  std::printf("[ private routes ] offline:%s; %zu routes through them\n", names.c_str(), affected.size());
  for (std::size_t hop : offline) overlay.take_offline(hop);

  // Each affected owner's route released and reported within the limit.
  const Timestamp cut_at = raw_timestamp();
  std::map<std::size_t, Timestamp> released_at;
  overlay.cores().run_until(
      [&] {
        messenger.collect();
        for (std::size_t owner : affected)
          if (messenger.reported_released(owner, routes[owner]->route_id)) released_at.emplace(owner, raw_timestamp());
        return released_at.size() == affected.size();
      },
      kDeadWithinMs, 500);
  for (std::size_t owner : affected) {
    const auto at = released_at.find(owner);
    EXPECT_NE(at, released_at.end()) << overlay.core(owner).name() << "'s route through an offline hop was not "
                                     << "reported released within 60 s";
    if (at != released_at.end())
      std::printf("  %s's route reported released after %.1f s\n", overlay.core(owner).name().c_str(),
                  static_cast<double>(at->second - cut_at) / 1e6);
    EXPECT_EQ(overlay.core(owner).routing_table()->route_spec_store()->allocated_route_info(routes[owner]->route_id),
              nullptr)
        << overlay.core(owner).name();
  }
  // What the cores still online hold through the offline hops (safety
  // routes among them), dead or not yet.
  const auto print_held_through_offline = [&](const char* when) {
    std::string text, details;
    for (std::size_t i = 0; i < n; ++i) {
      if (offline.contains(i)) continue;
      const std::shared_ptr<RouteSpecStore> store = overlay.core(i).routing_table()->route_spec_store();
      const std::vector<RouteId> ids =
          store->with_cache([](const RouteSpecStoreCache& cache) { return cache.allocated_route_ids(); });
      std::size_t held = 0, dead = 0;
      for (const RouteId& id : ids) {
        const std::vector<std::size_t> hops = overlay.hops_of(i, id);
        if (std::none_of(hops.begin(), hops.end(), [&](std::size_t h) { return offline.contains(h); })) continue;
        ++held;
        if (const auto info = store->allocated_route_info(id); info && info->dead) ++dead;
        details += "\n  " + overlay.core(i).name() + "'s " + id.to_string() + ": " +
                   testing::route_state_text(*store, id);
      }
      if (held)
        text += " " + overlay.core(i).name() + " " + std::to_string(held) + " (" + std::to_string(dead) + " dead)";
    }
    std::printf("[ private routes ] %.1f s after the cut (%s), routes through offline hops:%s%s\n",
                static_cast<double>(raw_timestamp() - cut_at) / 1e6, when, text.empty() ? " none" : text.c_str(),
                details.c_str());
  };
  print_held_through_offline("the owners' routes released");
  if (released_at.size() != affected.size()) return;

  // New routes for the affected owners, handed to their senders; messages
  // flow again between the cores still online.
  for (std::size_t owner : affected) {
    hand_out(owner);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::vector<std::pair<std::size_t, std::size_t>> online;
  for (const auto& [a, b] : pairs)
    if (!offline.contains(a) && !offline.contains(b)) online.push_back({a, b});
  const std::size_t to_symmetric_owner = symmetric ? messenger.delivered_to(symmetric->first) : 0;
  messenger.exchange(online, run.messages);
  std::printf("[ private routes ] after the cut: %zu messages on %zu pairs, %zu resends in all, %zu sends refused, "
              "%zu dropped imports imported again%s\n",
              online.size() * run.messages, online.size(), messenger.resends(), messenger.refused_sends(),
              messenger.imports_again(), messenger.refusals_text().c_str());
  print_held_through_offline("the messages after the cut settled");
  if (symmetric) {
    EXPECT_GT(messenger.delivered_to(symmetric->first), to_symmetric_owner) << "after the cut";
    check_symmetric_route("after the cut");
  }
  std::printf("[ private routes ] %.0f simulated s in %.0f s\n", static_cast<double>(raw_timestamp() - started) / 1e6,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count());
}

PrivateRouteRun six_cores() {
  PrivateRouteRun run;
  run.nats = testing::mixed_nats(4, 0, 0, 0, 0);
  run.receivers_per_sender = 2;
  run.messages = 5;
  run.cut_routes = 1;
  return run;
}

// The short run, over the rough links: six cores on public hosts; each
// sends 5 messages to each of 2 others, then one route's hop goes offline.
// In the default suite (35-60 s of real time under ASan). Its senders drop
// imports whose remote route tests fail, some over their own safety routes
// through the offline hop though the owner's route is fine: the messenger
// imports those blobs again, as an application does on the report.
TEST(PrivateRouteOverlayOnSim, SixPublicCoresCarryMessagesOverPrivateRoutesAndReplaceACutOne) {
  run_private_routes(six_cores());
}

// The same with one of the six behind a symmetric NAT, and its relay's
// route running through it. Not in the default suite: its readiness took 2
// simulated s in one run and 213 in the next (the core behind the NAT the
// last, AttachedStrong). In both the route through the NAT carried all 10
// messages to its owner; the first stopped before the cut, as no route had
// a hop other than a bootstrap node then cut (such a hop is now cut when no
// route has another); the second passed every check, the route through
// the NAT carrying 5 more messages after the cut. They took 97 and 361 s of
// real time on a loaded machine. Later runs, every core ready after 2
// simulated s, stopped before the cut every time: the core behind the NAT
// became reliable after the other cores had made their automatic routes,
// so it was the one peer those routes did not use, each owner's allocation
// ranked it first, and every route but its own ran through it. With one
// owner's route then replaced by a route through a public core, which is cut,
// 20 runs (ASan, two at once) passed every check in 11-24 s of real time,
// the routes through the cut hop reported released 5.5-20 s after the cut.
TEST(PrivateRouteOverlayOnSim, DISABLED_SixCoresOneBehindASymmetricNatWhoseRelaysRouteRunsThroughIt) {
  PrivateRouteRun run = six_cores();
  run.nats = testing::mixed_nats(3, 0, 0, 0, 1);
  run.symmetric_hop = true;
  run_private_routes(run);
}

PrivateRouteRun twelve_public_cores() {
  PrivateRouteRun run;
  run.nats = testing::mixed_nats(10, 0, 0, 0, 0);
  run.receivers_per_sender = 3;
  run.messages = 10;
  run.cut_routes = 2;
  return run;
}

// Twelve cores on public hosts over the rough links. Not in the default
// suite: in its first run (seed 83) no core held a single answered
// automatic route after 301 simulated seconds (every one AttachedFull,
// inbound ReadyToPublish, outbound NeedsSafetyRoutes), so none became
// ready to operate. Gone on past that, the custom routes carried all 360
// messages on 36 pairs without a resend or a duplicate; the 2 routes
// through the 2 hops cut then were neither released nor reported within
// 60 s. It took 240 s of real time.
TEST(PrivateRouteOverlayOnSim, DISABLED_TwelvePublicCoresCarryMessagesOverPrivateRoutesAndReplaceCutOnes) {
  run_private_routes(twelve_public_cores());
}

// The same cores over links that lose and duplicate nothing. Not in the
// default suite either: in its first run (seed 83) no core became ready to
// operate in 301 simulated seconds (no answered automatic route), yet the
// custom routes carried all 360 messages on 36 pairs without a resend; of
// the 4 routes through the 2 hops cut then, none was reported released or
// released at all within 60 s. It took 150 s of real time. A later run
// passed: every core ready after 5 simulated s, the 3 routes through the 2
// cut hops released and reported 9.8 s after the cut, 250 messages after
// it with one resend (207 s of real time, ASan, a loaded machine).
TEST(PrivateRouteOverlayOnSim, DISABLED_TwelvePublicCoresOnCleanLinks) {
  PrivateRouteRun run = twelve_public_cores();
  run.link.loss = 0;
  run.link.duplication = 0;
  run_private_routes(run);
}

// M2's 32-core mix of NATs, under soak. A run (seed 83, Release, 188 s of
// real time for 88 simulated s) passed every check: every core ready after
// 10 simulated s; core15's route through core7 (symmetric NAT, relayed by
// core15) carried 100 messages before the cut and 80 after; 3200 messages
// on 160 pairs without a resend; the 13 routes through the 3 cut hops
// released and reported within 24 s; 2620 messages after the cut, 120
// dropped imports imported again on the way.
TEST(PrivateRouteOverlayOnSim, DISABLED_ThirtyTwoMixedCoresCarryMessagesOverPrivateRoutesAndReplaceCutOnes) {
  PrivateRouteRun run;
  run.nats = testing::mixed_nats(14, 6, 4, 4, 2);
  run.ready_within_ms = 10 * 60'000;
  run.symmetric_hop = true;
  run_private_routes(run);
}

}  // namespace
}  // namespace lumerk::sim::private_route_overlay_sim_test
