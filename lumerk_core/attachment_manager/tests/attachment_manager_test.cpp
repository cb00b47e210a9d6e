// The attachment manager over stand-ins of the network layers and of the
// routing table, on a manual clock: the requests, the attach procedure and
// its roll-back, the maintainer's runs (driven one at a time, or by the
// real tick interval), the state updates the application receives and the
// shut-down that waits for the node to detach. The clock moves only by hand:
// an auto-advancing one, jumped by the shut-down's polls, runs the shut-down's
// bound out in a few real milliseconds, before a busy processor has begun the
// detach. Every wait on the program's work is bounded in real time, so a
// fault fails its case with a message instead of hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/attachment_manager/tests/attachment_doubles.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/blocking_queue.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::attachment_manager_test {
namespace {

using S = AttachmentState;
using Calls = std::vector<std::string>;

const Calls kAttachCalls = {"network manager startup", "rpc processor startup", "routing table startup",
                            "network update"};
// The confirmation stops before the routing table withdraws the peer info.
const Calls kDetachCalls = {"dial info confirmation stop", "routing table shutdown", "network manager shutdown",
                            "rpc processor shutdown", "network update"};

Awaitable<void> handled() { co_return; }

// The bus's delivery task starts on the runtime.
Awaitable<bool> start_bus(EventBus bus) { co_return bus.startup().has_value(); }

// The manual clock, counting how often a pending timer asks how long to
// wait: the count grows only while a timer is armed. The tick interval reads
// the clock right after each tick to arm its next wait, so a test that moved
// the clock before that read would push the next tick a whole period away.
class TimerPollCounter final : public ClockSource {
 public:
  explicit TimerPollCounter(testing::ManualClock& clock) : clock_(clock) {}
  int64_t wall_us() override { return clock_.wall_us(); }
  int64_t steady_ns() override { return clock_.steady_ns(); }
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds remaining) override {
    ++polls_;
    return clock_.real_wait(remaining);
  }
  // Returns once a timer has polled twice more (or `done` holds), or fails
  // after ten real seconds.
  void wait_for_armed_timer(const std::function<bool()>& done = {}) const {
    const uint64_t seen = polls_.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (polls_.load() < seen + 2 && !(done && done())) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no timer armed";
      std::this_thread::yield();
    }
  }

 private:
  testing::ManualClock& clock_;
  std::atomic<uint64_t> polls_{0};
};

// Puts a TimerPollCounter over the manual clock for the life of the object.
class ScopedTimerPollCounter {
 public:
  explicit ScopedTimerPollCounter(testing::ManualClock& clock)
      : counter_(std::make_shared<TimerPollCounter>(clock)), previous_(set_clock_source(counter_)) {}
  ~ScopedTimerPollCounter() { set_clock_source(previous_); }
  ScopedTimerPollCounter(const ScopedTimerPollCounter&) = delete;
  ScopedTimerPollCounter& operator=(const ScopedTimerPollCounter&) = delete;
  TimerPollCounter* operator->() const { return counter_.get(); }

 private:
  std::shared_ptr<TimerPollCounter> counter_;
  std::shared_ptr<ClockSource> previous_;
};

struct AttachmentHarness {
  testing::ScopedManualClock clock;
  Runtime rt{2};
  log::ScopedCapture capture;
  std::shared_ptr<testing::FakeAttachmentLayers> layers = std::make_shared<testing::FakeAttachmentLayers>();
  std::shared_ptr<testing::FakeLevelSource> source = std::make_shared<testing::FakeLevelSource>();
  // Taking the next update waits ten real seconds at most.
  std::shared_ptr<testing::BlockingQueue<LumerkStateAttachment>> updates =
      std::make_shared<testing::BlockingQueue<LumerkStateAttachment>>();
  std::shared_ptr<std::mutex> seen_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<S>> seen = std::make_shared<std::vector<S>>();
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(LumerkStartupOptions{
      std::make_shared<const UpdateCallbackFn>([updates = updates, m = seen_mutex, s = seen](LumerkUpdate update) {
        auto* record = std::get_if<LumerkStateAttachment>(&update.payload);
        ASSERT_NE(record, nullptr);
        {
          std::lock_guard lock(*m);
          s->push_back(record->state);
        }
        updates->push(*record);
      }),
      std::make_shared<const LumerkConfig>(test_config())});
  std::shared_ptr<AttachmentManagerStartupContext> context = std::make_shared<AttachmentManagerStartupContext>();
  std::shared_ptr<AttachmentManager> am = register_manager();

