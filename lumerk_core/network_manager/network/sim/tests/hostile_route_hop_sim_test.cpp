// A hostile hop among whole cores on the simulated network, each core left
// to its own private route management once they know each other and have
// published: public cores, or the overlay scenario's mix of NATs. The
// hostile core is an ordinary core with test code
// in front of its handlers: a Route statement it is to send on (it is a
// hop of a safety or a private route, not the route's end) it first drops,
// later forwards with one byte of the routed operation flipped. Every other
// core makes a private route of its own and hands its blob, through the
// test, to the cores that send to it; these send app messages to it through
// their routing contexts (the default Safe selection), and the test plays
// the messenger: a message its receiver has not reported within ten seconds
// is sent again, at most three tries, each try with sender, receiver,
// number and try in its bytes.
//
// Each hostile phase first makes some owners' routes run through the
// hostile hop (while it still behaves), then turns it hostile, and checks:
//  - every route of an honest core through the hop (the owners' private
//    routes and the cores' own safety routes, the ones held when the phase
//    began and any allocated through it later) fails its tests and is
//    released within 60 s; a private route so released is named in a
//    dead-route report;
//  - the owners whose routes went make new ones, which are handed to their
//    senders; a new route through the hostile hop again is caught the same
//    way (nothing punishes the hop: a core whose route through it failed a
//    test only ranks it last for ten minutes, so it can be picked again;
//    the test counts how often);
//  - once no route through it is left, every honest pair's messages arrive;
//  - no app message whose bytes differ from what was sent reaches any
//    application, no try arrives twice or over another route, and nothing
//    reaches a core it was not sent to. While it flips bytes, messages are
//    sent to the owners whose routes run through it: none of them arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/network_manager/network/sim/tests/overlay_scenario.h"
#include "lumerk_core/network_manager/network/sim/tests/route_messenger.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::hostile_route_hop_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

constexpr int kMaxTries = testing::kMessengerMaxTries;
constexpr Timestamp kReleasedWithinUs = 60'000'000;

enum class Mischief : int { None, Drop, Flip };

const char* mischief_name(Mischief m) {
  switch (m) {
    case Mischief::None: return "none";
    case Mischief::Drop: return "drop";
    case Mischief::Flip: return "flip";
  }
  return "?";
}

// What the hostile hop does now, and what it did.
struct HopMischief {
  std::atomic<Mischief> mode{Mischief::None};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> flipped{0};
};

// Whether a node given this Route statement sends it on: every statement
// but one whose private route ends at the node.
bool sends_on(const RPCOperationRoute& route) {
  const SharedSafetyRoute& safety = route.fields().safety_route;
  if (!safety) return false;
  if (std::holds_alternative<RouteHopData>(safety->hops.value)) return true;
  const SharedPrivateRoute& private_route = std::get<SharedPrivateRoute>(safety->hops.value);
  return private_route && !std::holds_alternative<PrivateRouteHops::Empty>(private_route->hops.value);
}

// In front of the hostile core's handlers: a Route statement to send on is
// dropped, or handed to the core's own handler with one byte of its routed
// operation's data flipped; everything else goes to the core's handlers
// unchanged.
class HostileHopHandlers final : public RPCOperationHandlers {
 public:
  HostileHopHandlers(std::shared_ptr<RPCOperationHandlers> inner, std::shared_ptr<HopMischief> mischief)
      : inner_(std::move(inner)), mischief_(std::move(mischief)) {}

#define LUMERK_HOSTILE_HOP_FORWARD(NAME)                        \
  Awaitable<RPCNetworkResult<>> NAME(RPCMessage msg) override { \
    auto handling = inner_->NAME(std::move(msg));               \
    co_return co_await std::move(handling);                     \
  }
  LUMERK_HOSTILE_HOP_FORWARD(process_status_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_find_node_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_app_call_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_get_value_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_set_value_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_watch_value_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_inspect_value_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_transact_begin_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_transact_command_q)
  LUMERK_HOSTILE_HOP_FORWARD(process_validate_dial_info)
  LUMERK_HOSTILE_HOP_FORWARD(process_value_changed)
  LUMERK_HOSTILE_HOP_FORWARD(process_signal)
  LUMERK_HOSTILE_HOP_FORWARD(process_return_receipt)
#undef LUMERK_HOSTILE_HOP_FORWARD
  RPCNetworkResult<> process_app_message(RPCMessage msg) override {
    return inner_->process_app_message(std::move(msg));
  }

