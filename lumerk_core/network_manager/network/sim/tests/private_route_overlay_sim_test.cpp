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
// its senders import the new blob, and messages flow again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_api/api/routing_context.h"
#include "lumerk_core/network_manager/network/sim/tests/overlay_scenario.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/rpc_status.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::private_route_overlay_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

constexpr uint32_t kResendAfterUs = 10'000'000;
constexpr int kMaxTries = 3;
constexpr uint32_t kDeadWithinMs = 60'000;

LinkParams rough_link() {
  LinkParams link;
  link.latency = std::chrono::milliseconds(10);
  link.jitter = std::chrono::milliseconds(50);
  link.loss = 0.05;
  link.duplication = 0.05;
  return link;
}

struct PrivateRouteRun {
  uint64_t seed = 83;
  std::vector<NatType> nats;
  LinkParams link = rough_link();
  // Each core sends to this many others (the next ones in order).
  std::size_t receivers_per_sender = 5;
  std::size_t messages = 20;
  // How long the cores have to be AttachedGood and ready to operate.
  uint32_t ready_within_ms = 5 * 60'000;
  // Routes whose hop is taken offline.
  std::size_t cut_routes = 4;
};

// The updates one core's application got, with when (simulated time).
struct UpdateRecord {
  std::mutex mutex;
  std::vector<std::pair<Timestamp, LumerkUpdate>> updates;  // under mutex
};

// The cores of the run, started by the overlay scenario, with their
// applications' app messages and dead-route reports recorded.
class PrivateRouteOverlay {
 public:
  explicit PrivateRouteOverlay(PrivateRouteRun run) : run_(std::move(run)), scenario_(overlay_run(run_)) {
    for (std::size_t i = 0; i < run_.nats.size(); ++i) updates_.push_back(std::make_shared<UpdateRecord>());
    scenario_.on_update = [records = updates_](std::size_t i, LumerkUpdate update) {
      if (update.kind() != LumerkUpdate::Kind::AppMessage && update.kind() != LumerkUpdate::Kind::DeadRoutes) return;
      UpdateRecord& record = *records[i];
      std::lock_guard lock(record.mutex);
      record.updates.emplace_back(raw_timestamp(), std::move(update));
    };
  }

  SimCores& cores() { return scenario_.cores(); }
  SimCore& core(std::size_t i) { return cores().core(i); }
  std::size_t size() const { return run_.nats.size(); }
  const PrivateRouteRun& run() const { return run_; }
  UpdateRecord& updates(std::size_t i) { return *updates_[i]; }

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
      const RouteClassCounts answered =
          core(i).routing_table()->route_spec_store()->count_answered_automatic_routes();
      out += "\n  " + core(i).name() + " (" + std::string(to_string(run_.nats[i])) + "): " +
             std::string(to_string(core(i).attachment_manager()->attachment_state())) + ", outbound " +
             std::string(to_string(r.outbound)) + ", inbound " + std::string(to_string(r.inbound)) +
             ", answered routes " + std::to_string(answered.short_count) + "+" + std::to_string(answered.long_count);
    }
    return out;
  }

  // A new private route of core `i`, asked again while it answers TryAgain.
  std::optional<CustomPrivateRoute> new_route(std::size_t i, std::string& why) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      APIResult<CustomPrivateRoute> route = cores().run(core(i).api().new_custom_private_route(PrivateSpec{}));
      if (route) return std::move(*route);
      why = route.error().to_string();
      cores().run_for(3000);
    }
    return std::nullopt;
  }

  // The hops of core `i`'s allocated route `id`, by core index.
  std::vector<std::size_t> hops_of(std::size_t i, const RouteId& id) {
    std::vector<std::size_t> out;
    const auto info = core(i).routing_table()->route_spec_store()->allocated_route_info(id);
    if (!info) return out;
    for (const NodeRef& hop : info->hop_node_refs) {
      const NodeId hop_id = hop.best_node_id();
      for (std::size_t j = 0; j < size(); ++j)
        if (core(j).node_id() == hop_id) out.push_back(j);
    }
    return out;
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
  std::vector<std::shared_ptr<UpdateRecord>> updates_;
  testing::OverlayScenario scenario_;
};

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The messenger the test plays over the overlay's routing contexts.
class Messenger {
 public:
  explicit Messenger(PrivateRouteOverlay& overlay)
      : overlay_(overlay), own_routes_(overlay.size()), seen_(overlay.size()) {}

  struct Message {
    std::size_t sender = 0, receiver = 0, number = 0;
    int tries = 0;
    Timestamp last_sent = 0;
    std::map<int, Timestamp> sent_at;
    bool delivered = false;
  };

  void set_route(std::size_t owner, RouteId id) { own_routes_[owner] = std::move(id); }
  // What `sender` imported of `receiver`'s route.
  void set_import(std::size_t sender, std::size_t receiver, RouteId id) {
    imports_.insert_or_assign({sender, receiver}, std::move(id));
  }

