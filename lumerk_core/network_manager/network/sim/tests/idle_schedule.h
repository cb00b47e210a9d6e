// What the liveness schedules ask of idle cores, followed once a second
// over a counted window from each core's own state:
//  - status exchanges with known peers, by the ping rule: a Reliable
//    peer that has answered steadily is left alone for 65 s, then pinged
//    at doubling intervals up to one every 120 s on each ordering it
//    supports; one without a steady run, and an Unreliable one, every 5 s;
//    an Initial or Missing one on every pass; and one exchange with each
//    live peer whenever the core's own node info changes;
//  - relay keepalives: each ping dial info of each relay every 10 s;
//  - route keepalives: each ordering of each live allocated route every
//    10 s, and one test of each ordering of a new route and of a route
//    gone stale (answered longer than 30 s ago, or an answer lost), a loopback through the route there and back: twice its hop
//    count of routed messages each way;
//  - the closest peers refresh: five node searches a minute.
// Each obligation is counted when it falls due, against an ideal sender
// that sends at once and is answered at once (a question the core sent to
// a peer for another reason counts as that peer's ping); so the figures
// are what the schedules require, not what the cores did.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/pings/ping_reason.h"
#include "lumerk_core/routing_table/routing_domains/readiness.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/net_base/peers/rpc_stats.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::testing {

// Obligations over the window, summed over the cores.
struct IdleScheduleTally {
  double status_exchanges = 0;
  double node_info_exchanges = 0;
  double relay_keepalives = 0;
  double route_keepalives = 0;
  // Routed messages of the route keepalives (4 × hop count each).
  double routed_messages = 0;
  double node_searches = 0;
  uint32_t seconds = 0;
  // Of the status exchanges, those due by the peer's state: Missing or
  // Initial, Unreliable, Reliable without a steady run, Reliable.
  std::array<double, 4> status_by_state{};
  // What the cores' own ping rule found due at the looks (entry-orderings
  // for reachability, entries for the others), whether or not a ping was
  // already on its way: to tell a rule that fires on every pass.
  double due_reachability = 0;
  // Of them: on the Ordered ordering, and on an ordering that has never
  // had a question recorded.
  double due_ordered = 0;
  double due_never_asked = 0;
  // Of those never asked: to a peer behind a relay, and to one whose relay
  // is this core.
  double due_never_asked_relayed = 0;
  double due_never_asked_own_client = 0;
  double due_node_info = 0;
  double due_status_none = 0;
  // Core-seconds in which the core was short of peers, so that its peer
  // minimum refresh ran its searches (not costed above).
  double short_of_peers = 0;
};

class IdleSchedule {
 public:
  static constexpr uint64_t kSecondUs = 1'000'000;

  // One look at every core, at most once a (simulated) second.
  void look(SimCores& cores) {
    const Timestamp now = raw_timestamp();
    if (last_look_ && now + kSecondUs / 2 < *last_look_ + kSecondUs) return;
    const bool first = !last_look_;
    // The simulated time since the last look: the cores run on while the
    // looks are taken, so a look may come more than a second after the last.
    since_last_look_ = first ? 0 : static_cast<double>(now - *last_look_) / kSecondUs;
    last_look_ = now;
    if (!first) ++tally_.seconds;
    for (std::size_t i = 0; i < cores.size(); ++i) look_at_core(i, cores.core(i), now, first);
  }

  const IdleScheduleTally& tally() const { return tally_; }

 private:
  using PeerKey = std::tuple<std::size_t, NodeId, SequenceOrdering>;

  static Timestamp since(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }

  // Whether the rule pings `ordering` of a peer at `now`, the ideal
  // sender's last question being `last`.
  static bool status_due(BucketEntryState state, const RPCStats& stats, Timestamp last, Timestamp now) {
    // Punished < Dead < Missing < Initial < Unreliable < Reliable.
    if (state <= BucketEntryState::Dead) return false;
    if (state <= BucketEntryState::Initial) return true;
    if (state == BucketEntryState::Unreliable || !stats.first_steady_answer_ts)
      return since(now, last) >= 5 * kSecondUs;
    const Timestamp base = *stats.first_steady_answer_ts + 55 * kSecondUs;
    const uint64_t s = since(now, base);
    const uint64_t l = since(last, base);
    if (s < 10 * kSecondUs) return false;
    return s >= l + 120 * kSecondUs || l <= s / 2;
  }

  void look_at_core(std::size_t i, SimCore& core, Timestamp now, bool first) {
    const std::shared_ptr<RoutingTable> table = core.routing_table();
    if (!table) return;
    look_at_peers(i, *table, now, first, core.node_id());
    look_at_node_info(i, core, *table, now, first);
    look_at_relays(i, core, now, first);
    look_at_routes(i, *table, now, first);
    if (!first) tally_.node_searches += 5.0 / 60.0 * since_last_look_;
    if (!first) tally_.short_of_peers += short_of_peers(core, now) ? since_last_look_ : 0;
  }

