// The ping validation processor: its bookkeeping on its own, and the
// processor over a real table's queue with a status double whose answers
// the test releases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/pings/ping_validator.h"
#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::ping_validator_test {
namespace {

using testing::id_near_own;

// The i-th of up to 248 distinct peers.
NodeId peer_id(std::size_t i) { return id_near_own(1 + i / 8, static_cast<uint8_t>(1u << (i % 8))); }

class RecordingPingLogSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<std::string> messages(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const log::Record& r : records_)
      if (r.target == target) out.push_back(r.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

// Records every status question and holds it until the test releases it.
class ReleasedPingStatusDouble final : public PingStatusCaller {
 public:
  Awaitable<PingStatusResult> call_status(Destination destination) override {
    auto [release, answer] = unbounded_queue<int>();
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{std::move(destination), std::move(release)});
    }
    changed_.notify_all();
    auto waiting = answer.recv();
    std::optional<int> released = co_await std::move(waiting);
    co_return PingStatusResult{released.value_or(-1)};
  }

  // Waits until `count` questions were asked; false after 10 s.
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  Destination destination(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return calls_.at(i).destination;
  }
  void release(std::size_t i, int answer = 1) {
    std::lock_guard lock(mutex_);
    (void)calls_.at(i).release.send(answer);
  }

 private:
  struct Call {
    Destination destination;
    UnboundedSender<int> release;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call> calls_;
};

PingValidation validation_of(Destination destination, PingValidationKind kind, uint64_t priority,
                             PingValidationCompletion completion = {}) {
  PingValidationKey key{destination};
  return PingValidation{std::move(destination), std::move(key), priority, std::move(completion), kind};
}

class PingValidatorFixture : public ::testing::Test {
 protected:
  PingValidatorFixture() { previous_sink_ = log::set_sink(sink); }
  ~PingValidatorFixture() override {
    stop();
    log::set_sink(previous_sink_);
  }

  Destination dest(std::size_t i) {
    while (entries_.size() <= i) entries_.push_back(table.add(peer_id(entries_.size())));
    return Destination::direct(FilteredNodeRef(NodeRef(table.rt->weak(), entries_[i])));
  }
  std::vector<Destination> dests(std::size_t from, std::size_t to) {
    std::vector<Destination> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(dest(i));
    return out;
  }

  void start() {
    table.rt->set_ping_status_caller(status);
    std::optional<UnboundedReceiver<PingValidationBatch>> receiver = table.rt->take_ping_validation_receiver();
    ASSERT_TRUE(receiver);
    processor_.emplace(spawn_on(runtime.executor(), "ping validation processor",
                                table.rt->ping_validation_processor(stop_source_->token(), std::move(*receiver))));
  }
  void stop() {
    if (!processor_) return;
    stop_source_.reset();
    runtime.block_on(processor_->join());
    processor_.reset();
  }
  void enqueue(const std::string& label, PingValidationKind kind, uint64_t priority,
               std::vector<Destination> destinations) {
    table.rt->enqueue_destination_pings(label, kind, priority, std::move(destinations));
  }

  testing::TableFixture table;
  std::shared_ptr<RecordingPingLogSink> sink = std::make_shared<RecordingPingLogSink>();
  std::shared_ptr<ReleasedPingStatusDouble> status = std::make_shared<ReleasedPingStatusDouble>();
  Runtime runtime{1, 1};