  Awaitable<RPCNetworkResult<>> process_route_statement(RPCMessage msg) override {
    const Mischief mode = mischief_->mode.load();
    const RPCStatement* statement = msg.operation.kind().as_statement();
    const auto* route = statement ? std::get_if<RPCOperationRoute>(&statement->detail().value) : nullptr;
    if (mode != Mischief::None && route && sends_on(*route)) {
      if (mode == Mischief::Drop) {
        ++mischief_->dropped;
        co_return NetworkResult<void>::ok();
      }
      const RoutedOperation& operation = route->fields().operation;
      std::vector<uint8_t> data = operation.data();
      if (!data.empty()) {
        const uint64_t n = mischief_->flipped++;
        data[(n * 7919) % data.size()] ^= 0x20;
        RPCResult<RoutedOperation> changed = RoutedOperation::create(operation.origin_routing_domain(),
                                                                     operation.sequencing(), operation.signatures(),
                                                                     operation.nonce(), std::move(data));
        EXPECT_TRUE(changed);
        if (changed) {
          RPCOperation rebuilt(msg.operation.op_id(), msg.operation.sender_peer_info(),
                               RPCOperationKind::statement(RPCStatement(RPCStatementDetail{
                                   RPCOperationRoute(route->fields().safety_route, std::move(*changed))})));
          msg = RPCMessage{std::move(msg.header), std::move(rebuilt), std::move(msg.signer),
                           std::move(msg.opt_sender_nr)};
        }
      }
    }
    auto handling = inner_->process_route_statement(std::move(msg));
    co_return co_await std::move(handling);
  }

 private:
  std::shared_ptr<RPCOperationHandlers> inner_;
  std::shared_ptr<HopMischief> mischief_;
};

struct HostileHopRun {
  uint64_t seed = 83;
  std::size_t cores = 8;
  LinkParams link;
  // The hostile core's index.
  std::size_t hostile = 3;
  // Each honest core sends to this many honest others (the next ones).
  std::size_t receivers_per_sender = 2;
  std::size_t messages = 3;
  // Owners whose routes are made to run through the hostile hop before
  // each phase.
  std::size_t forced_routes = 3;
  uint32_t ready_within_ms = 120'000;
  // How long a phase may take to be rid of every route through the hop.
  uint32_t phase_within_ms = 120'000;
  // A NAT per core: the cores are started as the overlay scenario starts
  // them (the first two are its bootstrap nodes), and `cores` is unused.
  std::vector<NatType> nats;
  // The hostile phases, in order.
  std::vector<Mischief> phases = {Mischief::Drop, Mischief::Flip};
  // Whether a phase goes on to replace the owners' released routes and to
  // check that every pair's messages arrive again; without, it ends once
  // the routes held at its start are released.
  bool recover = true;
};

