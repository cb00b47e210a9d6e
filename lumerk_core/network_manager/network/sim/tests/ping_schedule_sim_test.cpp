// The routing table's liveness pings between whole cores on the simulated
// network: ten public cores that know each other and ask nothing but the
// status questions of their own ping passes (the peer discovery of their
// tick is kept off, and with no bootstrap names nothing else runs). The
// questions a core sends a peer are followed per flow ordering (UDP, TCP)
// on the peer's entry, whose question time every question sent stamps:
// a new peer is asked at the next tick, an Unreliable one every 5 s, and a
// Reliable one first 65 s after its steady answers began, then whenever
// the last question is no further from that point than half of now, never
// more than 120 s apart. One core is then silenced on the router: every
// other core's entry of it goes from Reliable to Dead, and from then on
// nothing more is sent to it.
//
// Six simulated minutes (one capped interval included) run under the soak
// label; the default suite runs the first two.
//
// Beside them, a core behind a NAT held over the TCP stream it opened
// itself: a public core's Unordered pings of it go by UDP, once an
// interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/routing_table/routing_domains/readiness.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::sim::ping_schedule_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

constexpr std::size_t kCores = 10;
constexpr Timestamp kSecondUs = 1'000'000;
constexpr Timestamp kTickUs = kSecondUs;
// The tolerance: one tick late, plus 200 ms. A ping pass runs on the
// core's tick, once a second, so a question goes out on the first tick at
// or after the moment the rule lets it, up to a tick after that moment.
// Its time is stamped when its send returns, which may lag the tick (a TCP
// connect over the simulated link when the idle stream was closed takes a
// few milliseconds), and the rule measures from the previous question's
// stamp, which may lag its own tick the same way: a threshold can
// therefore fall on either side of a tick. A question is on schedule when
// it lies within kSendLagUs after the first tick the rule allows, for
// some lag of the previous question of at most kSendLagUs.
constexpr Timestamp kSendLagUs = 200'000;
constexpr uint32_t kPollMs = 100;

constexpr Timestamp kUnreliableIntervalUs = 5 * kSecondUs;
constexpr Timestamp kReliableAfterUs = 60 * kSecondUs;
constexpr Timestamp kQuietSpanUs = 55 * kSecondUs;
constexpr Timestamp kFirstReliablePingUs = 10 * kSecondUs;
constexpr Timestamp kReliableCapUs = 120 * kSecondUs;
// A status question unanswered for this long is lost.
constexpr Timestamp kQuestionTimeoutUs = 5 * kSecondUs;
// An unbroken run of lost questions that makes an entry Dead.
constexpr Timestamp kSteadyLossUs = 60 * kSecondUs;

std::size_t index_of(SequenceOrdering o) { return static_cast<std::size_t>(o); }
std::string_view name_of(std::size_t ordering) { return ordering == 0 ? "UDP" : "TCP"; }
Timestamp since(Timestamp now, Timestamp from) { return now > from ? now - from : 0; }

// What the test saw of one core's entry of one peer.
struct Seen {
  // Per ordering: the question times (stamped when each send returned,
  // failed sends too), in order.
  std::array<std::vector<Timestamp>, 2> questions;
  // Per ordering: the starts of the runs of steady answers.
  std::array<std::vector<Timestamp>, 2> steady_from;
  // The entry's state reason at each change, with the poll that saw it.
  std::vector<std::pair<Timestamp, BucketEntryStateReason>> states;
  bool entry_gone = false;
  Timestamp entry_gone_at = 0;

  std::optional<Timestamp> first_in(BucketEntryState state) const {
    for (const auto& [at, reason] : states)
      if (reason.state() == state) return at;
    return std::nullopt;
  }
  std::string states_text(Timestamp origin) const {
    std::string text;
    for (const auto& [at, reason] : states)
      text += " " + reason.to_string() + "@" + std::to_string(static_cast<double>(since(at, origin)) / 1e6);
    return text;
  }
};

// The schedule of one ordering of one entry: when the entry had its first
// answer (on any ordering: Initial before), when this ordering's steady
// answers began, and when the entry became Reliable (every ordering
// answering for 60 s).
struct Rule {
  Timestamp answered_from = 0;
  Timestamp steady_from = 0;
  Timestamp reliable_from = 0;