 private:
  std::shared_ptr<log::Sink> previous_sink_;
  std::vector<SharedBucketEntry> entries_;
  std::optional<StopSource> stop_source_{std::in_place};
  std::optional<MustJoinHandle<void>> processor_;
};

// --- the bookkeeping alone ---

TEST_F(PingValidatorFixture, TheStateKeepsKeysOnceAndTheLimitsPerKind) {
  PingValidatorState state;
  std::vector<PingValidation> batch;
  for (std::size_t i = 0; i < 6; ++i) batch.push_back(validation_of(dest(i), PingValidationKind::Keepalive, 0));
  batch.push_back(validation_of(dest(0), PingValidationKind::Keepalive, 0));  // a duplicate in the batch
  EXPECT_EQ(state.add_batch(std::move(batch)).size(), 6u);
  EXPECT_EQ(state.start_validations().size(), 4u);
  EXPECT_EQ(state.queued_count(), 2u);
  EXPECT_EQ(state.in_flight_count(PingValidationKind::Keepalive), 4u);
  // A key in flight and a key waiting are both refused.
  EXPECT_FALSE(state.add(validation_of(dest(0), PingValidationKind::Keepalive, 0)));
  EXPECT_FALSE(state.add(validation_of(dest(5), PingValidationKind::Keepalive, 0)));
  EXPECT_TRUE(state.start_validations().empty());

  // 2 in flight and 5 waiting, as the stop reports it.
  PingValidatorState stopping;
  stopping.add(validation_of(dest(0), PingValidationKind::Keepalive, 0));
  stopping.add(validation_of(dest(1), PingValidationKind::Keepalive, 0));
  EXPECT_EQ(stopping.start_validations().size(), 2u);
  for (std::size_t i = 2; i < 7; ++i) stopping.add(validation_of(dest(i), PingValidationKind::RouteTest, 3));
  EXPECT_EQ(stopping.stopped_text(), "Ping validation processor stopped. 5 queued, 2 in-flight remaining.");
}

TEST_F(PingValidatorFixture, ACompletionsFollowUpsAreAddedWithTheSameDeduplication) {
  PingValidatorState state;
  std::vector<int> seen;
  auto completion = [&](PingStatusResult result) {
    seen.push_back(std::any_cast<int>(result.value));
    std::vector<PingValidation> follow_ups;
    follow_ups.push_back(validation_of(dest(1), PingValidationKind::Reliability, 0));  // still in flight
    follow_ups.push_back(validation_of(dest(2), PingValidationKind::Reliability, 0));
    return follow_ups;
  };
  state.add(validation_of(dest(0), PingValidationKind::Reliability, 0, completion));
  state.add(validation_of(dest(1), PingValidationKind::Reliability, 0));
  std::vector<PingValidation> started = state.start_validations();
  ASSERT_EQ(started.size(), 2u);
  state.complete(std::move(started[0]), PingStatusResult{7});
  EXPECT_EQ(seen, std::vector<int>{7});
  EXPECT_EQ(state.in_flight_count(), 1u);
  std::vector<PingValidation> next = state.start_validations();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].destination, dest(2));
  // Completing without a completion only frees the key.
  state.complete(std::move(started[1]), PingStatusResult{});
  EXPECT_TRUE(state.add(validation_of(dest(1), PingValidationKind::Reliability, 0)));
}

// --- the processor ---