  void look_at_peers(std::size_t i, const RoutingTable& table, Timestamp now, bool first, const NodeId& own_id) {
    const DialInfoFilter filter = table.routing_domain_dial_info_filter(RoutingDomain::PublicInternet);
    const std::shared_ptr<const EntriesWithMinState> entries =
        table.get_entries_with_min_state(now, BucketEntryState::Missing);
    for (const auto& entry : entries->entries) {
      if (!entry) continue;
      const auto domain = entry->domains.find(RoutingDomain::PublicInternet);
      if (domain == entry->domains.end() || !domain->second.peer_info) continue;
      const SequenceOrderingSet orderings = domain->second.peer_info->node_info().orderings_for_filter(filter);
      for (SequenceOrdering o : kSequenceOrderings) {
        if (!orderings.contains(o)) continue;
        const auto found = entry->per_sequence_ordering_stats.find(o);
        const RPCStats stats = found == entry->per_sequence_ordering_stats.end() ? RPCStats{} : found->second;
        const PeerKey key{i, entry->node_ref.best_node_id(), o};
        auto [last, added] = last_status_.try_emplace(key, stats.last_question_ts.value_or(0));
        // Any question the core sent on the ordering (a node search's too)
        // does what a ping would; one sent when the ping was already due
        // (the core's own ping, sent before this look) was the ideal
        // sender's ping, sent when it fell due.
        const Timestamp asked = stats.last_question_ts.value_or(0);
        if (!first && asked > last->second && status_due(entry->state_reason.state(), stats, last->second, asked)) {
          tally_.status_exchanges += 1;
          tally_.status_by_state[state_column(entry->state_reason.state(), stats)] += 1;
        }
        last->second = std::max(last->second, asked);
        if (first) continue;
        if (status_due(entry->state_reason.state(), stats, last->second, now)) {
          tally_.status_exchanges += 1;
          tally_.status_by_state[state_column(entry->state_reason.state(), stats)] += 1;
          last->second = now;
        }
      }
      if (!first) tally_own_reason(table, *entry, filter, now, own_id);
    }
  }

  // Read beside the controller, so that its own bookkeeping of the
  // readiness stays as it is (20: the configured peer minimum).
  static bool short_of_peers(SimCore& core, Timestamp now) {
    const std::shared_ptr<RoutingDomainController> domain = core.public_internet();
    if (!domain) return false;
    SharedEntrySummary summary;
    SharedLowWaterMark mark;
    domain->detail([&](const RoutingDomainDetail& d) {
      summary = d.entry_summary();
      mark = d.low_water_mark();
    });
    std::map<CryptoKind, Timestamp> no_responsive_since;
    const std::vector<CryptoKind> kinds(kValidCryptoKinds.begin(), kValidCryptoKinds.end());
    return !readiness_inputs_of(kinds, summary ? *summary : EntrySummary{}, mark ? *mark : LowWaterMark{},
                                no_responsive_since, now, 20)
                .needs_peer_minimum_refresh.empty();
  }

  static std::size_t state_column(BucketEntryState state, const RPCStats& stats) {
    if (state <= BucketEntryState::Initial) return 0;
    if (state == BucketEntryState::Unreliable) return 1;
    return stats.first_steady_answer_ts ? 3 : 2;
  }

  void tally_own_reason(const RoutingTable& table, const BucketEntrySnapshot& entry, const DialInfoFilter& filter,
                        Timestamp now, const NodeId& own_id) {
    std::optional<Timestamp> own_ts;
    if (const SharedPeerInfo own = table.own_peer_info(RoutingDomain::PublicInternet))
      own_ts = own->node_info().timestamp();
    const std::optional<PingReasonOrderings> reason =
        RoutingTable::ping_reason(table, RoutingDomain::PublicInternet, own_ts, filter, entry, now);
    if (!reason) return;
    switch (reason->first) {
      case PingReason::Reachability:
        for (SequenceOrdering o : kSequenceOrderings) {
          if (!reason->second.contains(o)) continue;
          tally_.due_reachability += 1;
          if (o == SequenceOrdering::Ordered) tally_.due_ordered += 1;
          const auto stats = entry.per_sequence_ordering_stats.find(o);
          if (stats != entry.per_sequence_ordering_stats.end() && stats->second.last_question_ts) continue;
          tally_.due_never_asked += 1;
          const auto domain = entry.domains.find(RoutingDomain::PublicInternet);
          const std::vector<RelayInfo>& relays = domain->second.peer_info->node_info().relay_info_list();
          if (!relays.empty()) tally_.due_never_asked_relayed += 1;
          if (std::any_of(relays.begin(), relays.end(), [&](const RelayInfo& r) {
                const std::vector<NodeId>& ids = r.node_ids();
                return std::find(ids.begin(), ids.end(), own_id) != ids.end();
              }))
            tally_.due_never_asked_own_client += 1;
        }
        break;
      case PingReason::HasNotSeenOurNodeInfo: tally_.due_node_info += 1; break;
      case PingReason::NodeStatusNone: tally_.due_status_none += 1; break;
    }
  }

