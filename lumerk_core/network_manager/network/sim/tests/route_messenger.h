// What the private-route tests share: a route's hops, the making of a
// private route, and the messenger they play over their cores' routing
// contexts. App messages are statements, so it keeps what a messenger
// keeps: a message its receiver has not reported within ten seconds is
// sent again, at most a given number of tries, and each try carries sender,
// receiver, number and try in its bytes. Every app message an application
// reports is checked against the tries sent to that core, byte for byte:
// a message nobody sent to that core (altered, or sent to another), a try
// over another route than the one it was sent to, or a try twice is a
// failure.
//
// A sender's core drops an import when the route fails a test, even when
// the test failed over the sender's own safety route and the owner's route
// is fine; the application then imports the receiver's blob again, as the
// messenger does once the dead-route report names the import.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/route_store_rpc/custom_private_route.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::testing {

inline constexpr Timestamp kMessengerResendAfterUs = 10'000'000;
inline constexpr int kMessengerMaxTries = 3;

// The app messages and dead-route reports one core's application got, with
// when (simulated time).
struct RouteUpdateRecord {
  std::mutex mutex;
  std::vector<std::pair<Timestamp, LumerkUpdate>> updates;  // under mutex

  // Keeps `update` when it is one the messenger reads.
  void record(LumerkUpdate update) {
    if (update.kind() != LumerkUpdate::Kind::AppMessage && update.kind() != LumerkUpdate::Kind::DeadRoutes) return;
    std::lock_guard lock(mutex);
    updates.emplace_back(raw_timestamp(), std::move(update));
  }
  std::vector<std::pair<Timestamp, LumerkUpdate>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(updates, {});
  }
};

using RouteUpdateRecords = std::vector<std::shared_ptr<RouteUpdateRecord>>;

inline RouteUpdateRecords make_route_update_records(std::size_t count) {
  RouteUpdateRecords out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::make_shared<RouteUpdateRecord>());
  return out;
}

// What a route store holds of allocated route `id`, for a failure's text:
// whether it is automatic, published or dead, how many operations use it,
// and per ordering how long ago it was last tested and last seen, its
// failed sends and tests, and the destinations whose answers it lost.
inline std::string route_state_text(const RouteSpecStore& store, const RouteId& id) {
  const SharedAllocatedRouteInfo info = store.allocated_route_info(id);
  if (!info) return "released";
  const Timestamp now = raw_timestamp();
  const auto age = [&](const std::optional<Timestamp>& ts) {
    if (!ts) return std::string("never");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(now - *ts) / 1e6);
    return std::string(text);
  };
  std::string out = std::to_string(info->hop_node_refs.size()) + " hops" + (info->automatic ? ", automatic" : "") +
                    (info->published ? ", published" : "") + (info->dead ? ", dead" : "") + ", in use " +
                    std::to_string(info->in_use.load());
  info->stats.read([&](const RouteStats& stats) {
    for (SequenceOrdering o : kSequenceOrderings) {
      if (!info->orderings.contains(o)) continue;
      out += o == SequenceOrdering::Ordered ? "; ordered: " : "; unordered: ";
      const RouteOrderingStats* e = stats.ordering_stats(o);
      if (!e) {
        out += "no statistics";
        continue;
      }
      out += "tested " + age(e->last_tested_ts) + " ago, seen " + age(e->last_seen_ts) + " ago, " +
             std::to_string(e->failed_to_send) + " failed sends, " + std::to_string(e->failed_tests) +
             " failed tests, " + std::to_string(e->lost_answer_targets.size()) + " lost targets";
    }
  });
  return out;
}

// The hops of the route `id` that core `owner` allocated, as indices of
// the cores (none once it is released).
inline std::vector<std::size_t> route_hop_cores(SimCores& cores, std::size_t owner, const RouteId& id) {
  std::vector<std::size_t> out;
  const SharedAllocatedRouteInfo info = cores.core(owner).routing_table()->route_spec_store()->allocated_route_info(id);
  if (!info) return out;
  for (const NodeRef& hop : info->hop_node_refs) {
    const NodeId hop_id = hop.best_node_id();
    for (std::size_t j = 0; j < cores.size(); ++j)
      if (cores.core(j).node_id() == hop_id) out.push_back(j);
  }
  return out;
}