TEST_F(PingValidatorFixture, FiftyReliabilityPingsStart32AndThe33rdAfterOneCompletes) {
  start();
  const std::vector<Destination> fifty = dests(0, 50);
  enqueue("Reliability(PUB)", PingValidationKind::Reliability, 100, fifty);
  ASSERT_TRUE(status->wait_for_calls(32));
  // A keepalive passes the processor's loop: every reliability ping it
  // could start has been started by then.
  enqueue("RelayKeepalive(PublicInternet)", PingValidationKind::Keepalive, 0, dests(60, 61));
  ASSERT_TRUE(status->wait_for_calls(33));
  EXPECT_EQ(status->destination(32), dest(60));
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(status->destination(i), fifty[i]);

  status->release(5);
  ASSERT_TRUE(status->wait_for_calls(34));
  EXPECT_EQ(status->destination(33), fifty[32]);
  enqueue("RelayKeepalive(PublicInternet)", PingValidationKind::Keepalive, 0, dests(61, 62));
  ASSERT_TRUE(status->wait_for_calls(35));
  EXPECT_EQ(status->destination(34), dest(61));

  const std::vector<std::string> lines = sink->messages("rtab::state::ping");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Enqueued 50 pings for Reliability(PUB):\n    Direct { node: ")) << lines[0];
}

TEST_F(PingValidatorFixture, AKeyWaitingOrRunningDropsItsCopyAndMayQueueAgainAfterCompletion) {
  start();
  std::promise<int> completed;
  std::future<int> completion_seen = completed.get_future();
  std::vector<PingValidation> first;
  first.push_back(validation_of(dest(0), PingValidationKind::Reliability, 50, [&](PingStatusResult result) {
    completed.set_value(std::any_cast<int>(result.value));
    return std::vector<PingValidation>{};
  }));
  first.push_back(validation_of(dest(1), PingValidationKind::Reliability, 50));
  first.push_back(validation_of(dest(0), PingValidationKind::Reliability, 50));
  table.rt->enqueue_ping_validations("first", std::move(first));
  ASSERT_TRUE(status->wait_for_calls(2));
  enqueue("copy while running", PingValidationKind::Reliability, 50, {dest(0)});
  enqueue("barrier", PingValidationKind::Keepalive, 0, {dest(2)});
  ASSERT_TRUE(status->wait_for_calls(3));
  EXPECT_EQ(status->destination(2), dest(2));

  // The completion runs once the key has left the validations in flight.
  const std::size_t first_call = status->destination(0) == dest(0) ? 0 : 1;
  status->release(first_call, 9);
  ASSERT_EQ(completion_seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(completion_seen.get(), 9);
  enqueue("again", PingValidationKind::Reliability, 50, {dest(0)});
  ASSERT_TRUE(status->wait_for_calls(4));
  EXPECT_EQ(status->destination(3), dest(0));

  std::vector<std::string> enqueued;
  for (const std::string& line : sink->messages("rtab::state::ping"))
    enqueued.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(enqueued, (std::vector<std::string>{"Enqueued 2 pings for first", "Enqueued 1 pings for barrier",
                                                "Enqueued 1 pings for again"}));
}

TEST_F(PingValidatorFixture, LowerPrioritiesStartFirstAndEqualOnesInArrivalOrder) {
  start();
  enqueue("running", PingValidationKind::Keepalive, 5, dests(0, 4));
  ASSERT_TRUE(status->wait_for_calls(4));
  enqueue("ten first", PingValidationKind::Keepalive, 10, {dest(10)});
  enqueue("zero", PingValidationKind::Keepalive, 0, {dest(11)});
  enqueue("ten second", PingValidationKind::Keepalive, 10, {dest(12)});
  // A reliability ping as a barrier: the three keepalives wait.
  enqueue("barrier", PingValidationKind::Reliability, 50, {dest(20)});
  ASSERT_TRUE(status->wait_for_calls(5));
  EXPECT_EQ(status->destination(4), dest(20));
  const Destination expected[] = {dest(11), dest(10), dest(12)};
  for (std::size_t i = 0; i < 3; ++i) {
    status->release(i);
    ASSERT_TRUE(status->wait_for_calls(6 + i));
    EXPECT_EQ(status->destination(5 + i), expected[i]);
  }
}

TEST_F(PingValidatorFixture, FourKeepalivesRunningHoldBackAFifthWhileReliabilityPingsStillStart) {
  start();
  enqueue("keepalives", PingValidationKind::Keepalive, 0, dests(0, 5));
  ASSERT_TRUE(status->wait_for_calls(4));
  enqueue("reliability", PingValidationKind::Reliability, 100, dests(10, 42));
  ASSERT_TRUE(status->wait_for_calls(36));
  for (std::size_t i = 0; i < 36; ++i) EXPECT_FALSE(status->destination(i) == dest(4)) << i;
  status->release(0);
  ASSERT_TRUE(status->wait_for_calls(37));
  EXPECT_EQ(status->destination(36), dest(4));
}

TEST_F(PingValidatorFixture, StoppingReportsWhatWasLeftAndAClosedQueueDropsTheBatch) {
  start();
  enqueue("keepalives", PingValidationKind::Keepalive, 0, dests(0, 7));
  ASSERT_TRUE(status->wait_for_calls(4));
  enqueue("barrier", PingValidationKind::Reliability, 50, {dest(10)});
  ASSERT_TRUE(status->wait_for_calls(5));
  stop();
  const std::vector<std::string> lines = sink->messages("rtab");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Ping validation processor stopped. 3 queued, 5 in-flight remaining."),
      lines.end());

  // The processor's receiving end is gone with it.
  enqueue("late", PingValidationKind::Reliability, 50, dests(20, 23));
  enqueue("empty", PingValidationKind::Reliability, 50, {});
  const std::vector<std::string> after = sink->messages("rtab");
  EXPECT_EQ(
      std::count(after.begin(), after.end(), "Failed to enqueue ping validations: channel closed (3 entries dropped)"),
      1);
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& m) { return m.starts_with("Failed to enqueue"); }),
            1);
}