  void look_at_node_info(std::size_t i, SimCore& core, const RoutingTable& table, Timestamp now, bool first) {
    const SharedPeerInfo own = core.published_peer_info();
    const Timestamp ts = own ? own->node_info().timestamp() : 0;
    auto [seen, added] = node_info_ts_.try_emplace(i, ts);
    if (seen->second == ts) return;
    seen->second = ts;
    if (first || !own) return;
    tally_.node_info_exchanges +=
        static_cast<double>(table.get_entries_with_min_state(now, BucketEntryState::Unreliable)->entries.size());
  }

  void look_at_relays(std::size_t i, SimCore& core, Timestamp now, bool first) {
    const std::shared_ptr<RoutingDomainController> domain = core.public_internet();
    if (!domain) return;
    const std::vector<std::pair<NodeId, std::size_t>> relays = domain->detail([](const RoutingDomainDetail& d) {
      std::vector<std::pair<NodeId, std::size_t>> out;
      for (const RoutingDomainRelay& r : d.relays()) out.emplace_back(r.relay_id, r.pings.size());
      return out;
    });
    for (const auto& [id, pings] : relays) {
      auto [last, added] = last_relay_keepalive_.try_emplace({i, id}, now);
      if (first || added) continue;
      // Every ten seconds from the first, however late the look.
      for (; since(now, last->second) >= 10 * kSecondUs; last->second += 10 * kSecondUs)
        tally_.relay_keepalives += static_cast<double>(pings);
    }
  }

  void look_at_routes(std::size_t i, const RoutingTable& table, Timestamp now, bool first) {
    const std::shared_ptr<RouteSpecStore> store = table.route_spec_store();
    // Far enough ahead that every ordering of every live route is due.
    for (const RouteKeepaliveCandidate& route : store->keepalive_candidates(now + 3600 * kSecondUs)) {
      const std::optional<AllocatedRouteView> view = store->get_allocated_route_view(route.id);
      const SharedAllocatedRouteInfo info = store->allocated_route_info(route.id);
      if (!view || !info) continue;
      const double routed = 4.0 * static_cast<double>(view->hop_node_refs.size());
      // A route gone stale (an answer lost or late) is tested again in
      // every ordering.
      const bool healthy = info->stats.read([&](const RouteStats& s) {
        for (SequenceOrdering o : kSequenceOrderings)
          if (route.orderings.contains(o) && !s.is_reliable(o, now)) return false;
        return true;
      });
      auto [was_healthy, seen] = route_healthy_.try_emplace({i, route.id}, true);
      if (!first && !seen && was_healthy->second && !healthy)
        for (SequenceOrdering o : kSequenceOrderings)
          if (route.orderings.contains(o)) {
            tally_.route_keepalives += 1;
            tally_.routed_messages += routed;
          }
      was_healthy->second = healthy;
      for (SequenceOrdering o : kSequenceOrderings) {
        if (!route.orderings.contains(o)) continue;
        auto [last, added] = last_route_keepalive_.try_emplace({i, route.id, o}, now);
        if (first) continue;
        // A route new in the window is tested once, then kept alive every
        // ten seconds, however late the look.
        if (added) {
          tally_.route_keepalives += 1;
          tally_.routed_messages += routed;
        }
        for (; since(now, last->second) >= 10 * kSecondUs; last->second += 10 * kSecondUs) {
          tally_.route_keepalives += 1;
          tally_.routed_messages += routed;
        }
      }
    }
  }

  std::optional<Timestamp> last_look_;
  double since_last_look_ = 0;
  std::map<PeerKey, Timestamp> last_status_;
  std::map<std::size_t, Timestamp> node_info_ts_;
  std::map<std::pair<std::size_t, NodeId>, Timestamp> last_relay_keepalive_;
  std::map<std::tuple<std::size_t, RouteId, SequenceOrdering>, Timestamp> last_route_keepalive_;
  std::map<std::pair<std::size_t, RouteId>, bool> route_healthy_;
  IdleScheduleTally tally_;
};

}  // namespace lumerk::sim::testing