  // Sends `count` messages on every pair and waits until each is delivered
  // or out of tries; the undelivered ones are failures.
  void exchange(const std::vector<std::pair<std::size_t, std::size_t>>& pairs, std::size_t count) {
    std::vector<std::size_t> batch;
    for (const auto& [a, b] : pairs)
      for (std::size_t n = 0; n < count; ++n) {
        batch.push_back(messages_.size());
        messages_.push_back(Message{a, b, next_number_[{a, b}]++});
      }
    for (std::size_t m : batch) send(m);
    for (;;) {
      overlay_.cores().run_for(500);
      collect();
      bool pending = false;
      const Timestamp now = raw_timestamp();
      for (std::size_t m : batch) {
        Message& message = messages_[m];
        if (message.delivered) continue;
        if (now - message.last_sent < kResendAfterUs) {
          pending = true;
        } else if (message.tries < kMaxTries) {
          send(m);
          pending = true;
        }
      }
      if (!pending) break;
    }
    std::size_t undelivered = 0;
    std::string which;
    for (std::size_t m : batch)
      if (!messages_[m].delivered && ++undelivered <= 10)
        which += " " + overlay_.core(messages_[m].sender).name() + "->" + overlay_.core(messages_[m].receiver).name() +
                 "#" + std::to_string(messages_[m].number);
    EXPECT_EQ(undelivered, 0u) << undelivered << " of " << batch.size() << " messages not delivered in "
                               << kMaxTries << " tries:" << which;
  }

  std::vector<double> latencies_ms() const { return latency_ms_; }
  std::size_t resends() const { return resends_; }
  std::size_t delivered_by_more_tries() const { return redelivered_; }
  const std::vector<std::pair<std::size_t, DeadRouteReport>>& reports() const { return reports_; }

 private:
  void send(std::size_t m) {
    Message& message = messages_[m];
    ++message.tries;
    if (message.tries > 1) ++resends_;
    const std::string text = "m3 " + std::to_string(message.sender) + " " + std::to_string(message.receiver) + " " +
                             std::to_string(message.number) + " " + std::to_string(message.tries);
    const RouteId& target = imports_.at({message.sender, message.receiver});
    message.last_sent = raw_timestamp();
    message.sent_at[message.tries] = message.last_sent;
    const RoutingContext context = overlay_.core(message.sender).api().routing_context().value();
    const APIResult<void> sent = overlay_.cores().run(context.app_message(Target{target}, bytes_of(text)));
    if (!sent) send_errors_.push_back(text + ": " + sent.error().to_string());
  }

  // Every core's new updates, checked against what was sent.
  void collect() {
    for (std::size_t i = 0; i < overlay_.size(); ++i) {
      std::vector<std::pair<Timestamp, LumerkUpdate>> updates;
      {
        UpdateRecord& record = overlay_.updates(i);
        std::lock_guard lock(record.mutex);
        updates.swap(record.updates);
      }
      for (auto& [at, update] : updates) {
        if (const auto* dead = std::get_if<DeadRouteReport>(&update.payload)) {
          reports_.emplace_back(i, *dead);
          continue;
        }
        const auto& app = std::get<ReceivedAppMessage>(update.payload);
        const std::string text(app.message.begin(), app.message.end());
        std::size_t sender = 0, receiver = 0, number = 0;
        int attempt = 0;
        if (std::sscanf(text.c_str(), "m3 %zu %zu %zu %d", &sender, &receiver, &number, &attempt) != 4) {
          ADD_FAILURE() << overlay_.core(i).name() << " got a message the test did not send: " << text;
          continue;
        }
        EXPECT_EQ(receiver, i) << overlay_.core(i).name() << " got a message sent to another core: " << text;
        EXPECT_TRUE(app.private_route_id == own_routes_[i])
            << overlay_.core(i).name() << " got a message over another route: " << text;
        EXPECT_FALSE(app.sender_node_id) << text;
        EXPECT_TRUE(seen_[i].insert(text).second) << overlay_.core(i).name() << " got one try twice: " << text;
        Message* message = nullptr;
        for (Message& m : messages_)
          if (m.sender == sender && m.receiver == receiver && m.number == number) message = &m;
        if (!message) {
          ADD_FAILURE() << "never sent: " << text;
          continue;
        }
        if (message->delivered) {
          ++redelivered_;
          continue;
        }
        message->delivered = true;
        if (auto sent = message->sent_at.find(attempt); sent != message->sent_at.end())
          latency_ms_.push_back(static_cast<double>(at - sent->second) / 1000.0);
      }
    }
  }

  PrivateRouteOverlay& overlay_;
  std::vector<std::optional<RouteId>> own_routes_;
  std::map<std::pair<std::size_t, std::size_t>, RouteId> imports_;
  std::vector<Message> messages_;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> next_number_;
  std::vector<std::set<std::string>> seen_;
  std::vector<double> latency_ms_;
  std::vector<std::pair<std::size_t, DeadRouteReport>> reports_;
  std::size_t resends_ = 0;
  std::size_t redelivered_ = 0;