// The cores, each with its application's app messages and dead-route
// reports recorded, the hostile one with its mischief in front of its
// handlers: public cores that are introduced to each other and publish,
// or, when the run names NATs, cores started as the overlay scenario
// starts them (bootstrap from signed DNS records, cores behind NATs
// published with their relays).
class HostileHopWorld {
 public:
  explicit HostileHopWorld(const HostileHopRun& run)
      : run_(run), mischief_(std::make_shared<HopMischief>()), updates_(testing::make_route_update_records(size())) {
    const auto hostile_handlers = [mischief = mischief_](std::shared_ptr<RPCOperationHandlers> inner) {
      return std::make_shared<HostileHopHandlers>(std::move(inner), mischief);
    };
    if (!run.nats.empty()) {
      testing::OverlayRun overlay;
      overlay.seed = run.seed;
      overlay.nats = run.nats;
      overlay.link = run.link;
      scenario_ = std::make_unique<testing::OverlayScenario>(std::move(overlay));
      cores_ = &scenario_->cores();
      scenario_->on_update = [records = updates_](std::size_t i, LumerkUpdate update) {
        records[i]->record(std::move(update));
      };
      scenario_->adjust_core = [this, hostile_handlers](std::size_t i, testing::SimCoreOptions& options) {
        if (i == run_.hostile) options.wrap_rpc_handlers = hostile_handlers;
      };
      scenario_->start();
      started_ = !::testing::Test::HasFatalFailure() && !::testing::Test::IsSkipped();
      return;
    }
    own_cores_ = std::make_unique<SimCores>(run.seed);
    cores_ = own_cores_.get();
    cores_->net().set_default_link(run.link);
    for (std::size_t i = 0; i < run.cores; ++i) {
      testing::SimCoreOptions options;
      options.update_callback = std::make_shared<const UpdateCallbackFn>(
          [record = updates_[i]](LumerkUpdate update) { record->record(std::move(update)); });
      if (i == run.hostile) options.wrap_rpc_handlers = hostile_handlers;
      if (!cores_->add_core(options)) return;
    }
    if (!cores_->attach_all()) return;
    cores_->introduce_all();
    for (std::size_t i = 0; i < run.cores; ++i)
      if (!testing::publish(core(i), core((i + 1) % run.cores))) return;
    // What each now knows of the others is their published peer info; one
    // status round makes every peer live at once.
    cores_->introduce_all();
    for (std::size_t i = 0; i < run.cores; ++i)
      for (std::size_t j = 0; j < run.cores; ++j) {
        if (i == j) continue;
        Result<std::optional<NodeRef>, ErrorReport> peer = core(i).routing_table()->lookup_node_ref(core(j).node_id());
        if (!peer || !*peer) continue;
        (void)cores_->run(core(i).rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**peer))));
      }
    started_ = true;
  }

  bool started() const { return started_; }
  SimCores& cores() { return *cores_; }
  SimCore& core(std::size_t i) { return cores_->core(i); }
  std::size_t size() const { return run_.nats.empty() ? run_.cores : run_.nats.size(); }
  std::size_t hostile() const { return run_.hostile; }
  bool honest(std::size_t i) const { return i != run_.hostile; }
  HopMischief& mischief() { return *mischief_; }
  const testing::RouteUpdateRecords& updates() const { return updates_; }
  std::shared_ptr<RouteSpecStore> store(std::size_t i) { return core(i).routing_table()->route_spec_store(); }

  bool ready(std::size_t i) {
    return core(i).public_internet()->compute_readiness().outbound == PublicInternetReadinessStage::ReadyToOperate;
  }
  bool honest_ready() {
    for (std::size_t i = 0; i < size(); ++i)
      if (honest(i) && !ready(i)) return false;
    return true;
  }
  std::string states() {
    std::string out;
    for (std::size_t i = 0; i < size(); ++i) {
      const RouteClassCounts answered = store(i)->count_answered_automatic_routes();
      out += "\n  " + core(i).name() + ": outbound " +
             std::string(to_string(core(i).public_internet()->compute_readiness().outbound)) + ", answered routes " +
             std::to_string(answered.short_count) + "+" + std::to_string(answered.long_count);
    }
    return out;
  }

  // The hops of core `i`'s allocated route `id`, by core index (none once
  // it is released).
  std::vector<std::size_t> hops_of(std::size_t i, const RouteId& id) {
    return testing::route_hop_cores(*cores_, i, id);
  }
  bool through_hostile(std::size_t i, const RouteId& id) {
    const std::vector<std::size_t> hops = hops_of(i, id);
    return std::find(hops.begin(), hops.end(), hostile()) != hops.end();
  }
  // Core `i`'s allocated routes that run through the hostile hop.
  std::vector<RouteId> routes_through_hostile(std::size_t i) {
    std::vector<RouteId> out;
    const NodeId hop_id = core(hostile()).node_id();
    store(i)->with_cache([&](const RouteSpecStoreCache& cache) {
      cache.for_each_route(
          [&](const RouteId& id, const AllocatedRouteInfo& info) {
            for (const NodeRef& hop : info.hop_node_refs)
              if (hop.best_node_id() == hop_id) {
                out.push_back(id);
                return;
              }
          },
          [](const RouteId&, const RemotePrivateRouteInfo&) {});
    });
    return out;
  }

  // A new private route of core `i`, asked again while it answers TryAgain
  // (at most `attempts` times).
  std::optional<CustomPrivateRoute> new_route(std::size_t i, std::string& why, int attempts = 20) {
    return testing::new_private_route(*cores_, i, why, attempts, 1000);
  }

 private:
  HostileHopRun run_;
  std::unique_ptr<SimCores> own_cores_;
  std::unique_ptr<testing::OverlayScenario> scenario_;
  SimCores* cores_ = nullptr;
  std::shared_ptr<HopMischief> mischief_;
  testing::RouteUpdateRecords updates_;
  bool started_ = false;
};