  // Whether a pass at `now` asks again, the last question at `last`.
  bool asks(Timestamp last, Timestamp now) const {
    if (now < answered_from) return true;
    if (now < reliable_from) return since(now, last) >= kUnreliableIntervalUs;
    const Timestamp base = steady_from + kQuietSpanUs;
    const Timestamp span = since(now, base);
    const Timestamp last_span = since(last, base);
    if (span < kFirstReliablePingUs) return false;
    if (span >= last_span + kReliableCapUs) return true;
    return last_span <= span / 2;
  }
  // The first tick after the question at `last` at which a pass asks, the
  // ticks lying `lag` before the question times.
  Timestamp next_tick(Timestamp last, Timestamp lag) const {
    for (Timestamp k = 1; k <= 400; ++k) {
      const Timestamp tick = last - lag + k * kTickUs;
      if (asks(last, tick)) return tick;
    }
    return UINT64_MAX;
  }
  // The allowed ticks for the question after `last`, over the lags.
  std::vector<Timestamp> next_ticks(Timestamp last) const {
    std::vector<Timestamp> ticks;
    for (Timestamp lag = 0; lag <= kSendLagUs; lag += 10'000) ticks.push_back(next_tick(last, lag));
    return ticks;
  }
};

bool on_schedule(const std::vector<Timestamp>& ticks, Timestamp question) {
  return std::any_of(ticks.begin(), ticks.end(),
                     [&](Timestamp tick) { return question >= tick && question <= tick + kSendLagUs; });
}

struct PingRun {
  uint64_t seed;
  // From the introductions on.
  uint32_t silence_after_s;
  uint32_t end_after_s;
  // The run lasts long enough for a 120 s interval.
  bool capped_interval_seen;
};

class PingWorld {
 public:
  explicit PingWorld(const PingRun& run) : run_(run), cores_(run.seed) {}

  void run() {
    ASSERT_NO_FATAL_FAILURE(start());
    silenced_ = &cores_.core(kCores - 1);
    const Timestamp silence_at = origin_ + run_.silence_after_s * kSecondUs;
    poll_until(silence_at);
    for (std::size_t i = 0; i + 1 < kCores; ++i) {
      cores_.net().cut(silenced_->host(), cores_.core(i).host());
      cores_.net().cut(cores_.core(i).host(), silenced_->host());
    }
    silenced_at_ = raw_timestamp();
    poll_until(origin_ + run_.end_after_s * kSecondUs);
    end_ = raw_timestamp();
    trace_ = cores_.net().trace();

    for (std::size_t i = 0; i < kCores; ++i)
      for (std::size_t j = 0; j < kCores; ++j)
        if (i != j) check_pair(i, j);
    EXPECT_TRUE(!run_.capped_interval_seen || capped_seen_) << "no interval of 120 s was seen";
  }

 private:
  void start() {
    for (std::size_t i = 0; i < kCores; ++i) {
      testing::SimCoreOptions options;
      // Route management stays off too: its route tests go over hops, and a
      // route through the silenced core would add sends to it beside the
      // pings whose schedule is checked here.
      options.adjust_routing_domain_hooks = [](RoutingDomainControllerHooks& hooks) {
        testing::keep_tick_off_peer_discovery(hooks);
        hooks.private_route_management = testing::idle_tick_routine();
      };
      options.adjust_config = [i](LumerkConfig& c) { testing::use_fixed_keys(c, i); };
      ASSERT_NE(cores_.add_core(options), nullptr);
    }
    // All at once: a core that knows no responsive peer for 10 s needs a
    // bootstrap, and without bootstrap names it would ping nobody.
    for (std::size_t i = 0; i < kCores; ++i) {
      const APIResult<void> wished = cores_.run(cores_.core(i).api().attach());
      ASSERT_TRUE(wished) << wished.error().to_string();
    }
    ASSERT_TRUE(cores_.run_until([&] {
      for (std::size_t i = 0; i < kCores; ++i)
        if (cores_.core(i).attachment_manager()->attachment_state() == AttachmentState::Detached) return false;
      return true;
    }));
    // Published before they meet: what each learns of the others is then
    // what they publish, and no changed peer info asks for pings of its own.
    for (std::size_t i = 0; i < kCores; ++i) ASSERT_TRUE(testing::publish(cores_.core(i), cores_.core(i)));
    cores_.introduce_all();
    origin_ = raw_timestamp();
    origin_steady_us_ = TimerClock::now().time_since_epoch().count() / 1000;
    ids_.clear();
    for (std::size_t i = 0; i < kCores; ++i) ids_.push_back(cores_.core(i).node_id());
  }