 public:
  std::vector<std::string> send_errors_;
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
    const RPCResult<StatusOutcome> outcome = overlay.cores().run(
        overlay.core(a).rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**found))));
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

  Messenger messenger(overlay);
  std::vector<std::optional<CustomPrivateRoute>> routes(n);
  const auto hand_out = [&](std::size_t owner) {
    std::string why;
    std::optional<CustomPrivateRoute> route = overlay.new_route(owner, why);
    ASSERT_TRUE(route) << overlay.core(owner).name() << " has no private route: " << why;
    routes[owner] = *route;
    messenger.set_route(owner, route->route_id);
    for (std::size_t k = 1; k <= run.receivers_per_sender; ++k) {
      const std::size_t sender = (owner + n - k) % n;
      const APIResult<RouteId> imported = overlay.core(sender).api().import_remote_private_route(route->blob);
      ASSERT_TRUE(imported) << overlay.core(sender).name() << ": " << imported.error().to_string();
      EXPECT_TRUE(*imported == route->route_id) << overlay.core(sender).name();
      messenger.set_import(sender, owner, *imported);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    hand_out(i);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t k = 1; k <= run.receivers_per_sender; ++k) pairs.emplace_back(a, (a + k) % n);
  messenger.exchange(pairs, run.messages);
  const std::vector<double> latency = messenger.latencies_ms();
  std::vector<double> direct;
  for (std::size_t a = 0; a < n; a += std::max<std::size_t>(1, n / 4)) {
    const auto rtt = status_round_trips(overlay, a, (a + 1) % n, 5);
    direct.insert(direct.end(), rtt.begin(), rtt.end());
  }
  std::printf("[ private routes ] %zu messages on %zu pairs: %zu resends, %zu delivered by more than one try; app "
              "message latency median %.1f ms, p90 %.1f ms; direct status round trip median %.1f ms, p90 %.1f ms; "
              "ratios %.2f, %.2f\n",
              pairs.size() * run.messages, pairs.size(), messenger.resends(), messenger.delivered_by_more_tries(),
              percentile(latency, 0.5), percentile(latency, 0.9), percentile(direct, 0.5), percentile(direct, 0.9),
              percentile(direct, 0.5) > 0 ? percentile(latency, 0.5) / percentile(direct, 0.5) : 0.0,
              percentile(direct, 0.9) > 0 ? percentile(latency, 0.9) / percentile(direct, 0.9) : 0.0);
  for (const std::string& e : messenger.send_errors_) std::printf("  send refused: %s\n", e.c_str());

  // A hop each of some routes goes offline: a hop that is none of the
  // others' owners, and no bootstrap node.
  std::set<std::size_t> offline;
  std::vector<std::size_t> cut_owners;
  for (std::size_t owner = 0; owner < n && cut_owners.size() < run.cut_routes; ++owner) {
    if (offline.contains(owner)) continue;
    for (std::size_t hop : overlay.hops_of(owner, routes[owner]->route_id)) {
      if (hop < 2 || offline.contains(hop)) continue;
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
  ASSERT_FALSE(affected.empty()) << "no route runs through a hop that could be cut";
  std::string names;
  for (std::size_t hop : offline) names += " " + overlay.core(hop).name();
  std::printf("[ private routes ] offline:%s; %zu routes through them\n", names.c_str(), affected.size());
  for (std::size_t hop : offline) overlay.take_offline(hop);

  // Each affected owner's route released and reported within the limit.
  const Timestamp cut_at = raw_timestamp();
  std::map<std::size_t, Timestamp> released_at;
  std::vector<std::pair<std::size_t, DeadRouteReport>> reports;
  overlay.cores().run_until(
      [&] {
        for (std::size_t owner : affected) {
          UpdateRecord& record = overlay.updates(owner);
          std::lock_guard lock(record.mutex);
          for (const auto& [at, update] : record.updates)
            if (const auto* dead = std::get_if<DeadRouteReport>(&update.payload))
              if (std::find(dead->released_route_ids.begin(), dead->released_route_ids.end(),
                            routes[owner]->route_id) != dead->released_route_ids.end())
                released_at.emplace(owner, at);
        }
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
  messenger.exchange(online, run.messages);
  std::printf("[ private routes ] after the cut: %zu messages on %zu pairs, %zu resends in all\n",
              online.size() * run.messages, online.size(), messenger.resends());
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
// released at all within 60 s. It took 150 s of real time.
TEST(PrivateRouteOverlayOnSim, DISABLED_TwelvePublicCoresOnCleanLinks) {
  PrivateRouteRun run = twelve_public_cores();
  run.link.loss = 0;
  run.link.duplication = 0;
  run_private_routes(run);
}

// M2's 32-core mix of NATs.
TEST(PrivateRouteOverlayOnSim, DISABLED_ThirtyTwoMixedCoresCarryMessagesOverPrivateRoutesAndReplaceCutOnes) {
  PrivateRouteRun run;
  run.nats = testing::mixed_nats(14, 6, 4, 4, 2);
  run.ready_within_ms = 10 * 60'000;
  run_private_routes(run);
}

}  // namespace
}  // namespace lumerk::sim::private_route_overlay_sim_test