using testing::RouteMessenger;

// One route of an honest core through the hostile hop, watched until it is
// released.
struct WatchedRoute {
  std::size_t owner = 0;
  RouteId id;
  // Since when it counts: the phase's start, or when it was first seen.
  Timestamp from = 0;
  bool owners_private_route = false;
  // Allocated while the hop was hostile.
  bool picked_again = false;
  std::optional<Timestamp> released;
};

// What one phase saw.
struct PhaseTally {
  std::size_t routes = 0;
  std::size_t private_routes = 0;
  std::size_t replacements = 0;
  std::size_t replacements_through_hop = 0;
  // Imports a sender dropped and imported again.
  std::size_t imports_again = 0;
  // The replacements the owners' cores refused, by the refusal.
  std::map<std::string, std::size_t> replacements_refused;
  std::size_t safety_routes_picked_again = 0;
  double slowest_release_s = 0;
  // At the phase's end: the honest cores that rank the hostile hop last
  // after a failed test through it, and the honest nodes the honest cores
  // rank so, in all and at most on one core.
  std::size_t cores_shunning_hop = 0;
  std::size_t honest_nodes_shunned = 0;
  std::size_t most_honest_nodes_shunned = 0;
};

class HostilePhases {
 public:
  HostilePhases(HostileHopWorld& world, const HostileHopRun& run)
      : world_(world), run_(run), messenger_(world.cores(), world.updates()), routes_(world.size()) {
    for (std::size_t a = 0; a < world.size(); ++a) {
      if (!world.honest(a)) continue;
      std::size_t found = 0;
      for (std::size_t k = 1; k < world.size() && found < run.receivers_per_sender; ++k) {
        const std::size_t b = (a + k) % world.size();
        if (!world.honest(b)) continue;
        pairs_.emplace_back(a, b);
        ++found;
      }
    }
  }

  RouteMessenger& messenger() { return messenger_; }
  const std::vector<std::pair<std::size_t, std::size_t>>& pairs() const { return pairs_; }

  // A new route of `owner` handed to its senders; whether it was made (a
  // failure when `must` holds, else the refusal is kept in `why`).
  bool hand_out(std::size_t owner, int attempts = 20, bool must = true, std::string* refusal = nullptr) {
    std::string why;
    std::optional<CustomPrivateRoute> route = world_.new_route(owner, why, attempts);
    if (must) EXPECT_TRUE(route) << world_.core(owner).name() << " has no private route: " << why;
    if (!route && refusal) *refusal = why;
    if (!route) return false;
    install(owner, std::move(*route));
    return true;
  }

  // Makes `count` owners' routes run through the hostile hop (while it
  // behaves): an owner whose route avoids it makes routes until one runs
  // through it, and keeps that one. The routes that avoid it are held until
  // then: released at once, the next allocation would rank the same nodes
  // the same way and pick the same hop again. An owner whose routes through
  // the hop failed in an earlier phase ranks it last for ten minutes; it
  // forgets that first, as if the phase came that much later. The owners
  // whose routes run through it.
  std::vector<std::size_t> force_through_hostile(std::size_t count) {
    std::vector<std::size_t> through;
    for (std::size_t owner = 0; owner < world_.size() && through.size() < count; ++owner) {
      if (!world_.honest(owner) || !routes_[owner]) continue;
      world_.store(owner)->forget_route_test_failures();
      std::vector<RouteId> held;
      for (int attempt = 0; attempt < 20 && !world_.through_hostile(owner, routes_[owner]->route_id); ++attempt) {
        std::string why;
        std::optional<CustomPrivateRoute> route = world_.new_route(owner, why);
        if (!route) break;
        if (!world_.through_hostile(owner, route->route_id)) {
          held.push_back(route->route_id);
          continue;
        }
        // The route it replaces may be gone already.
        (void)world_.core(owner).api().release_private_route(routes_[owner]->route_id);
        install(owner, std::move(*route));
      }
      // Routes held may have died meanwhile and been released already.
      for (const RouteId& id : held) (void)world_.core(owner).api().release_private_route(id);
      if (world_.through_hostile(owner, routes_[owner]->route_id)) through.push_back(owner);
    }
    return through;
  }