  void poll_until(Timestamp until) {
    cores_.run_until(
        [&] {
          poll();
          return raw_timestamp() >= until;
        },
        static_cast<uint32_t>(since(until, raw_timestamp()) / 1000 + kPollMs), kPollMs);
  }

  void poll() {
    const Timestamp now = raw_timestamp();
    for (std::size_t i = 0; i < kCores; ++i)
      for (std::size_t j = 0; j < kCores; ++j) {
        if (i == j) continue;
        Seen& seen = seen_[{i, j}];
        if (seen.entry_gone) continue;
        auto found = cores_.core(i).routing_table()->lookup_node_ref(ids_[j]);
        if (!found || !*found) {
          seen.entry_gone = true;
          seen.entry_gone_at = now;
          continue;
        }
        const NodeRef& ref = **found;
        ref.operate([&](const BucketEntryInner& e) {
          for (const auto& [ordering, stats] : e.per_sequence_ordering_stats()) {
            std::vector<Timestamp>& questions = seen.questions[index_of(ordering)];
            if (stats.last_question_ts && (questions.empty() || questions.back() != *stats.last_question_ts))
              questions.push_back(*stats.last_question_ts);
            std::vector<Timestamp>& steady = seen.steady_from[index_of(ordering)];
            if (stats.first_steady_answer_ts && (steady.empty() || steady.back() != *stats.first_steady_answer_ts))
              steady.push_back(*stats.first_steady_answer_ts);
          }
        });
        const BucketEntryStateReason state = ref.state_reason(now);
        if (seen.states.empty() || seen.states.back().second != state) seen.states.emplace_back(now, state);
      }
  }

  double seconds(Timestamp t) const { return static_cast<double>(since(t, origin_)) / 1e6; }

  std::string questions_text(const std::vector<Timestamp>& questions) const {
    std::string text;
    for (Timestamp q : questions) text += " " + std::to_string(seconds(q));
    return text;
  }

  // The questions of one ordering up to `until` follow the rule; returns
  // the allowed ticks of the question after the last one.
  std::vector<Timestamp> check_schedule(const std::string& what, const std::vector<Timestamp>& questions,
                                        const Rule& rule, Timestamp until) {
    const std::string trail = what + ":" + questions_text(questions);
    // Asked at the first pass after the introductions. The steady answers
    // begin with the answer to one of the questions (the first may fail:
    // two cores that dial each other at the same moment from their
    // listening ports meet on one address pair, and one dial is refused).
    EXPECT_GE(questions.front(), origin_) << trail;
    EXPECT_LE(questions.front(), origin_ + kTickUs + kSendLagUs) << trail;
    EXPECT_TRUE(std::any_of(questions.begin(), questions.end(),
                            [&](Timestamp q) { return q <= rule.steady_from && rule.steady_from - q < kSendLagUs; }))
        << trail << "\n  steady answers from " << seconds(rule.steady_from) << " s answer no question";
    std::vector<Timestamp> next = rule.next_ticks(questions.front());
    for (std::size_t n = 1; n < questions.size() && questions[n] <= until; ++n) {
      if (!on_schedule(next, questions[n])) {
        ADD_FAILURE() << trail << "\n  question " << n << " at " << seconds(questions[n]) << " s; allowed from "
                      << seconds(*std::min_element(next.begin(), next.end())) << " s";
        return {};
      }
      if (since(questions[n], questions[n - 1]) + kSendLagUs >= kReliableCapUs) capped_seen_ = true;
      next = rule.next_ticks(questions[n]);
    }
    // None due before `until` is missing.
    const Timestamp due = *std::min_element(next.begin(), next.end());
    const std::size_t asked = static_cast<std::size_t>(
        std::count_if(questions.begin(), questions.end(), [&](Timestamp q) { return q <= until; }));
    EXPECT_FALSE(asked == questions.size() && due + 2 * kSendLagUs < until)
        << trail << "\n  nothing asked since " << seconds(questions.back()) << " s though due at " << seconds(due)
        << " s";
    return next;
  }