  static LumerkConfig test_config() {
    LumerkConfig c;
    c.program_name = "attach_test";
    return c;
  }
  std::shared_ptr<AttachmentManager> register_manager() {
    registry.register_with_context(
        [this](const LumerkComponentRegistry& r, std::shared_ptr<AttachmentManagerStartupContext> c) {
          return std::make_shared<AttachmentManager>(r, std::move(c), AttachmentManagerParts{layers, source});
        },
        context);
    return registry.lookup<AttachmentManager>();
  }

  // The states the application was told of, in order.
  std::vector<S> states() {
    std::lock_guard lock(*seen_mutex);
    return *seen;
  }
  LumerkStateAttachment next_update() {
    std::optional<LumerkStateAttachment> next = updates->pop();
    EXPECT_TRUE(next) << "no attachment update came within 10 real seconds";
    return next.value_or(LumerkStateAttachment{});
  }
  std::size_t lines(std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.message == message;
    return n;
  }
  std::vector<std::string> lines_starting(std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& r : capture->records())
      if (r.message.starts_with(prefix)) found.push_back(r.message);
    return found;
  }
  bool has_line_starting(std::string_view prefix) { return !lines_starting(prefix).empty(); }

  // The shut-down a case runs beside its checks. One that a failed check
  // left running is let end at the case's end: the held stop let go, its
  // waits run out on an auto-advancing clock.
  MustJoinHandle<void> stopping;
  void end_the_shut_down_left() {
    if (!stopping.valid() || stopping.completed()) return;
    layers->release();
    clock->set_auto_advance(true);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopping.is_finished() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (stopping.is_finished())
      rt.block_on(stopping.join());
    else
      ADD_FAILURE() << "the shut-down did not end within 10 real seconds on an auto-advancing clock";
    clock->set_auto_advance(false);
  }
};

// The maintainer's runs called one at a time at the clock's time, with no
// tick interval.
struct AttachmentMaintainer : ::testing::Test, AttachmentHarness {
  void SetUp() override {
    ASSERT_TRUE(rt.block_on(am->init()));
    auto starting = context->attachment_lock->startup();
    ASSERT_TRUE(starting);
    std::move(*starting).success();
    ASSERT_TRUE(rt.block_on(start_bus(registry.event_bus())));
  }
  void TearDown() override {
    end_the_shut_down_left();
    rt.block_on(registry.event_bus().shutdown());
  }

  void run() { rt.block_on(am->maintainer_task(StopToken{}, 0, monotonic_timestamp())); }
  // Attached with a level from the stand-in table: 3 of 10 answer, Good.
  void attach_good() {
    ASSERT_TRUE(am->request_attach());
    run();
    ASSERT_EQ(am->attachment_state(), S::Attaching);
    source->estimate = 10;
    source->set_health({{BucketEntryState::Unreliable, 3}});
    run();
    ASSERT_EQ(am->attachment_state(), S::AttachedGood);
    layers->take_calls();
  }
};

TEST(AttachmentRequests, ARefusalNamesItsRealCause) {
  AttachmentHarness h;
  const LumerkAPIError already_attached = LumerkAPIError::generic("Already attached");
  const LumerkAPIError already_detached = LumerkAPIError::generic("Already detached");
  // Not initialised.
  EXPECT_EQ(h.am->request_attach().error(), LumerkAPIError::not_initialized());
  EXPECT_EQ(h.am->request_detach().error(), LumerkAPIError::not_initialized());
  // Initialised, but no maintainer running yet: the flag stays clear.
  ASSERT_TRUE(h.rt.block_on(h.am->init()));
  EXPECT_EQ(h.am->request_attach().error(), LumerkAPIError::not_initialized());
  EXPECT_FALSE(h.am->maintain_peers());
  EXPECT_EQ(h.am->request_detach().error(), already_detached);
  // Running.
  auto starting = h.context->attachment_lock->startup();
  ASSERT_TRUE(starting);
  std::move(*starting).success();
  EXPECT_TRUE(h.am->request_attach());
  EXPECT_EQ(h.am->request_attach().error(), already_attached);
  EXPECT_TRUE(h.am->maintain_peers());
  EXPECT_TRUE(h.am->request_detach());
  EXPECT_EQ(h.am->request_detach().error(), already_detached);
  EXPECT_FALSE(h.am->maintain_peers());
  // A second init is refused.
  auto again = h.rt.block_on(h.am->init());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Already started");
}