  // Turns the hop hostile and runs until no honest core holds a route
  // through it: each such route released within the limit, each owner's
  // released private route reported and replaced. Then every pair's
  // messages are to arrive.
  PhaseTally run_phase(Mischief mischief, const std::vector<std::size_t>& through) {
    PhaseTally tally;
    watched_.clear();
    phase_start_ = raw_timestamp();
    imports_again_at_start_ = messenger_.imports_again();
    scan(false);
    EXPECT_FALSE(watched_.empty()) << "no honest core holds a route through the hostile hop";
    world_.mischief().mode = mischief;
    if (mischief == Mischief::Flip) {
      // Messages to the owners whose routes run through the hop: each is
      // altered on the way, and none may reach an application.
      // The others' messages go over the senders' safety routes, some of
      // them through the hop too.
      const std::vector<std::pair<std::size_t, std::size_t>>& probes = pairs_;
      const std::size_t first = messenger_.sent_messages();
      messenger_.exchange(probes, 1, false, 1, [&] { step(tally); });
      for (std::size_t owner : through)
        EXPECT_EQ(messenger_.delivered_to(owner, first), 0u)
            << world_.core(owner).name() << " got a message over its route through the flipping hop";
    }
    // Stepped here, not in a wait's condition: a step may make a route,
    // which runs the cores itself.
    // Route management may allocate routes through the hop again at any
    // time (nothing punishes it): the phase is over once the routes held
    // at its start are gone and every owner's route avoids the hop.
    const auto cleared = [&] {
      for (const WatchedRoute& w : watched_)
        if (!w.picked_again && !w.released) return false;
      if (!run_.recover) return true;
      for (std::size_t owner = 0; owner < world_.size(); ++owner)
        if (world_.honest(owner) && !held_and_clear(owner)) return false;
      return world_.honest_ready();
    };
    // Simulated time also passes in a step (a new route's test).
    bool clear = false;
    const Timestamp until = phase_start_ + static_cast<Timestamp>(run_.phase_within_ms) * 1000;
    while (!clear && raw_timestamp() <= until) {
      world_.cores().run_for(500);
      step(tally);
      clear = cleared();
    }
    EXPECT_TRUE(clear) << "routes through the hostile hop still held, or cores not ready, "
                       << run_.phase_within_ms / 1000 << " s into the " << mischief_name(mischief)
                       << " phase:" << unreleased() << world_.states();
    check_releases(tally);
    std::printf("[ hostile hop ] %s phase cleared after %.1f s\n", mischief_name(mischief),
                static_cast<double>(raw_timestamp() - phase_start_) / 1e6);
    std::fflush(stdout);
    if (!run_.recover) return tally;
    // With no route through the hop left, every pair's messages arrive
    // (routes allocated through it now are caught as before).
    const Timestamp exchange_start = raw_timestamp();
    if (messenger_.exchange(pairs_, run_.messages, true, kMaxTries, [&] { step(tally); }) > 0)
      std::printf("[ hostile hop ] routes allocated through the hostile hop again, from %.1f s into the phase on "
                  "(when the messages after it were sent):%s\n[ hostile hop ] the owners' private routes now:%s\n",
                  static_cast<double>(exchange_start - phase_start_) / 1e6, picked_again_text().c_str(),
                  private_routes_text().c_str());
    check_releases(tally);
    return tally;
  }

 private:
  // Whether the owner holds its route and the route avoids the hostile hop.
  bool held_and_clear(std::size_t owner) {
    return routes_[owner] && world_.store(owner)->allocated_route_info(routes_[owner]->route_id) &&
           !world_.through_hostile(owner, routes_[owner]->route_id);
  }