  void check_pair(std::size_t i, std::size_t j) {
    const Seen& seen = seen_[{i, j}];
    const bool with_silenced = &cores_.core(i) == silenced_ || &cores_.core(j) == silenced_;
    const Timestamp until = with_silenced ? silenced_at_ : end_;
    const std::string pair = "core" + std::to_string(i) + " asking core" + std::to_string(j);
    SCOPED_TRACE(pair + ", states:" + seen.states_text(origin_));
    ASSERT_FALSE(seen.entry_gone && seen.entry_gone_at < until) << "entry gone at " << seconds(seen.entry_gone_at);

    std::array<Rule, 2> rules;
    Timestamp first_steady = UINT64_MAX, last_steady = 0;
    for (std::size_t o = 0; o < 2; ++o) {
      ASSERT_FALSE(seen.questions[o].empty()) << name_of(o) << " never asked";
      ASSERT_FALSE(seen.steady_from[o].empty()) << name_of(o) << " never answered";
      // No loss before the silence: one run of steady answers.
      ASSERT_TRUE(seen.steady_from[o].size() == 1 || (with_silenced && seen.steady_from[o][1] >= until))
          << name_of(o) << " answers broke off";
      rules[o].steady_from = seen.steady_from[o].front();
      first_steady = std::min(first_steady, rules[o].steady_from);
      last_steady = std::max(last_steady, rules[o].steady_from);
    }
    for (Rule& rule : rules) {
      rule.answered_from = first_steady;
      rule.reliable_from = last_steady + kReliableAfterUs;
    }

    // Unreliable from the first answer, Reliable once every ordering has
    // answered for 60 s.
    const std::optional<Timestamp> reliable = seen.first_in(BucketEntryState::Reliable);
    ASSERT_TRUE(reliable) << "never Reliable";
    EXPECT_GE(*reliable, rules[0].reliable_from);
    EXPECT_LE(*reliable, rules[0].reliable_from + kPollMs * 1000);
    for (const auto& [at, state] : seen.states) {
      if (at >= until) break;
      const BucketEntryState expected = at < first_steady             ? BucketEntryState::Initial
                                        : at < rules[0].reliable_from ? BucketEntryState::Unreliable
                                                                      : BucketEntryState::Reliable;
      // Until each ordering has answered, a refused dial may have left a
      // failed send that the next answer on that ordering clears.
      const bool refused_dial = at < last_steady &&
                                state == BucketEntryStateReason::missing(BucketEntryMissingReason::FailedToSend);
      EXPECT_TRUE(state.state() == expected || refused_dial) << state.to_string() << " at " << seconds(at) << " s";
    }

    std::array<std::vector<Timestamp>, 2> next;
    for (std::size_t o = 0; o < 2; ++o)
      next[o] = check_schedule(pair + " " + std::string(name_of(o)), seen.questions[o], rules[o], until);

    if (&cores_.core(j) == silenced_) check_silenced_peer(cores_.core(i), seen, next);
  }