TEST_F(AttachmentMaintainer, AttachStopsTheLayersItStartedWhenALayerFails) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeAttachmentLayers&)> fault;
    Calls calls;
    std::string error;  // empty: BindRetry
  };
  const std::vector<Case> cases = {
      {"network manager fails",
       [](testing::FakeAttachmentLayers& l) { l.queue_network_outcome(err(ErrorReport("Already started"))); },
       {"network manager startup"},
       "Already started"},
      {"bind retry",
       [](testing::FakeAttachmentLayers& l) { l.queue_network_outcome(StartupOutcome::BindRetry); },
       {"network manager startup"},
       ""},
      {"rpc processor fails",
       [](testing::FakeAttachmentLayers& l) { l.fail_rpc("rpc down"); },
       {"network manager startup", "rpc processor startup", "network manager shutdown"},
       "rpc down"},
      {"routing table fails",
       [](testing::FakeAttachmentLayers& l) { l.fail_table("controller down"); },
       {"network manager startup", "rpc processor startup", "routing table startup", "rpc processor shutdown",
        "network manager shutdown"},
       "controller down"},
  };
  for (const Case& c : cases) {
    auto layers = std::make_shared<testing::FakeAttachmentLayers>();
    c.fault(*layers);
    AttachmentManager manager(registry, std::make_shared<AttachmentManagerStartupContext>(),
                              AttachmentManagerParts{layers, source});
    auto outcome = rt.block_on(manager.attach());
    EXPECT_EQ(layers->take_calls(), c.calls) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_EQ(*outcome, StartupOutcome::BindRetry);
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(lines("NetworkManager bind retry"), 1u);
  EXPECT_EQ(lines("Attach successful"), 0u);
  EXPECT_TRUE(states().empty());
}

TEST_F(AttachmentMaintainer, AnAttachErrorKeepsDetachedSendsNothingAndIsRetriedNextRun) {
  layers->queue_network_outcome(err(ErrorReport("no listener")));
  ASSERT_TRUE(am->request_attach());
  run();
  EXPECT_EQ(am->attachment_state(), S::Detached);
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(layers->take_calls(), Calls{"network manager startup"});
  const auto errors = capture->matching(log::Level::Error, "lumerk_core::attachment_manager");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "attachment startup failed: no listener");
  ASSERT_NE(errors[0].field("__LUMERK_LOG_KEY"), nullptr);
  EXPECT_EQ(*errors[0].field("__LUMERK_LOG_KEY"), "attach_test");

  clock->advance_us(1'000'000);
  run();
  EXPECT_EQ(layers->take_calls(), kAttachCalls);
  EXPECT_EQ(am->attachment_state(), S::Attaching);
  EXPECT_EQ(states(), std::vector<S>{S::Attaching});
}

TEST_F(AttachmentMaintainer, ABindRetryHoldsAttachesBackForTenSeconds) {
  layers->queue_network_outcome(StartupOutcome::BindRetry);
  ASSERT_TRUE(am->request_attach());
  run();
  EXPECT_EQ(layers->take_calls(), Calls{"network manager startup"});
  EXPECT_EQ(lines("waiting for network to bind..."), 1u);
  EXPECT_EQ(am->attachment_state(), S::Detached);

  clock->advance_us(9'999'999);
  run();
  EXPECT_TRUE(layers->take_calls().empty());
  // A detach and attach meanwhile do not open the gate either.
  ASSERT_TRUE(am->request_detach());
  run();
  ASSERT_TRUE(am->request_attach());
  run();
  EXPECT_TRUE(layers->take_calls().empty());

  clock->advance_us(1);
  run();
  EXPECT_EQ(layers->take_calls(), kAttachCalls);
  EXPECT_EQ(states(), std::vector<S>{S::Attaching});
}