// A new private route of core `i`, asked again `wait_ms` after each
// refusal (its first test may fail while routes settle), at most
// `attempts` times; the last refusal is left in `why`.
inline std::optional<CustomPrivateRoute> new_private_route(SimCores& cores, std::size_t i, std::string& why,
                                                           int attempts, uint32_t wait_ms) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) cores.run_for(wait_ms);
    APIResult<CustomPrivateRoute> route = cores.run(cores.core(i).api().new_custom_private_route(PrivateSpec{}));
    if (route) return std::move(*route);
    why = route.error().to_string();
  }
  return std::nullopt;
}

class RouteMessenger {
 public:
  RouteMessenger(SimCores& cores, RouteUpdateRecords records) : cores_(cores), records_(std::move(records)) {}

  // The route `owner` hands out now: what a dropped import is imported
  // again from.
  void set_route(std::size_t owner, const CustomPrivateRoute& route) { routes_.insert_or_assign(owner, route); }
  // What `sender` imported of `receiver`'s route.
  void set_import(std::size_t sender, std::size_t receiver, RouteId id) {
    imports_.insert_or_assign({sender, receiver}, std::move(id));
  }

  // Sends `count` messages on every pair and waits until each is delivered
  // or out of tries, running `between` at every step; how many were not
  // delivered (each a failure when `must_arrive`).
  std::size_t exchange(const std::vector<std::pair<std::size_t, std::size_t>>& pairs, std::size_t count,
                       bool must_arrive = true, int max_tries = kMessengerMaxTries,
                       const std::function<void()>& between = {}) {
    std::vector<std::size_t> batch;
    for (const auto& [a, b] : pairs)
      for (std::size_t n = 0; n < count; ++n) {
        batch.push_back(messages_.size());
        messages_.push_back(Message{a, b, next_number_[{a, b}]++});
      }
    for (std::size_t m : batch) send(m);
    for (;;) {
      cores_.run_for(500);
      collect();
      if (between) between();
      bool pending = false;
      const Timestamp now = raw_timestamp();
      for (std::size_t m : batch) {
        Message& message = messages_[m];
        if (message.delivered) continue;
        if (now - message.last_sent < kMessengerResendAfterUs) {
          pending = true;
        } else if (message.tries < max_tries) {
          send(m);
          pending = true;
        }
      }
      if (!pending) break;
    }
    std::size_t undelivered = 0;
    std::string which;
    for (std::size_t m : batch) {
      const Message& message = messages_[m];
      if (message.delivered || ++undelivered > 10) continue;
      which += "\n  " + cores_.core(message.sender).name() + "->" + cores_.core(message.receiver).name() + "#" +
               std::to_string(message.number) + " (tries at";
      for (const auto& [attempt, at] : message.sent_at) which += " " + std::to_string(at / 1000) + " ms";
      which += ")";
    }
    if (must_arrive)
      EXPECT_EQ(undelivered, 0u) << undelivered << " of " << batch.size() << " messages not delivered in " << max_tries
                                 << " tries:" << which << refusals_text();
    return undelivered;
  }

  // Every core's new updates: app messages checked against what was sent
  // to that core, dead-route reports kept, dropped imports imported again.
  void collect() {
    for (std::size_t i = 0; i < records_.size(); ++i)
      for (auto& [at, update] : records_[i]->take()) {
        if (const auto* dead = std::get_if<DeadRouteReport>(&update.payload)) {
          reports_.emplace_back(i, *dead);
          for (const RouteId& id : dead->released_route_ids) reported_.insert({i, id});
          for (const RouteId& id : dead->dropped_remote_route_ids) import_again(i, id);
          continue;
        }
        check_delivery(i, at, std::get<ReceivedAppMessage>(update.payload));
      }
  }

  bool reported_released(std::size_t owner, const RouteId& id) const { return reported_.contains({owner, id}); }
  const std::vector<std::pair<std::size_t, DeadRouteReport>>& reports() const { return reports_; }
  // How many messages to `receiver` were delivered, of those sent from the
  // given message index on.
  std::size_t delivered_to(std::size_t receiver, std::size_t from = 0) const {
    std::size_t out = 0;
    for (std::size_t m = from; m < messages_.size(); ++m)
      if (messages_[m].receiver == receiver && messages_[m].delivered) ++out;
    return out;
  }
  std::size_t sent_messages() const { return messages_.size(); }
  std::size_t resends() const { return resends_; }
  // Messages a later try reached after an earlier one had.
  std::size_t delivered_by_more_tries() const { return redelivered_; }
  std::size_t delivered_tries() const { return delivered_tries_; }
  std::size_t altered() const { return altered_; }
  std::size_t refused_sends() const { return refusals_.size(); }
  std::size_t imports_again() const { return imports_again_; }
  // From each delivered message's try to its receiver's update.
  const std::vector<double>& latencies_ms() const { return latency_ms_; }
  std::string refusals_text() const {
    std::string out;
    for (std::size_t k = 0; k < refusals_.size() && k < 10; ++k) out += "\n  send refused: " + refusals_[k];
    return out;
  }