  void install(std::size_t owner, CustomPrivateRoute route) {
    for (const auto& [sender, receiver] : pairs_) {
      if (receiver != owner) continue;
      const APIResult<RouteId> imported = world_.core(sender).api().import_remote_private_route(route.blob);
      EXPECT_TRUE(imported) << world_.core(sender).name() << ": " << imported.error().to_string();
      if (!imported) continue;
      EXPECT_TRUE(*imported == route.route_id) << world_.core(sender).name();
      messenger_.set_import(sender, owner, *imported);
    }
    messenger_.set_route(owner, route);
    routes_[owner] = std::move(route);
  }

  // Notes the routes through the hop not watched yet, and when watched ones
  // are gone.
  void scan(bool picked_again) {
    const Timestamp now = raw_timestamp();
    for (std::size_t i = 0; i < world_.size(); ++i) {
      if (!world_.honest(i)) continue;
      for (const RouteId& id : world_.routes_through_hostile(i)) {
        if (std::any_of(watched_.begin(), watched_.end(),
                        [&](const WatchedRoute& w) { return w.owner == i && w.id == id; }))
          continue;
        const bool own = routes_[i] && routes_[i]->route_id == id;
        watched_.push_back(WatchedRoute{i, id, now, own, picked_again, std::nullopt});
      }
    }
    for (WatchedRoute& w : watched_)
      if (!w.released && !world_.store(w.owner)->allocated_route_info(w.id)) w.released = now;
  }

  // One step of a phase: updates checked, routes watched, released private
  // routes replaced.
  void step(PhaseTally& tally) {
    messenger_.collect();
    tally.imports_again = messenger_.imports_again() - imports_again_at_start_;
    scan(true);
    for (std::size_t owner = 0; owner < world_.size() && run_.recover; ++owner) {
      if (!world_.honest(owner) || !routes_[owner]) continue;
      if (world_.store(owner)->allocated_route_info(routes_[owner]->route_id)) continue;
      // Released: the application makes a new one to hand out, asking
      // again at a later step while the new route's own test fails (it
      // may run through the hostile hop, or be tested over routes that do).
      std::string why;
      if (!hand_out(owner, 1, false, &why)) {
        ++tally.replacements_refused[why];
        continue;
      }
      ++tally.replacements;
      if (world_.through_hostile(owner, routes_[owner]->route_id)) ++tally.replacements_through_hop;
    }
  }

  void check_releases(PhaseTally& tally) {
    // A released set is reported at the next run of route management.
    const auto all_reported = [&] {
      messenger_.collect();
      return std::all_of(watched_.begin(), watched_.end(), [&](const WatchedRoute& w) {
        return !w.owners_private_route || !w.released || messenger_.reported_released(w.owner, w.id);
      });
    };
    world_.cores().run_until(all_reported, 5000, 100);
    tally.routes = watched_.size();
    tally.cores_shunning_hop = tally.honest_nodes_shunned = tally.most_honest_nodes_shunned = 0;
    const NodeIdGroup hop_ids = NodeIdGroup::typed_group_from_value(world_.core(world_.hostile()).node_id());
    for (std::size_t i = 0; i < world_.size(); ++i) {
      if (!world_.honest(i)) continue;
      const auto [shuns_hop, remembered] = world_.store(i)->with_cache([&](const RouteSpecStoreCache& cache) {
        return std::pair(cache.hop_failures().failed_recently(hop_ids, raw_timestamp()), cache.hop_failures().size());
      });
      const std::size_t honest = remembered - (shuns_hop ? 1 : 0);
      tally.cores_shunning_hop += shuns_hop ? 1 : 0;
      tally.honest_nodes_shunned += honest;
      tally.most_honest_nodes_shunned = std::max(tally.most_honest_nodes_shunned, honest);
    }
    tally.private_routes = 0;
    tally.safety_routes_picked_again = 0;
    for (const WatchedRoute& w : watched_) {
      if (w.owners_private_route) ++tally.private_routes;
      if (!w.owners_private_route && w.picked_again) ++tally.safety_routes_picked_again;
      const std::string what = world_.core(w.owner).name() + "'s " +
                               (w.owners_private_route ? "private route " : "route ") + w.id.to_string() +
                               (w.picked_again ? " (allocated through the hostile hop again)" : "");
      if (!w.released) {
        // One picked again lately may still be on trial.
        const Timestamp held = raw_timestamp() - w.from;
        EXPECT_LE(held, kReleasedWithinUs) << what << " still held after " << held / 1'000'000 << " s";
        continue;
      }
      const Timestamp took = *w.released - w.from;
      tally.slowest_release_s = std::max(tally.slowest_release_s, static_cast<double>(took) / 1e6);
      EXPECT_LE(took, kReleasedWithinUs) << what << " released only after " << took / 1'000'000 << " s";
      if (w.owners_private_route)
        EXPECT_TRUE(messenger_.reported_released(w.owner, w.id)) << what << " was released unreported";
    }
  }