// --- the schedule over a real table ---

// Answers at once, as the status question records it in the entry: the
// question, and its answer unless the peer is silenced (then it is lost).
// Every question goes out on UDP, as a node reached over its existing UDP
// flow is asked whatever the reference's protocols; `ordered` counts the
// questions whose reference admitted no UDP.
class AnsweringPingStatusDouble final : public PingStatusCaller {
 public:
  Awaitable<PingStatusResult> call_status(Destination destination) override {
    const Destination::Direct* direct = destination.as_direct();
    if (direct && !direct->node.node_ref().same_entry(*barrier)) {
      const Timestamp now = raw_timestamp();
      const TransportKey udp_key{ProtocolType::UDP, AddressType::IPV4};
      direct->node.node_ref().operate_mut([&](BucketEntryInner& in) {
        in.message_sent(now, 10, true, udp_key);
        if (silenced)
          in.question_lost(now, udp_key, now);
        else
          in.answer_received(now, now, 10, udp_key);
      });
      std::lock_guard lock(mutex);
      questions.push_back(now);
      if (!direct->node.filter().dial_info_filter.protocol_type_set.contains(ProtocolType::UDP)) ordered.push_back(now);
      PingStatusResult result;
      result.sent_on = SequenceOrdering::Unordered;
      result.answered = !silenced;
      co_return result;
    }
    co_return PingStatusResult{};
  }

  std::optional<NodeRef> barrier;
  std::atomic<bool> silenced{false};
  std::mutex mutex;
  std::vector<Timestamp> questions;  // under mutex
  std::vector<Timestamp> ordered;    // under mutex
};

constexpr Timestamp kScheduleSecond = 1'000'000;

// A table with one peer that has seen our node info and sends a status
// (only reachability pings are due), published with `dial_infos`, and the
// ping processor over it; one pass a second.
class PingScheduleWorld {
 public:
  explicit PingScheduleWorld(std::vector<DialInfoDetail> dial_infos) {
    clock->advance_us(1000 * kScheduleSecond);
    auto own = std::make_shared<testing::OwnPeerInfoDouble>();
    auto domains = std::make_shared<testing::RoutingTableDomainsDouble>();
    domains->outbound = DialInfoFilter::all();
    RoutingTableParts parts;
    parts.domains = domains;
    rt = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), own, {}, {}, std::move(parts)});
    const auto own_bytes = testing::own_id_bytes();
    rt->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own_bytes))),
                         PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own_bytes))),
                         SecretKeyGroup::typed_group_from_value(
                             SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
    auto peer_info = [&](const NodeId& id) {
      return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(id),
                                              testing::node(dial_infos), std::vector<uint8_t>{1},
                                              std::vector<Signature>{});
    };
    own->public_internet = peer_info(NodeId(kCryptoKindLMK0, BareNodeId(own_bytes)));
    const Timestamp own_ts = own->public_internet->node_info().timestamp();
    peer = testing::TableFixture::add_to(*rt, peer_id(0));
    peer->with_mut([&](BucketEntryInner& in) {
      in.update_signed_node_info(RoutingDomain::PublicInternet, peer_info(peer_id(0)), raw_timestamp());
      in.domain_info(RoutingDomain::PublicInternet).last_seen_our_node_info_ts = own_ts;
      in.domain_info(RoutingDomain::PublicInternet).node_status = NodeStatus{};
    });
    status->barrier.emplace(rt->weak(), testing::TableFixture::add_to(*rt, peer_id(1)));
    rt->set_ping_status_caller(status);
    std::optional<UnboundedReceiver<PingValidationBatch>> receiver = rt->take_ping_validation_receiver();
    if (receiver)
      processor.emplace(spawn_on(runtime.executor(), "ping validation processor",
                                 rt->ping_validation_processor(stop.token(), std::move(*receiver))));
  }
  ~PingScheduleWorld() {
    stop = StopSource();
    if (processor) runtime.block_on(processor->join());
  }

  // One pass; a barrier with a completion after it: its completion comes
  // after those of the pass's pings.
  bool tick() {
    clock->advance_us(kScheduleSecond);
    rt->enqueue_nodes_needing_ping(RoutingDomain::PublicInternet, raw_timestamp());
    std::promise<void> passed;
    std::future<void> passed_seen = passed.get_future();
    std::vector<PingValidation> barrier;
    barrier.push_back(validation_of(Destination::direct(FilteredNodeRef(*status->barrier)),
                                    PingValidationKind::Keepalive, 0, [&](PingStatusResult) {
                                      passed.set_value();
                                      return std::vector<PingValidation>{};
                                    }));
    rt->enqueue_ping_validations("barrier", std::move(barrier));
    return passed_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  // Whole seconds from `start` of each of `times`.
  std::vector<Timestamp> offsets(const std::vector<Timestamp>& times, Timestamp start) {
    std::lock_guard lock(status->mutex);
    std::vector<Timestamp> out;
    for (Timestamp t : times) out.push_back((t - start) / kScheduleSecond);
    return out;
  }

  testing::ScopedManualClock clock;
  std::shared_ptr<RoutingTable> rt;
  SharedBucketEntry peer;
  std::shared_ptr<AnsweringPingStatusDouble> status = std::make_shared<AnsweringPingStatusDouble>();
  Runtime runtime{1, 1};
  StopSource stop;
  std::optional<MustJoinHandle<void>> processor;
};

