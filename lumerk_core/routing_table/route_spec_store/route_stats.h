// The live statistics of one route (an allocated route set of this node or
// an imported remote private route): per sequence ordering, when traffic
// last came over it, when it was last sent over, answered over and tested,
// its send failures and the targets whose answers went missing, with the
// route's answer window, byte counters, latency and the figures per paired
// route of ours. The verdicts the route machinery takes from them: dead,
// reliable, due for a test, usable for a sequencing.
//
// `RouteStats` is a plain value; its owner keeps it behind a lock of its own
// (`GuardedRouteStats`), a short non-async reader-writer lock held for one
// update or query. The only nesting: the copies into the persisted
// statistics hold the route's read lock, then the persisted record's write
// lock (`RouteSetSpecDetail`), in that order.
//
// Other names the same operations go by:
//   last_known_valid_ts  = RouteOrderingStats::last_seen_ts
//   message_sent         = record_question_sent
//   question_received    = record_question_received
//   answer_received      = record_answer_received_{allocated,remote}
//   loopback_succeeded   = record_test_passed
//   loopback_failed      = record_test_failed
//   mark_tested          = record_tested
//   reset_ordering_stats = reset_answer_stats
//   needs_testing        = the remote form of is_reliable
//   route_stats_entry_update = record_lost_answer
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_core/routing_table/buckets/answer_stats.h"
#include "lumerk_core/net_base/peers/rpc_stats.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// A route ordering that has seen no answer, send or test for this long
// (since it was last seen) is no longer reliable.
inline constexpr TimestampDuration kRouteReliableWindowUs = 30'000'000;
// An ordering last tested this long ago is due for a test again.
inline constexpr TimestampDuration kRouteTestIntervalUs = 10'000'000;
// Distinct destinations whose answers went missing before a route counts
// as dead in that ordering.
inline constexpr std::size_t kRouteDeadLostTargets = 5;
// Paired-route figures kept per route.
inline constexpr std::size_t kRoutePairedStatsCapacity = 16;

// The statistics of one route in one ordering.
struct RouteOrderingStats {
  // Traffic over the route (a question or an answer) or a passed test.
  std::optional<Timestamp> last_seen_ts;
  std::optional<Timestamp> last_sent_ts;
  std::optional<Timestamp> last_question_rcvd_ts;
  std::optional<Timestamp> last_answer_ts;
  std::optional<Timestamp> last_tested_ts;
  AnswerStatsAccounting answer_stats_accounting;
  // Destinations (node id or private route key) of questions whose answer
  // never came, since the last answer or passed test.
  std::unordered_map<PublicKey, uint64_t> lost_answer_targets;
  // Failed sends since the last successful send or passed test.
  uint64_t failed_to_send = 0;
  // Failed tests since the last passed one. A later send does not clear
  // them: handing a message to the first hop says nothing of the hops
  // beyond it, and a route whose every test fails must come to be dead
  // however often it is used or tested again meanwhile.
  uint64_t failed_tests = 0;
  AnswerStats answer_stats;

  // Neither failing to send or its tests nor losing answers to 5
  // destinations.
  bool is_open() const {
    return failed_to_send == 0 && failed_tests == 0 && lost_answer_targets.size() < kRouteDeadLostTargets;
  }
  // Clean and seen within the last 30 s at `now`.
  bool is_healthy(Timestamp now) const;
};

using RouteOrderingStatsMap = std::map<SequenceOrdering, RouteOrderingStats>;

// The largest last_seen_ts over the orderings, or none.
std::optional<Timestamp> latest_timestamp_in_map(const RouteOrderingStatsMap& map);

// The persisted part of an allocated route set's statistics.
struct RouteSetSpecDetailStats {
  Timestamp created_ts = 0;
  TransferStatsDownUp transfer;
  LatencyStats latency;
  // In ordering order; a later pair of an ordering wins when loaded.
  std::vector<std::pair<SequenceOrdering, AnswerStats>> answer_by_ordering;

  friend bool operator==(const RouteSetSpecDetailStats&, const RouteSetSpecDetailStats&) = default;
};

// Why a remote route is dead.
enum class RouteDeadReason : uint8_t { NotDead = 0, FailedToSend = 1, LostAnswers = 2 };