 private:
  struct Message {
    std::size_t sender = 0, receiver = 0, number = 0;
    int tries = 0;
    Timestamp last_sent = 0;
    std::map<int, Timestamp> sent_at;
    bool delivered = false;
  };
  // One try as sent: its message, try number and the route it was sent to.
  struct Try {
    std::size_t message = 0;
    int attempt = 0;
    RouteId route;
  };

  static std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

  void send(std::size_t m) {
    Message& message = messages_[m];
    ++message.tries;
    if (message.tries > 1) ++resends_;
    const std::string text = "route message " + std::to_string(message.sender) + " " +
                             std::to_string(message.receiver) + " " + std::to_string(message.number) + " " +
                             std::to_string(message.tries);
    const RouteId target = imports_.at({message.sender, message.receiver});
    sent_.insert_or_assign({message.receiver, bytes_of(text)}, Try{m, message.tries, target});
    message.last_sent = raw_timestamp();
    message.sent_at[message.tries] = message.last_sent;
    const RoutingContext context = cores_.core(message.sender).api().routing_context().value();
    // A refused send is a lost try: the resend tries again.
    const APIResult<void> sent = cores_.run(context.app_message(Target{target}, bytes_of(text)));
    if (!sent) refusals_.push_back(text + ": " + sent.error().to_string());
  }

  void import_again(std::size_t sender, const RouteId& dropped) {
    for (auto& [pair, imported] : imports_) {
      if (pair.first != sender || !(imported == dropped)) continue;
      const auto route = routes_.find(pair.second);
      if (route == routes_.end()) continue;
      const APIResult<RouteId> again = cores_.core(sender).api().import_remote_private_route(route->second.blob);
      if (!again) continue;
      imported = *again;
      ++imports_again_;
    }
  }

  void check_delivery(std::size_t at, Timestamp when, const ReceivedAppMessage& app) {
    const std::string name = cores_.core(at).name();
    const std::string text(app.message.begin(), app.message.end());
    const auto sent = sent_.find({at, app.message});
    if (sent == sent_.end()) {
      ++altered_;
      ADD_FAILURE() << name << "'s application got a message that was never sent to it: \"" << text << "\"";
      return;
    }
    const Try& attempt = sent->second;
    EXPECT_TRUE(app.private_route_id == attempt.route) << name << " got a try over another route: " << text;
    EXPECT_FALSE(app.sender_node_id) << text;
    EXPECT_TRUE(seen_.insert({at, app.message}).second) << name << " got one try twice: " << text;
    ++delivered_tries_;
    Message& message = messages_[attempt.message];
    if (message.delivered) {
      ++redelivered_;
      return;
    }
    message.delivered = true;
    latency_ms_.push_back(static_cast<double>(when - message.sent_at.at(attempt.attempt)) / 1000.0);
  }

  SimCores& cores_;
  RouteUpdateRecords records_;
  std::map<std::size_t, CustomPrivateRoute> routes_;
  std::map<std::pair<std::size_t, std::size_t>, RouteId> imports_;
  std::vector<Message> messages_;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> next_number_;
  // Every try sent, by receiver and exact bytes.
  std::map<std::pair<std::size_t, std::vector<uint8_t>>, Try> sent_;
  std::set<std::pair<std::size_t, std::vector<uint8_t>>> seen_;
  std::set<std::pair<std::size_t, RouteId>> reported_;
  std::vector<std::pair<std::size_t, DeadRouteReport>> reports_;
  std::vector<std::string> refusals_;
  std::vector<double> latency_ms_;
  std::size_t resends_ = 0;
  std::size_t redelivered_ = 0;
  std::size_t delivered_tries_ = 0;
  std::size_t altered_ = 0;
  std::size_t imports_again_ = 0;
};

}  // namespace lumerk::sim::testing