TEST_F(AttachmentMaintainer, ADetachFromAttachedGoodIsTwoUpdatesInOneRun) {
  attach_good();
  EXPECT_EQ(states(), (std::vector<S>{S::Attaching, S::AttachedGood}));
  clock->advance_us(5'000'000);
  ASSERT_TRUE(am->request_detach());
  run();
  EXPECT_EQ(states(), (std::vector<S>{S::Attaching, S::AttachedGood, S::Detaching, S::Detached}));
  EXPECT_EQ(layers->take_calls(), kDetachCalls);
  EXPECT_EQ(lines("stopped maintaining peers"), 1u);
  EXPECT_EQ(lines("Detaching..."), 1u);
  EXPECT_EQ(lines("Detach successful"), 1u);

  next_update();
  next_update();
  const LumerkStateAttachment detaching = next_update();
  EXPECT_EQ(detaching.attached_uptime, 5'000'000u);
  EXPECT_EQ(detaching.live_peer_count, 0u);
  const LumerkStateAttachment detached = next_update();
  EXPECT_EQ(detached.attached_uptime, std::nullopt);
  // Detached stays so: the next run does nothing.
  run();
  EXPECT_TRUE(layers->take_calls().empty());
}

TEST_F(AttachmentMaintainer, ARestartDetachesInOneRunAndAttachesInTheNext) {
  attach_good();
  layers->needs_restart = true;
  run();
  EXPECT_EQ(lines("Restarting network"), 1u);
  EXPECT_EQ(layers->take_calls(), kDetachCalls);
  EXPECT_EQ(am->attachment_state(), S::Detached);
  EXPECT_TRUE(am->maintain_peers());
  layers->needs_restart = false;
  clock->advance_us(1'000'000);
  run();
  EXPECT_EQ(layers->take_calls(), kAttachCalls);
  EXPECT_EQ(states(), (std::vector<S>{S::Attaching, S::AttachedGood, S::Detaching, S::Detached, S::Attaching}));
}

TEST_F(AttachmentMaintainer, AReadyEventReevaluatesOnlyAnAttachedState) {
  source->estimate = 10;
  source->set_health({{BucketEntryState::Reliable, 5}}, true, true);
  am->refresh_attached_state();
  EXPECT_EQ(am->attachment_state(), S::Detached);
  EXPECT_EQ(am->level_calculator().last_state(), S::Detached);
  EXPECT_TRUE(states().empty());

  ASSERT_TRUE(am->request_attach());
  run();
  am->refresh_attached_state();
  EXPECT_EQ(am->attachment_state(), S::AttachedFull);
  const LumerkStateAttachment full = am->get_lumerk_state();
  EXPECT_TRUE(full.public_internet_ready);
  EXPECT_TRUE(full.local_network_ready);
  EXPECT_EQ(full.reliable_peer_count, 5u);
}

TEST_F(AttachmentMaintainer, ReadinessChangesAreLoggedWithTheTimeSinceTheLastOne) {
  ASSERT_TRUE(am->request_attach());
  run();
  clock->advance_us(3'500'000);
  source->estimate = 10;
  source->set_health({{BucketEntryState::Unreliable, 3}}, true, false);
  am->refresh_attached_state();
  EXPECT_EQ(lines("PublicInternet ready in 3.500s"), 1u);
  EXPECT_FALSE(has_line_starting("LocalNetwork "));
  EXPECT_EQ(states(), (std::vector<S>{S::Attaching, S::AttachedGood}));

  // Counts alone are no change: stored, not sent.
  source->set_health({{BucketEntryState::Unreliable, 3}, {BucketEntryState::Initial, 7}}, true, false);
  am->refresh_attached_state();
  EXPECT_EQ(states().size(), 2u);
  EXPECT_EQ(am->get_lumerk_state().live_peer_count, 10u);
  EXPECT_EQ(states().size(), 2u);

  clock->advance_us(2'000'000);
  ASSERT_TRUE(am->request_detach());
  run();
  EXPECT_EQ(lines("PublicInternet unavailable in 2.000s"), 1u);
  EXPECT_EQ(states().back(), S::Detached);
  // A query while detached commits the same state again: a new uptime, no update.
  clock->advance_us(1'000'000);
  const std::size_t sent = states().size();
  const LumerkStateAttachment now = am->get_lumerk_state();
  EXPECT_EQ(now.state, S::Detached);
  EXPECT_GE(now.uptime, 6'500'000u);
  EXPECT_EQ(states().size(), sent);
}