// What classify_for_testing needs of the allocated route set.
struct RouteTestFacts {
  bool published = false;
  bool automatic = false;
  std::size_t hop_count = 0;
};

// The caller's lists that classify_for_testing fills.
struct RouteTestLists {
  std::vector<RouteId> must_test;
  // Automatic routes of the two wanted hop counts, with their latency.
  std::size_t first_hop_count = 0;
  std::vector<std::pair<RouteId, TimestampDuration>> first_hop_count_routes;
  std::size_t second_hop_count = 0;
  std::vector<std::pair<RouteId, TimestampDuration>> second_hop_count_routes;
  std::vector<RouteId> expired;
};

class RouteStats {
 public:
  RouteStats() = default;
  explicit RouteStats(Timestamp created_ts) : created_ts_(created_ts) {}
  // An allocated route set's statistics as it enters the cache: created_ts,
  // transfer, latency and each ordering's answer stats are taken over;
  // windows, timestamps, counters and paired-route figures start empty.
  static RouteStats from_snapshot(const RouteSetSpecDetailStats& saved);

  // A deep copy (windows and maps included).
  RouteStats clone() const;
  RouteStats stats_snapshot() const { return clone(); }
  RouteStats(RouteStats&&) noexcept = default;
  RouteStats& operator=(RouteStats&&) noexcept = default;

  // --- updates (each creates the ordering's record when missing) ---
  void record_question_sent(SequenceOrdering o, Timestamp ts, ByteCount bytes);
  void record_send_failed(SequenceOrdering o);
  // `own_route_key`: for a remote route, our route the question came in
  // together with; its paired figures count the bytes down.
  void record_question_received(SequenceOrdering o, Timestamp ts, ByteCount bytes,
                                const std::optional<PublicKey>& own_route_key = std::nullopt);
  // An answer over an allocated route set: with an ordering its record is
  // updated (seen, answered, lost targets cleared) and the bytes counted;
  // with or without one, the route's average latency is added to
  // `own_latency_sum` (saturating).
  void record_answer_received_allocated(std::optional<SequenceOrdering> o, Timestamp recv_ts, ByteCount bytes,
                                        TimestampDuration& own_latency_sum);
  // The same over a remote route; its latency sample is `round_trip` less
  // `own_latency_sum` (0 when negative).
  void record_answer_received_remote(std::optional<SequenceOrdering> o, Timestamp recv_ts, ByteCount bytes,
                                     TimestampDuration round_trip, TimestampDuration own_latency_sum);
  // Remote routes: the round trip and bytes down on our route's pair.
  void record_round_trip(const PublicKey& own_route_key, TimestampDuration round_trip, ByteCount bytes);
  // Remote routes: bytes up on our safety route's pair.
  void record_transfer_sent(const PublicKey& own_route_key, ByteCount bytes);
  // A plain latency sample.
  void record_latency(TimestampDuration latency);
  void record_lost_answer(SequenceOrdering o, const PublicKey& target, Timestamp now = raw_timestamp());
  void record_tested(SequenceOrderingSet orderings, Timestamp ts);
  void record_test_passed(SequenceOrdering o, Timestamp ts);
  void record_test_failed(SequenceOrdering o);
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts);
  void update_answer_stats(Timestamp cur_ts);
  // Forgets the ordering records and the paired figures; accountings,
  // transfer, latency and created_ts stay.
  void reset_answer_stats();

  // --- verdicts (no query creates a record) ---
  // Allocated route set: its orderings are not empty and every one of them
  // has a record that is not open.
  bool is_dead(SequenceOrderingSet orderings) const;
  // Remote route: the failure of the last record visited when every record
  // fails, else NotDead.
  RouteDeadReason dead_reason() const;
  // The ordering's record exists, is clean and was seen at most 30 s
  // before `now`.
  bool is_reliable(SequenceOrdering o, Timestamp now) const;
  // Remote route: `key` when Unordered or Ordered is not reliable at `now`.
  std::optional<PublicKey> needs_testing(Timestamp now, const PublicKey& key) const;
  // The orderings of `orderings` without a record, never tested, or tested
  // 10 s or more before `now`.
  SequenceOrderingSet orderings_needing_test(SequenceOrderingSet orderings, Timestamp now) const;
  bool ever_known_valid() const { return latest_timestamp_in_map().has_value(); }
  std::optional<Timestamp> latest_timestamp_in_map() const { return lumerk::latest_timestamp_in_map(by_ordering_); }
  // Puts `id` in at most one of the lists when some ordering of
  // `orderings` is not reliable: published or never valid routes must be
  // tested; automatic ones go to the list of their hop count, or expire.
  void classify_for_testing(SequenceOrderingSet orderings, Timestamp now, const RouteTestFacts& route,
                            const RouteId& id, RouteTestLists& lists) const;
  // Whether an allocated route set (dead or not, with its orderings) can
  // carry a sequencing: EnsureOrdered needs Ordered open; the others one
  // open ordering of the set, Unordered first. An ordering without a
  // record is open.
  bool usable_for_sequencing(bool dead, SequenceOrderingSet orderings, Sequencing sequencing) const;

  // --- the persisted side ---
  void copy_latency(RouteSetSpecDetailStats& saved) const { saved.latency = latency_; }
  void copy_transfer(RouteSetSpecDetailStats& saved) const { saved.transfer = transfer_; }
  // Replaces `saved.answer_by_ordering` by each record's answer stats.
  void save_answer_by_ordering(RouteSetSpecDetailStats& saved) const;
  // Sets each listed ordering's answer stats (its window emptied).
  void load_answer_by_ordering(const std::vector<std::pair<SequenceOrdering, AnswerStats>>& pairs);

  // --- reads ---
  Timestamp created_ts() const { return created_ts_; }
  const LatencyStats& latency() const { return latency_; }
  const TransferStatsDownUp& transfer() const { return transfer_; }
  const TransferStatsAccounting& transfer_stats_accounting() const { return transfer_stats_accounting_; }
  const RouteOrderingStatsMap& answer_by_ordering() const { return by_ordering_; }
  const RouteOrderingStats* ordering_stats(SequenceOrdering o) const;
  const LruMap<PublicKey, PerRouteStats>& per_route_stats() const { return per_route_stats_; }

 private:
  RouteOrderingStats& entry(SequenceOrdering o) { return by_ordering_[o]; }
  PerRouteStats& paired(const PublicKey& key);

  Timestamp created_ts_ = 0;
  LatencyStatsAccounting latency_stats_accounting_;
  TransferStatsAccounting transfer_stats_accounting_;
  LruMap<PublicKey, PerRouteStats> per_route_stats_;
  RouteOrderingStatsMap by_ordering_;
  TransferStatsDownUp transfer_;
  LatencyStats latency_;
};