TEST(PingSchedule, APeerIsAskedEveryFiveSecondsThenAtDoublingIntervalsAndNoLongerOnceDead) {
  PingScheduleWorld w({testing::udp("203.0.113.7:5150")});
  ASSERT_TRUE(w.processor);
  const Timestamp start = raw_timestamp();
  for (int i = 0; i < 360; ++i) ASSERT_TRUE(w.tick());
  // First asked at once; steady answers from then on: Unreliable for a
  // minute (every 5 s), then Reliable: quiet for 65 s from the first
  // answer, then ever longer gaps, never more than 120 s.
  const std::vector<Timestamp> offsets = w.offsets(w.status->questions, start);
  EXPECT_EQ(offsets, (std::vector<Timestamp>{1, 6, 11, 16, 21, 26, 31, 36, 41, 46, 51, 56, 66, 76, 96, 136, 216, 336}));

  // Silenced: asked when its next ping is due (at most 120 s on), then
  // every second while its questions are lost, until a minute of lost
  // questions makes it Dead; then it is asked no more.
  w.status->silenced = true;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.tick());
  const BucketEntryState state = w.peer->with([&](const BucketEntryInner& in) { return in.state(raw_timestamp()); });
  EXPECT_EQ(state, BucketEntryState::Dead);
  std::size_t before = 0;
  {
    std::lock_guard lock(w.status->mutex);
    before = w.status->questions.size();
    EXPECT_GT(before, offsets.size());
    EXPECT_LT(w.status->questions.back(), raw_timestamp() - 30 * kScheduleSecond);
  }
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(w.tick());
  {
    std::lock_guard lock(w.status->mutex);
    EXPECT_EQ(w.status->questions.size(), before);
  }
}

// A peer with UDP and TCP dial infos whose questions all go out, and are
// answered, on UDP: its Ordered ordering never records a question or an
// answer of its own, yet the pings asked for it keep to the schedule of a
// peer that answers steadily, as its Unordered ones do: not one on every
// pass, nor one every 5 s for good.
TEST(PingSchedule, AnOrderingWhosePingsGoOutOnTheOtherKeepsToTheScheduleOfItsAnswers) {
  PingScheduleWorld w({testing::udp("203.0.113.7:5150"), testing::tcp("203.0.113.7:5150")});
  ASSERT_TRUE(w.processor);
  const Timestamp start = raw_timestamp();
  for (int i = 0; i < 360; ++i) ASSERT_TRUE(w.tick());
  const std::vector<Timestamp> steady{1, 6, 11, 16, 21, 26, 31, 36, 41, 46, 51, 56, 66, 76, 96, 136, 216, 336};
  EXPECT_EQ(w.offsets(w.status->ordered, start), steady);
  // Both orderings asked at each of those times, and at no other.
  std::vector<Timestamp> twice;
  for (Timestamp t : steady) twice.insert(twice.end(), {t, t});
  EXPECT_EQ(w.offsets(w.status->questions, start), twice);
}

}  // namespace
}  // namespace lumerk::ping_validator_test