TEST_F(AttachmentMaintainer, AShutDownWaitingForTheDetachWarnsAfterTenSecondsAndGivesUpAfterFifteen) {
  ASSERT_TRUE(am->request_attach());
  run();
  ASSERT_EQ(am->attachment_state(), S::Attaching);
  // No tick comes here: the node stays attached until a run is made. The
  // shut-down's 100 ms sleep is the only timer, and each one armed is run
  // out by hand.
  ScopedTimerPollCounter counter(*clock);
  stopping = spawn_on(rt.executor(), "pre_terminate", am->pre_terminate());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int polls = 0; !stopping.is_finished(); ++polls) {
    ASSERT_LT(polls, 200) << "the shut-down still waited for the detach after 20 s of its polls";
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the shut-down still waited after 10 real seconds";
    ASSERT_NO_FATAL_FAILURE(counter->wait_for_armed_timer([&] { return stopping.is_finished(); }));
    if (!stopping.is_finished()) clock->advance_us(100'000);
  }
  // The run while the maintainer stops takes the node down, also later.
  run();
  rt.block_on(stopping.join());

  const std::string_view warning = "shutdown still waiting for the node to detach: state Attaching after ";
  const auto warnings = capture->matching(log::Level::Warn, "attach");
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].message.starts_with(warning)) << warnings[0].message;
  // Once ten seconds are up: the clock moves a tenth at a time.
  const double warned = std::stod(warnings[0].message.substr(warning.size()));
  EXPECT_GE(warned, 10.0) << warnings[0].message;
  EXPECT_LT(warned, 10.2) << warnings[0].message;
  const auto errors = capture->matching(log::Level::Error, "attach");
  ASSERT_EQ(errors.size(), 1u);
  const std::string_view gave_up = "shutdown gave up waiting for the node to detach: state Attaching after ";
  EXPECT_TRUE(errors[0].message.starts_with(gave_up)) << errors[0].message;
  EXPECT_TRUE(errors[0].message.ends_with("s, no detach stop running")) << errors[0].message;
  const double waited = std::stod(errors[0].message.substr(gave_up.size()));
  EXPECT_GE(waited, 15.0) << errors[0].message;
  EXPECT_LT(waited, 16.0) << errors[0].message;
  EXPECT_EQ(lines("terminating attachment maintainer task"), 1u);
  EXPECT_EQ(states(), (std::vector<S>{S::Attaching, S::Detaching, S::Detached}));
}

// The real tick interval on the manual clock.
struct AttachmentLifecycle : ::testing::Test, AttachmentHarness {
  void TearDown() override { end_the_shut_down_left(); }
  void start() {
    auto initialised = rt.block_on(registry.init());
    ASSERT_TRUE(initialised) << initialised.error().to_string();
    auto started = rt.block_on(registry.post_init());
    ASSERT_TRUE(started) << started.error().to_string();
  }
  // The shut-down of a node that is already detached: no clock move needed.
  void stop() {
    stopping = spawn_on(rt.executor(), "pre_terminate", registry.pre_terminate());
    ASSERT_NO_FATAL_FAILURE(wait_until([&] { return stopping.is_finished(); }, "the shut-down's end"));
    rt.block_on(stopping.join());
    rt.block_on(registry.terminate());
    rt.block_on(registry.event_bus().shutdown());
  }