  std::string hops_text(std::size_t owner, const RouteId& id) {
    std::string out;
    for (std::size_t hop : world_.hops_of(owner, id)) out += " " + world_.core(hop).name();
    return out;
  }

  // The routes allocated through the hop again: owner, when seen and how
  // long held (seconds into the phase).
  std::string picked_again_text() {
    std::string out;
    for (const WatchedRoute& w : watched_) {
      if (!w.picked_again) continue;
      const Timestamp until = w.released ? *w.released : raw_timestamp();
      char line[160];
      std::snprintf(line, sizeof line, "\n  %s's %s from %.1f s, held %.1f s%s", world_.core(w.owner).name().c_str(),
                    w.owners_private_route ? "private route" : "route",
                    static_cast<double>(w.from - phase_start_) / 1e6, static_cast<double>(until - w.from) / 1e6,
                    w.released ? "" : " (still held)");
      out += line;
    }
    return out;
  }

  std::string private_routes_text() {
    std::string out;
    for (std::size_t owner = 0; owner < world_.size(); ++owner)
      if (routes_[owner])
        out += "\n  " + world_.core(owner).name() + ": " +
               testing::route_state_text(*world_.store(owner), routes_[owner]->route_id) + ", hops" +
               hops_text(owner, routes_[owner]->route_id);
    return out;
  }

  std::string unreleased() {
    std::string out;
    for (const WatchedRoute& w : watched_)
      if (!w.released && (!w.picked_again || raw_timestamp() - w.from > kReleasedWithinUs))
        out += "\n  " + world_.core(w.owner).name() + "'s " + (w.owners_private_route ? "private route " : "route ") +
               w.id.to_string() + ", watched for " + std::to_string((raw_timestamp() - w.from) / 1'000'000) +
               " s: " + testing::route_state_text(*world_.store(w.owner), w.id) + ", hops" + hops_text(w.owner, w.id);
    return out;
  }

  HostileHopWorld& world_;
  const HostileHopRun& run_;
  RouteMessenger messenger_;
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;
  std::vector<std::optional<CustomPrivateRoute>> routes_;
  std::vector<WatchedRoute> watched_;
  Timestamp phase_start_ = 0;
  std::size_t imports_again_at_start_ = 0;
};