  // The entry of the silenced core: Reliable at the silence, Dead once its
  // questions fail by the entry's rules, asked nothing from then on, and
  // nothing at all reaches it.
  void check_silenced_peer(const SimCore& asker, const Seen& seen, const std::array<std::vector<Timestamp>, 2>& next) {
    std::optional<BucketEntryStateReason> at_silence;
    for (const auto& [at, state] : seen.states)
      if (at < silenced_at_) at_silence = state;
    ASSERT_TRUE(at_silence);
    EXPECT_EQ(at_silence->state(), BucketEntryState::Reliable);

    // The first question after the silence is the next one of the schedule.
    Timestamp first_after = UINT64_MAX;
    for (const std::vector<Timestamp>& ticks : next)
      if (!ticks.empty()) first_after = std::min(first_after, *std::min_element(ticks.begin(), ticks.end()));
    ASSERT_NE(first_after, UINT64_MAX);

    const std::optional<Timestamp> dead = seen.first_in(BucketEntryState::Dead);
    ASSERT_TRUE(dead) << "never Dead";
    // Three failed TCP sends, or UDP questions lost for 60 s on end.
    EXPECT_LE(*dead, first_after + kTickUs + kQuestionTimeoutUs + kSteadyLossUs + 5 * kSecondUs);
    const BucketEntryStateReason dead_state = seen.states.back().second;
    EXPECT_EQ(dead_state.state(), BucketEntryState::Dead) << "did not stay Dead";
    const std::optional<BucketEntryDeadReason> reason = dead_state.dead_reason();
    ASSERT_TRUE(reason);
    switch (*reason) {
      case BucketEntryDeadReason::ExcessiveSendFailures: {
        const auto& tcp = seen.questions[index_of(SequenceOrdering::Ordered)];
        EXPECT_GE(std::count_if(tcp.begin(), tcp.end(), [&](Timestamp q) { return q >= silenced_at_; }), 3);
        break;
      }
      case BucketEntryDeadReason::SteadyLostQuestions:
        EXPECT_GE(*dead, first_after + kQuestionTimeoutUs + kSteadyLossUs);
        break;
      default: ADD_FAILURE() << "Dead for " << dead_state.to_string();
    }
    bool dead_throughout = true;
    for (const auto& [at, state] : seen.states)
      if (at >= *dead && state.state() != BucketEntryState::Dead) dead_throughout = false;
    EXPECT_TRUE(dead_throughout);

    // No longer pinged: no question time after it went Dead, and nothing on
    // the router to the silenced host (every send on a cut link is traced).
    for (std::size_t o = 0; o < 2; ++o)
      for (Timestamp q : seen.questions[o])
        EXPECT_LE(q, *dead) << name_of(o) << " question at " << seconds(q) << " s, Dead at " << seconds(*dead);
    EXPECT_LT(*dead + 10 * kSecondUs, end_) << "too little of the run left Dead";
    const Address from = cores_.net().address_of(asker.host());
    const Address to = cores_.net().address_of(silenced_->host());
    for (const TraceEntry& e : trace_)
      if (e.from.address == from && e.to.address == to && raw_of(e) > *dead)
        ADD_FAILURE() << "sent to the silenced core at " << seconds(raw_of(e)) << " s, Dead at " << seconds(*dead)
                      << " s: " << e.to_string();
  }

  // The wall-clock time of a trace entry (the router stamps its own clock).
  Timestamp raw_of(const TraceEntry& e) const { return origin_ + static_cast<Timestamp>(e.at_us - origin_steady_us_); }

  PingRun run_;
  SimCores cores_;
  std::vector<NodeId> ids_;
  std::map<std::pair<std::size_t, std::size_t>, Seen> seen_;
  SimCore* silenced_ = nullptr;
  Timestamp origin_ = 0;
  Timestamp silenced_at_ = 0;
  Timestamp end_ = 0;
  int64_t origin_steady_us_ = 0;
  std::vector<TraceEntry> trace_;
  bool capped_seen_ = false;
};

TEST(PingScheduleOnSim, TenCoresPingOnScheduleAndASilencedPeerGoesDeadInTwoMinutes) {
  PingWorld world(PingRun{68, 70, 125, false});
  world.run();
}

TEST(PingScheduleOnSim, DISABLED_TenCoresPingOnScheduleAndASilencedPeerGoesDeadInSixMinutes) {
  PingWorld world(PingRun{69, 100, 360, true});
  world.run();
}

// What a core saw of its entry of a peer, per flow ordering.
struct OrderingSeen {
  // The distinct question times, in order.
  std::vector<Timestamp> questions;
  // The counters at the first and the last poll.
  RPCStats first;
  RPCStats last;
  // The starts of its runs of steady answers.
  std::vector<Timestamp> steady_from;
};

// Asks `answerer` directly over `protocol`; whether it answered.
bool answered_status(SimCores& cores, const SimCore& asker, const SimCore& answerer, ProtocolType protocol) {
  const NodeRef known = asker.routing_table()->lookup_node_ref(answerer.node_id()).value().value();
  const NodeRefFilter filter{RoutingDomainSet::all(), DialInfoFilter{ProtocolTypeSet{protocol}, AddressTypeSet::all()}};
  RPCResult<StatusOutcome> outcome =
      cores.run(asker.rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(known, filter))));
  return outcome && outcome->as_answer();
}