// A route's statistics behind their own lock.
class GuardedRouteStats {
 public:
  GuardedRouteStats() = default;
  explicit GuardedRouteStats(RouteStats stats) : stats_(std::move(stats)) {}

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(stats_);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const RouteStats&>(stats_));
  }
  RouteStats snapshot() const {
    return read([](const RouteStats& s) { return s.clone(); });
  }

 private:
  mutable std::shared_mutex mutex_;
  RouteStats stats_;
};

// The order of routes by their average latency wherever the fastest is
// wanted (safety route selection, the stale routes route management keeps):
// faster first, and a route with no latency measured yet (0) after every
// measured one, since nothing has shown that it carries anything.
bool latency_ranks_before(TimestampDuration a, TimestampDuration b);

// The routes one answered question went over. A route absent is null.
struct AnsweredRoutes {
  // Our safety route that carried the question.
  GuardedRouteStats* safety_route = nullptr;
  std::optional<PublicKey> safety_route_key;
  // Our private route that carried the reply.
  GuardedRouteStats* reply_route = nullptr;
  std::optional<PublicKey> reply_route_key;
  // The destination's remote private route.
  GuardedRouteStats* remote_route = nullptr;
};

// Records one answer on every route of its question and splits the round
// trip between them: with a remote route, its sample is the round trip less
// the average latencies of our routes; without one, each of our routes
// takes half the round trip. A reply route that is the safety route itself
// is counted once. Each route's lock is taken alone, one after another.
void record_routed_answer(const AnsweredRoutes& routes, std::optional<SequenceOrdering> ordering, Timestamp send_ts,
                          Timestamp recv_ts, ByteCount bytes);

}  // namespace lumerk