  // Moves the clock a tenth of a second at a time (a tick comes every
  // second) until `reached`, adding what it moved to `moved_us`; fails after
  // 5 s of ticks or 10 real seconds.
  uint64_t moved_us = 0;
  void tick_until(const std::function<bool()>& reached, std::string_view what) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (uint64_t moved = 0; !reached(); moved += 100'000) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << what << " not reached in 10 real seconds";
      ASSERT_LT(moved, 5'000'000u) << what << " not reached in 5 s of ticks";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (reached()) break;
      clock->advance_us(100'000);
      moved_us += 100'000;
    }
  }
  // Waits until `reached`, the clock held; fails after 10 real seconds.
  static void wait_until(const std::function<bool()>& reached, std::string_view what) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reached()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << what << " not reached in 10 real seconds";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(AttachmentLifecycle, TheFirstTickHasNoLastTickAndOnlyALagAboveTwoSecondsIsLogged) {
  ScopedTimerPollCounter counter(*clock);
  auto ticks = std::make_shared<testing::BlockingQueue<TickEvent>>();
  registry.event_bus().subscribe<TickEvent>([ticks](std::shared_ptr<const TickEvent> e) {
    ticks->push(*e);
    return handled();
  });
  start();
  const std::optional<TickEvent> first = ticks->pop();
  ASSERT_TRUE(first) << "no first tick came within 10 real seconds";
  EXPECT_FALSE(first->last_tick_ts);

  counter->wait_for_armed_timer();
  clock->advance_us(2'000'000);
  const std::optional<TickEvent> second = ticks->pop();
  ASSERT_TRUE(second) << "no second tick came within 10 real seconds";
  EXPECT_EQ(second->last_tick_ts, first->cur_tick_ts);
  EXPECT_EQ(second->cur_tick_ts, first->cur_tick_ts + 2'000'000);
  EXPECT_FALSE(has_line_starting("tick lag: "));

  counter->wait_for_armed_timer();
  clock->advance_us(2'000'001);
  const std::optional<TickEvent> third = ticks->pop();
  ASSERT_TRUE(third) << "no third tick came within 10 real seconds";
  EXPECT_EQ(lines("tick lag: 2000001"), 1u);
  // The runs found nothing to do.
  EXPECT_TRUE(layers->take_calls().empty());
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(lines("stopping attachment maintainer task"), 1u);
}

TEST_F(AttachmentLifecycle, ShutDownWhileAttachedStrongDetachesAndKeepsTheWish) {
  source->estimate = 10;
  source->set_health({{BucketEntryState::Reliable, 4}});
  start();
  ASSERT_TRUE(am->request_attach());
  ASSERT_NO_FATAL_FAILURE(tick_until([&] { return am->attachment_state() == S::AttachedStrong; }, "AttachedStrong"));
  EXPECT_EQ(next_update().state, S::Attaching);
  EXPECT_EQ(next_update().state, S::AttachedStrong);
  layers->take_calls();

  stopping = spawn_on(rt.executor(), "pre_terminate", registry.pre_terminate());
  // The clock moves until the run after the shut-down began takes the node
  // down, and not while it does.
  ASSERT_NO_FATAL_FAILURE(
      tick_until([&] { return am->attachment_state() != S::AttachedStrong; }, "the run that detaches"));
  ASSERT_NO_FATAL_FAILURE(wait_until([&] { return am->attachment_state() == S::Detached; }, "Detached"));
  ASSERT_NO_FATAL_FAILURE(tick_until([&] { return stopping.is_finished(); }, "the shut-down's end"));
  rt.block_on(stopping.join());
  const std::vector<std::string> gave_up = lines_starting("shutdown gave up waiting");
  ASSERT_TRUE(gave_up.empty()) << gave_up[0] << " (the clock moved " << moved_us << " us)";
  EXPECT_EQ(next_update().state, S::Detaching);
  EXPECT_EQ(next_update().state, S::Detached);
  EXPECT_EQ(layers->take_calls(), kDetachCalls);
  EXPECT_EQ(lines("terminating attachment maintainer task"), 1u);
  // Each stop says when it begins and ends.
  std::vector<std::string> stops;
  for (const auto& r : capture->matching(log::Level::Debug, "attach"))
    if (r.message.starts_with("detach: ")) stops.push_back(r.message);
  EXPECT_EQ(stops, (std::vector<std::string>{
                       "detach: stopping the dial info confirmation", "detach: stopped the dial info confirmation",
                       "detach: stopping the routing table", "detach: stopped the routing table",
                       "detach: stopping the network manager", "detach: stopped the network manager",
                       "detach: stopping the rpc processor", "detach: stopped the rpc processor"}));
  EXPECT_TRUE(am->maintain_peers());
  // The maintainer is gone: no attach is accepted.
  EXPECT_EQ(am->request_attach().error(), LumerkAPIError::not_initialized());
  rt.block_on(registry.terminate());
  rt.block_on(registry.event_bus().shutdown());
}

// The routing table's stop is held for good: it never ends on its own, only
// by cancellation, as every wait here does. After fifteen seconds the
// shut-down names it, cancels it through the maintainer run's token and the
// detach still makes the stops after it; the run ends at once, and nothing
// of it (no frame, no reference, no handle) is left behind.
TEST_F(AttachmentLifecycle, AStopThatNeverEndsIsNamedAfterFifteenSecondsThenCancelledAndTheDetachGoesOn) {
  layers->hold("routing table shutdown");
  start();
  ASSERT_TRUE(am->request_attach());
  // Attached first: a shut-down before the attach began has no detach to wait for.
  ASSERT_NO_FATAL_FAILURE(tick_until([&] { return am->attachment_state() == S::Attaching; }, "the attach"));
  layers->take_calls();
  stopping = spawn_on(rt.executor(), "pre_terminate", registry.pre_terminate());
  // The run after the shut-down began takes the node down and is held in
  // the routing table's stop.
  moved_us = 0;
  ASSERT_NO_FATAL_FAILURE(
      tick_until([&] { return has_line_starting("detach: stopping the routing table"); }, "the routing table's stop"));
  // Held: the bound is run out a second at a time, and the clock moves no
  // more once the shut-down has given up (a move that meets the cancel is
  // counted in its time).
  const auto gave_up = [&] { return has_line_starting("shutdown gave up waiting"); };
  for (int second = 0; second < 15 && !gave_up(); ++second) {
    clock->advance_us(1'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto bound_run_out = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(
      wait_until([&] { return stopping.is_finished(); }, "the shut-down's end, the routing table held"));
  const auto real_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bound_run_out).count();
  rt.block_on(stopping.join());
  ::testing::Test::RecordProperty("give_up_to_end_real_ms", std::to_string(real_ms));

  // Named ...
  const auto errors = capture->matching(log::Level::Error, "attach");
  ASSERT_EQ(errors.size(), 1u);
  const std::string_view gave_up_line = "shutdown gave up waiting for the node to detach: state Detaching after ";
  EXPECT_TRUE(errors[0].message.starts_with(gave_up_line)) << errors[0].message;
  EXPECT_TRUE(errors[0].message.ends_with("s, still stopping the routing table")) << errors[0].message;
  const double waited = std::stod(errors[0].message.substr(gave_up_line.size()));
  EXPECT_GE(waited, 15.0) << errors[0].message;
  // The clock moved on the way to the hold may be part of the wait.
  EXPECT_LE(waited, 15.0 + static_cast<double>(moved_us) / 1e6) << errors[0].message;
  // ... cancelled, with the network's and the processor's stops made after it ...
  EXPECT_EQ(layers->take_calls(), kDetachCalls);
  EXPECT_EQ(lines("detach: cancelled the routing table"), 1u);
  // (The stand-in stops wait as real ones do, so one handed the fired
  // token would be cut short too.)
  EXPECT_EQ(lines("detach: stopped the network manager"), 1u) << "the network manager's stop was cut short";
  EXPECT_EQ(lines("detach: stopped the rpc processor"), 1u) << "the rpc processor's stop was cut short";
  EXPECT_EQ(lines("Detach cut short: the routing table's stop was cancelled"), 1u);
  EXPECT_EQ(lines("Detach successful"), 0u);
  EXPECT_EQ(am->attachment_state(), S::Detached);
  // ... and the run joined at once, well within the second bound.
  EXPECT_FALSE(has_line_starting("attachment maintainer task left running"));
  const std::vector<std::string> joined = lines_starting("attachment maintainer task stopped ");
  EXPECT_EQ(joined.size(), 1u);
  for (const std::string& line : joined) EXPECT_TRUE(line.ends_with(" after the cancel, state Detached")) << line;
  EXPECT_LT(real_ms, 5000) << "the shut-down ended " << real_ms << " ms (real) after the bound ran out";

  // Nothing holds the manager but the registry, and its components go
  // without a run or a handle left behind.
  const std::weak_ptr<AttachmentManager> weak = am;
  am.reset();
  rt.block_on(registry.terminate());
  rt.block_on(registry.event_bus().shutdown());
  EXPECT_FALSE(has_line_starting("Terminating component "));
  registry = LumerkComponentRegistry::create(
      LumerkStartupOptions{nullptr, std::make_shared<const LumerkConfig>(test_config())});
  EXPECT_TRUE(weak.expired()) << "the attachment manager outlived its registry";
  EXPECT_FALSE(has_line_starting("MustJoinHandle was not completed upon drop"));
}

}  // namespace
}  // namespace lumerk::attachment_manager_test