void run_hostile_hop(const HostileHopRun& run) {
  const auto real_start = std::chrono::steady_clock::now();
  HostileHopWorld world(run);
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(world.started());
  const Timestamp sim_start = raw_timestamp();
  const bool ready = world.cores().run_until([&] { return world.honest_ready() && world.ready(run.hostile); },
                                             run.ready_within_ms, 500);
  ASSERT_TRUE(ready) << "not every core ready to operate:" << world.states();

  std::printf("[ hostile hop ] %zu cores ready after %.1f simulated s\n", world.size(),
              static_cast<double>(raw_timestamp() - sim_start) / 1e6);
  std::fflush(stdout);
  HostilePhases phases(world, run);
  for (std::size_t i = 0; i < world.size(); ++i)
    if (world.honest(i)) ASSERT_TRUE(phases.hand_out(i));
  // Before any mischief every pair's messages arrive.
  phases.messenger().exchange(phases.pairs(), run.messages, true, kMaxTries, {});

  for (Mischief mischief : run.phases) {
    world.mischief().mode = Mischief::None;
    const std::vector<std::size_t> through = phases.force_through_hostile(run.forced_routes);
    // None may be, in a run: the cores' own routes through the hop are
    // watched all the same.
    if (through.empty()) std::printf("[ hostile hop ] no owner's route could be made to run through the hop\n");
    const PhaseTally tally = phases.run_phase(mischief, through);
    std::printf("[ hostile hop ] %s phase: %zu owners' routes forced through %s; %zu routes through it released "
                "(%zu private routes), slowest after %.1f s; %zu private routes replaced, %zu of them through the "
                "hostile hop again; %zu safety routes allocated through it again\n",
                mischief_name(mischief), through.size(), world.core(run.hostile).name().c_str(), tally.routes,
                tally.private_routes, tally.slowest_release_s, tally.replacements, tally.replacements_through_hop,
                tally.safety_routes_picked_again);
    std::printf("  %zu imports dropped by their senders and imported again\n", tally.imports_again);
    std::printf("  %zu honest cores rank the hostile hop last after a failed test; they rank %zu honest nodes so "
                "(at most %zu on one core)\n",
                tally.cores_shunning_hop, tally.honest_nodes_shunned, tally.most_honest_nodes_shunned);
    for (const auto& [why, count] : tally.replacements_refused)
      std::printf("  %zu new private routes refused: %s\n", count, why.c_str());
    std::fflush(stdout);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (Mischief mischief : run.phases)
    EXPECT_GT((mischief == Mischief::Drop ? world.mischief().dropped : world.mischief().flipped).load(), 0u)
        << "the hostile hop did not " << mischief_name(mischief);
  EXPECT_EQ(phases.messenger().altered(), 0u);
  std::printf("[ hostile hop ] %llu routed operations dropped, %llu flipped; %zu tries delivered, %zu resends, %zu "
              "sends refused; "
              "%.0f s of real time\n",
              static_cast<unsigned long long>(world.mischief().dropped.load()),
              static_cast<unsigned long long>(world.mischief().flipped.load()), phases.messenger().delivered_tries(),
              phases.messenger().resends(), phases.messenger().refused_sends(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count());
}

// Eight public cores over clean links, the fourth one hostile; each phase
// ends once the routes held at its start are released. In the default
// suite (about 45-90 s of real time under ASan): each phase clears in
// 10-21 s, the slowest route through the hop released 6-21 s after the
// hop turned hostile, and no flipped message reached an application.
TEST(HostileRouteHopOnSim, RoutesThroughADroppingThenFlippingHopFailTheirTestsAndAreReleased) {
  HostileHopRun run;
  run.forced_routes = 1;
  run.recover = false;
  run_hostile_hop(run);
}

// The runs below go on to replace the owners' released routes and to check
// that every pair's messages arrive again after each phase, on more cores
// than eight.
//
// Sixteen public cores over rough links, more routes forced through the
// hop and more messages: too slow for the default suite, run under soak
// (Release: 2-3 min of real time; two runs of seed 83 passed).
TEST(HostileRouteHopOnSim, DISABLED_SixteenCoresOverRoughLinks) {
  HostileHopRun run;
  run.cores = 16;
  run.hostile = 5;
  run.link = testing::rough_link();
  run.receivers_per_sender = 3;
  run.messages = 5;
  run.forced_routes = 5;
  run.ready_within_ms = 240'000;
  // The drop phase took 116 s to clear in one run: new safety routes kept
  // landing on the hop (30 of them) while the cores got back to ready.
  run.phase_within_ms = 180'000;
  run_hostile_hop(run);
}

// The 32-core mix of NATs of the private-route overlay, over rough links,
// with the fourth core (on a public host) hostile. Under soak (Release:
// 4-16 min of real time). Of 5 runs (seed 83) all passed: each phase
// cleared in 10-21 s with 4-14 routes through the hop released, one route
// in all was allocated through it again, and every message arrived (one run
// resent 15 of its tries).
TEST(HostileRouteHopOnSim, DISABLED_ThirtyTwoMixedCoresOverRoughLinks) {
  HostileHopRun run;
  run.nats = testing::mixed_nats(14, 6, 4, 4, 2);
  run.hostile = 3;
  run.link = testing::rough_link();
  run.receivers_per_sender = 3;
  run.messages = 5;
  run.forced_routes = 4;
  run.ready_within_ms = 10 * 60'000;
  run.phase_within_ms = 180'000;
  run_hostile_hop(run);
}

}  // namespace
}  // namespace lumerk::sim::hostile_route_hop_sim_test