// A core behind a port-restricted NAT, published with a public relay, that
// reaches a public core only over a TCP stream it opened itself: its own
// pings are off, so it never sends that core anything over UDP, and the
// public core's entry of it holds the stream as its one flow. The public
// core's ping passes ask it on both orderings. The Ordered pings ride the
// stream; the Unordered ones go by a UDP path (a reverse connection
// through the relay opens one), are answered there and counted for the
// Unordered ordering: one each 5 s while the entry is Unreliable, not one
// at every pass. One whose reverse connection the NATed core answers on its
// stream rides the stream (the receipt's flow), and is told apart from the
// Ordered questions.
TEST(PingScheduleOnSim, ANatedPeerHeldOverItsOwnStreamIsPingedOnUdpOncePerInterval) {
  SimCores cores(70);
  testing::SimCoreOptions public_options;
  public_options.adjust_routing_domain_hooks = [](RoutingDomainControllerHooks& hooks) {
    testing::keep_tick_off_peer_discovery(hooks);
    hooks.private_route_management = testing::idle_tick_routine();
  };
  testing::SimCoreOptions natted_options;
  natted_options.nat = NatType::PortRestricted;
  natted_options.adjust_routing_domain_hooks = testing::keep_tick_off_own_messages;
  // Public cores enough that none needs a bootstrap (it has no names for
  // one), so their ping passes run, and that the NATed core's discovery of
  // its dial info finds the five it needs without the asker.
  std::vector<SimCore*> publics;
  for (int i = 0; i < 6; ++i) publics.push_back(cores.add_core(public_options));
  SimCore* natted = cores.add_core(natted_options);
  ASSERT_TRUE(std::all_of(publics.begin(), publics.end(), [](const SimCore* c) { return c != nullptr; }) && natted);
  SimCore* relay = publics[0];
  SimCore* asker = publics[1];
  // Its relay record goes before the cores shut down.
  struct DropRelays {
    const SimCore& core;
    ~DropRelays() { testing::drop_relays(core); }
  } drop{*natted};
  // The public cores all at once, as the ten above: a public core that
  // knows no responsive peer for 10 s needs a bootstrap and runs no ping
  // pass from then on, and one after another the first ones attached could
  // wait that long for the last (6 attaches took 7-17 simulated seconds on a
  // busy machine). The NATed core after them, as before.
  for (SimCore* core : publics) {
    const APIResult<void> wished = cores.run(core->api().attach());
    ASSERT_TRUE(wished) << wished.error().to_string();
  }
  ASSERT_TRUE(cores.run_until(
      [&] {
        return std::none_of(publics.begin(), publics.end(), [](const SimCore* c) {
          return c->attachment_manager()->attachment_state() == AttachmentState::Detached;
        });
      },
      10'000));
  ASSERT_TRUE(cores.attach(*natted));
  for (const SimCore* core : publics) ASSERT_TRUE(testing::publish(*core, *core));
  // The NATed core learns every public core but the asker for now. Its
  // discovery of the dial info its NAT gives it asks each public core it
  // knows for its address over UDP, and an asker asked so would hold a UDP
  // flow of it, through its NAT mapping, beside the stream.
  for (const SimCore* learner : publics)
    for (const SimCore* known : publics)
      if (learner != known) ASSERT_TRUE(cores.introduce(*learner, *known));
  for (const SimCore* known : publics)
    if (known != asker) ASSERT_TRUE(cores.introduce(*natted, *known));
  // The relay holds the NATed core's UDP flow to forward on, and the NATed
  // core publishes it as its relay.
  ASSERT_TRUE(answered_status(cores, *natted, *relay, ProtocolType::UDP));
  ASSERT_TRUE(testing::publish(*natted, *relay, true));
  ASSERT_FALSE(natted->published_peer_info()->node_info().relay_info_list().empty());
  ASSERT_TRUE(cores.introduce(*relay, *natted));
  // That discovery done before the asker is known: the NATed core has
  // published the UDP and TCP dial info its NAT gave it beside its relay,
  // so its node info changes no more in the window (a change makes the
  // asker keep only its newest flow of it).
  const auto published_own = [&](ProtocolType protocol) {
    const SharedPeerInfo own = natted->published_peer_info();
    if (!own) return false;
    const std::vector<DialInfoDetail>& list = own->node_info().dial_info_detail_list();
    return std::any_of(list.begin(), list.end(),
                       [&](const DialInfoDetail& d) { return d.dial_info.protocol_type() == protocol; });
  };
  ASSERT_TRUE(
      cores.run_until([&] { return published_own(ProtocolType::UDP) && published_own(ProtocolType::TCP); }, 30'000))
      << "the NATed core published no dial info of its own";
  ASSERT_FALSE(natted->published_peer_info()->node_info().relay_info_list().empty());
  ASSERT_TRUE(cores.introduce(*natted, *asker));
  // The stream: the asker learns the NATed core from its question, with no
  // peer info yet (nothing to ping), then its published peer info.
  ASSERT_TRUE(answered_status(cores, *natted, *asker, ProtocolType::TCP));
  const NodeRef entry = asker->routing_table()->lookup_node_ref(natted->node_id()).value().value();
  const std::vector<LastFlow> flows = entry.last_flows(NodeRefFilter{}, true);
  std::string flows_text;
  for (const LastFlow& f : flows) flows_text += " " + f.flow.to_string();
  ASSERT_EQ(flows.size(), 1u) << "the asker holds the flows" << flows_text;
  ASSERT_EQ(flows[0].flow.protocol_type(), ProtocolType::TCP);
  ASSERT_TRUE(cores.introduce(*asker, *natted));

  std::array<OrderingSeen, 2> seen;
  RPCStats entry_first, entry_last;
  std::vector<std::pair<Timestamp, BucketEntryStateReason>> states;
  bool first_poll = true;
  // When the asker's own published node info changed (a change asks every
  // entry that has not seen it for a ping of its own).
  std::vector<std::pair<Timestamp, Timestamp>> published;
  const auto poll = [&] {
    if (const SharedPeerInfo own = asker->published_peer_info()) {
      const Timestamp ts = own->node_info().timestamp();
      if (published.empty() || published.back().second != ts) published.emplace_back(raw_timestamp(), ts);
    }
    entry.operate([&](const BucketEntryInner& e) {
      if (first_poll) entry_first = e.rpc_stats();
      entry_last = e.rpc_stats();
      for (const auto& [ordering, stats] : e.per_sequence_ordering_stats()) {
        OrderingSeen& o = seen[index_of(ordering)];
        if (first_poll) o.first = stats;
        o.last = stats;
        if (stats.last_question_ts && (o.questions.empty() || o.questions.back() != *stats.last_question_ts))
          o.questions.push_back(*stats.last_question_ts);
        if (stats.first_steady_answer_ts &&
            (o.steady_from.empty() || o.steady_from.back() != *stats.first_steady_answer_ts))
          o.steady_from.push_back(*stats.first_steady_answer_ts);
      }
    });
    first_poll = false;
    const BucketEntryStateReason state = entry.state_reason(raw_timestamp());
    if (states.empty() || states.back().second != state) states.emplace_back(raw_timestamp(), state);
  };
  const Timestamp origin = raw_timestamp();
  // The simulated network's trace counts on the steady clock.
  const auto origin_on_the_network = static_cast<int64_t>(steady_timestamp());
  // Inside the minute the entry stays Unreliable.
  constexpr Timestamp kWindowUs = 55 * kSecondUs;
  constexpr std::size_t kIntervals = kWindowUs / kUnreliableIntervalUs;
  cores.run_until(
      [&] {
        poll();
        return raw_timestamp() >= origin + kWindowUs;
      },
      static_cast<uint32_t>(kWindowUs / 1000 + 1000), kPollMs);

  std::string trail;
  for (const auto& [at, state] : states)
    trail += " " + state.to_string() + "@" + std::to_string(static_cast<double>(since(at, origin)) / 1e6);
  trail += "\n  the asker published at:";
  for (const auto& [at, ts] : published)
    trail += " " + std::to_string(static_cast<double>(since(at, origin)) / 1e6) + " (its node info of " +
             std::to_string((static_cast<double>(ts) - static_cast<double>(origin)) / 1e6) + ")";
  for (std::size_t o = 0; o < 2; ++o) {
    trail += "\n  " + std::string(name_of(o)) + " questions at:";
    // Signed: a question before the window shows as such.
    for (Timestamp q : seen[o].questions)
      trail += " " + std::to_string((static_cast<double>(q) - static_cast<double>(origin)) / 1e6);
  }
  trail += "\n  the NATed core published:";
  for (const DialInfoDetail& d : natted->published_peer_info()->node_info().dial_info_detail_list())
    trail += " " + d.to_string();
  // What the network did not deliver over UDP in the window: the road an
  // unanswered question took ended there.
  std::size_t undelivered = 0;
  std::string dropped;
  for (const TraceEntry& e : cores.net().trace())
    if (e.at_us >= origin_on_the_network && e.protocol == ProtocolType::UDP && e.kind != TraceKind::Delivered &&
        e.kind != TraceKind::Duplicated && ++undelivered <= 12)
      dropped += "\n    " + e.to_string();
  trail += "\n  UDP datagrams not delivered: " + std::to_string(undelivered) + dropped;
  SCOPED_TRACE("states:" + trail);
  // The asker's ping passes ran throughout.
  EXPECT_NE(to_string(asker->public_internet()->compute_readiness().outbound), "NeedsBootstrap")
      << "the asker runs no ping pass";
  for (const auto& [at, state] : states)
    EXPECT_TRUE(state.state() == BucketEntryState::Initial || state.state() == BucketEntryState::Unreliable)
        << state.to_string();
  // Every message the asker sent the NATed core: two pings an interval and
  // a few others (26 in a run), where the pings of one ordering at every
  // pass would add one a second (58).
  EXPECT_LE(entry_last.messages_sent - entry_first.messages_sent, 3 * (kIntervals + 1));
  // An Unordered question may ride the stream all the same: when the asker
  // holds no UDP flow of the NATed core (none yet, or the NATed core's node
  // info changed, which keeps only the newest flow), the ping opens a
  // reverse connection, and the NATed core sends the receipt back on the
  // flow it used last, the stream; the question follows the receipt. The
  // send then stamps the Ordered ordering as well, a send's lag after the
  // Unordered question. Such a stamp, one that would come too early for an
  // Ordered question, is that Unordered question, and so is its answer.
  std::vector<Timestamp> carried;
  {
    const std::vector<Timestamp>& udp = seen[index_of(SequenceOrdering::Unordered)].questions;
    std::vector<Timestamp>& tcp = seen[index_of(SequenceOrdering::Ordered)].questions;
    std::vector<Timestamp> kept;
    for (Timestamp q : tcp) {
      const bool early = !kept.empty() && q - kept.back() + kSendLagUs < kUnreliableIntervalUs;
      const bool after_udp =
          std::any_of(udp.begin(), udp.end(), [&](Timestamp u) { return u <= q && q - u <= kSendLagUs; });
      if (early && after_udp)
        carried.push_back(q);
      else
        kept.push_back(q);
    }
    tcp = std::move(kept);
  }
  std::string carried_text;
  for (Timestamp q : carried) carried_text += " " + std::to_string(static_cast<double>(since(q, origin)) / 1e6);
  SCOPED_TRACE("Unordered questions carried on the stream at:" + carried_text);
  for (std::size_t o = 0; o < 2; ++o) {
    const OrderingSeen& s = seen[o];
    const std::size_t elsewhere = o == index_of(SequenceOrdering::Unordered) ? carried.size() : 0;
    std::string times;
    for (Timestamp q : s.questions) times += " " + std::to_string(static_cast<double>(since(q, origin)) / 1e6);
    SCOPED_TRACE(std::string(name_of(o)) + " questions at:" + times);
    // One question an interval: never two within 5 s (but for a send's
    // lag), and none missed.
    for (std::size_t n = 1; n < s.questions.size(); ++n)
      EXPECT_GE(s.questions[n] - s.questions[n - 1] + kSendLagUs, kUnreliableIntervalUs) << "question " << n;
    EXPECT_GE(s.questions.size(), kIntervals - 1);
    // Each went out on this ordering's own transport and was answered
    // there (but the one in flight at the end): the messages are counted
    // for this ordering, and its answers ran steadily from the first.
    EXPECT_GE(s.last.messages_sent - s.first.messages_sent + 1 + elsewhere, s.questions.size());
    EXPECT_GE(s.last.messages_rcvd - s.first.messages_rcvd + 1 + elsewhere, s.questions.size());
    EXPECT_EQ(s.steady_from.size(), 1u);
    EXPECT_EQ(s.last.recent_lost_questions, 0u);
  }
  // The asker now holds a UDP flow of the NATed core beside the stream.
  NodeRefFilter udp;
  udp.dial_info_filter.protocol_type_set = ProtocolTypeSet{ProtocolType::UDP};
  EXPECT_FALSE(entry.last_flows(udp, true).empty());
}

}  // namespace
}  // namespace lumerk::sim::ping_schedule_sim_test
