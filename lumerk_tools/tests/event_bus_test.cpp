#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/interval.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk::event_bus_test {
namespace {

struct Ping {
  int n;
};
struct Pong {
  int n;
};
struct Never {};

Awaitable<void> record(std::vector<std::string>* out, std::string what) {
  out->push_back(std::move(what));
  co_return;
}

TEST(EventBus, SubscriptionIdsAreReusedMostRecentFirst) {
  EventBus bus;
  auto h = [](std::shared_ptr<const Ping>) -> Awaitable<void> { co_return; };
  std::vector<EventBusSubscription> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(bus.subscribe<Ping>(h));
  EXPECT_EQ(subs[0].id, 0u);
  EXPECT_EQ(subs[2].id, 2u);
  bus.unsubscribe(subs[1]);
  bus.unsubscribe(subs[2]);
  // Not subscribed any more, or never: ignored, the id is not freed twice.
  bus.unsubscribe(subs[2]);
  bus.unsubscribe(EventBusSubscription{42, event_type_id<Ping>()});
  bus.unsubscribe(EventBusSubscription{0, event_type_id<Never>()});
  EXPECT_EQ(bus.subscribe<Ping>(h).id, 2u);
  EXPECT_EQ(bus.subscribe<Pong>([](std::shared_ptr<const Pong>) -> Awaitable<void> { co_return; }).id, 1u);
  EXPECT_EQ(bus.subscribe<Ping>(h).id, 3u);
  EXPECT_EQ(bus.subscribe<Ping>(h).id, 4u);
}

TEST(EventBus, DeliveryOrderLoggingAndPostsFromHandlers) {
  log::ScopedCapture capture;
  Runtime rt{1};  // the test's posts all come before the first delivery
  rt.block_on([]() -> Awaitable<void> {
    EventBus bus;
    std::vector<std::string> seen;
    EXPECT_EQ(bus.post(Ping{0}).error(), StartupLockNotStartedError{});
    // Each handler's body suspends, so the bodies of one event interleave.
    auto first = bus.subscribe<Ping>([&seen, &bus](std::shared_ptr<const Ping> p) -> Awaitable<void> {
      return [](std::vector<std::string>* s, EventBus* b, int n) -> Awaitable<void> {
        s->push_back("a" + std::to_string(n));
        if (n == 1) (void)b->post(Pong{n});  // delivered after both handlers of this event
        co_await yield_now();
        s->push_back("a" + std::to_string(n) + " done");
      }(&seen, &bus, p->n);
    });
    auto second = bus.subscribe<Ping>(
        [&seen](std::shared_ptr<const Ping> p) { return record(&seen, "b" + std::to_string(p->n)); });
    auto pong = bus.subscribe<Pong>(
        [&seen](std::shared_ptr<const Pong> p) { return record(&seen, "pong" + std::to_string(p->n)); });
    bus.unsubscribe(pong);  // emptied list: delivered to nobody, nothing logged
    auto pong2 = bus.subscribe<Pong>(
        [&seen](std::shared_ptr<const Pong> p) { return record(&seen, "pong" + std::to_string(p->n)); });
    EXPECT_TRUE(bus.startup());
    EXPECT_FALSE(bus.startup());
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(bus.post(Ping{n}));
    EXPECT_TRUE(bus.post(Never{}));
    StopSource delivered;
    auto last = bus.subscribe<Pong>([&delivered](std::shared_ptr<const Pong> p) -> Awaitable<void> {
      if (p->n == 1) delivered.fire();
      co_return;
    });
    EXPECT_TRUE(bus.post(Pong{9}));
    co_await delivered.token().wait();
    co_await bus.shutdown();
    EXPECT_EQ(bus.post(Ping{4}).error().to_string(), "Not started");
    // Pong 1, posted by a handler of Ping 1, comes after everything posted
    // before it.
    const std::vector<std::string> want{"a1", "b1", "a1 done", "a2",    "b2",   "a2 done",
                                        "a3", "b3", "a3 done", "pong9", "pong1"};
    EXPECT_EQ(seen, want);
    (void)first;
    (void)second;
    (void)pong2;
    (void)last;
  }());
  auto debug = capture->matching(log::Level::Debug, "lumerk_tools::event_bus");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "no handlers for event: lumerk::event_bus_test::(anonymous namespace)::Never");
}

TEST(EventBus, ShutdownIsNotHeldUpByAHandlerWaitingForever) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    EventBus bus;
    StopSource entered;
    (void)bus.subscribe<Ping>([&entered](std::shared_ptr<const Ping>) -> Awaitable<void> {
      return [](StopSource* e) -> Awaitable<void> {
        e->fire();
        co_await StopToken().wait();  // something that never comes
      }(&entered);
    });
    EXPECT_TRUE(bus.startup());
    EXPECT_TRUE(bus.post(Ping{1}));
    co_await entered.token().wait();
    co_await bus.shutdown();
    // Started again: subscriptions are gone and ids restart.
    EXPECT_TRUE(bus.startup());
    EXPECT_EQ(bus.subscribe<Ping>([](std::shared_ptr<const Ping>) -> Awaitable<void> { co_return; }).id, 0u);
    co_await bus.shutdown();
  }());
}

// The lifecycle every component follows, on a dummy: a StartupLock, a
// worker task, two tick tasks and two event subscriptions, ticked from a
// 1000 ms interval that posts the tick event.
struct TickEvent {
  int n;
};
struct NoteEvent {
  int n;
};

struct Dummy {
  explicit Dummy(EventBus* b) : bus(b) {}

  EventBus* bus;
  StartupLock lock;
  std::optional<MustJoinHandle<void>> worker;
  TickTask<std::string> fast = TickTask<std::string>::new_tick_task("fast_task", 1);
  TickTask<std::string> slow = TickTask<std::string>::new_tick_task("slow_task", 2);
  std::vector<EventBusSubscription> subs;

  std::atomic<int> fast_active{0}, slow_active{0}, overlaps{0};
  int slow_runs = 0;
  std::vector<std::string> errors;
  std::vector<int> notes;
  std::atomic<int> worker_wakeups{0};
  StopSource note_seen;

  static Awaitable<Result<void, std::string>> fast_routine(Dummy* d, StopToken) {
    if (d->fast_active.fetch_add(1) != 0) d->overlaps.fetch_add(1);
    co_await sleep(300);
    d->fast_active.fetch_sub(1);
    co_return Result<void, std::string>{};
  }
  // Takes 2.5 periods and fails every other run.
  static Awaitable<Result<void, std::string>> slow_routine(Dummy* d, StopToken stop) {
    if (d->slow_active.fetch_add(1) != 0) d->overlaps.fetch_add(1);
    const int run = ++d->slow_runs;
    (void)co_await until_stopped(sleep(5000), stop);
    d->slow_active.fetch_sub(1);
    if (run % 2 == 1) co_return err("slow run " + std::to_string(run) + " failed");
    co_return Result<void, std::string>{};
  }
  static Awaitable<void> worker_loop(Dummy* d, StopToken stop) {
    while (!stop.is_stopped()) {
      (void)co_await until_stopped(sleep(700), stop);
      d->worker_wakeups.fetch_add(1);
    }
  }
  static Awaitable<void> on_tick(Dummy* d) {
    auto entered = d->lock.enter();
    if (!entered) co_return;
    for (auto* t : {&d->fast, &d->slow}) {
      auto r = co_await t->tick();
      if (!r) d->errors.push_back(r.error());
    }
  }

  void set_routines() {
    fast.set_routine([this](StopToken t, Timestamp, Timestamp) { return fast_routine(this, t); });
    slow.set_routine([this](StopToken t, Timestamp, Timestamp) { return slow_routine(this, t); });
  }

  void startup() {
    auto guard = lock.startup();
    ASSERT_TRUE(guard);
    worker.emplace(spawn("dummy worker", worker_loop(this, *lock.stop_token())));
    subs.push_back(bus->subscribe<TickEvent>([this](std::shared_ptr<const TickEvent>) { return on_tick(this); }));
    subs.push_back(bus->subscribe<NoteEvent>([this](std::shared_ptr<const NoteEvent> e) -> Awaitable<void> {
      notes.push_back(e->n);
      note_seen.fire();
      co_return;
    }));
    std::move(*guard).success();
  }

  Awaitable<void> shutdown() {
    auto guard = co_await lock.shutdown();
    if (!guard) co_return;
    for (auto& s : subs) bus->unsubscribe(s);
    subs.clear();
    for (auto* t : {&fast, &slow}) {
      auto r = co_await t->stop();
      if (!r) errors.push_back(t->name() + " not stopped: " + r.error());
    }
    co_await worker->join();
    worker.reset();
    std::move(*guard).success();
  }
};

Awaitable<void> lifecycle(EventBus* bus, Dummy* d, int periods) {
  EXPECT_TRUE(bus->startup());
  d->startup();
  EXPECT_EQ(d->subs[0].id, 0u);
  EXPECT_EQ(d->subs[1].id, 1u);
  StopSource enough;
  int posted = 0;
  auto ticker = interval(1000, true, [&]() -> Awaitable<void> {
    ++posted;
    EXPECT_TRUE(bus->post(TickEvent{posted}));
    EXPECT_TRUE(bus->post(NoteEvent{posted}));
    // Simulated time runs ahead of the work; each period waits until its
    // events have been delivered.
    co_await d->note_seen.token().wait();
    d->note_seen = StopSource();
    if (posted == periods) enough.fire();
    co_return;
  });
  co_await enough.token().wait();
  co_await ticker.stop();
  co_await d->shutdown();
  co_await bus->shutdown();
}

TEST(ComponentLifecycle, TickedComponentStartsStopsAndStartsAgain) {
  log::ScopedCapture capture;
  testing::ScopedManualClock clock{static_cast<int64_t>(monotonic_timestamp()) + 1'000'000};
  clock->set_auto_advance(true);
  Runtime rt{1};
  EventBus bus;
  Dummy d(&bus);
  d.set_routines();
  rt.block_on(lifecycle(&bus, &d, 12));

  std::vector<int> want(12);
  for (int i = 0; i < 12; ++i) want[i] = i + 1;
  EXPECT_EQ(d.notes, want);  // posting order
  EXPECT_EQ(d.overlaps.load(), 0);
  EXPECT_GT(d.worker_wakeups.load(), 0);
  // Slow runs take 5 s on a 2 s period: the first fails, and its error
  // comes back at the tick that starts the second.
  ASSERT_GE(d.slow_runs, 2);
  ASSERT_FALSE(d.errors.empty());
  EXPECT_EQ(d.errors[0], "slow run 1 failed");
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());

  // Started again: ids restart from 0 (checked inside), ticks resume.
  d.notes.clear();
  rt.block_on(lifecycle(&bus, &d, 3));
  EXPECT_EQ(d.notes, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

}  // namespace
}  // namespace lumerk::event_bus_test
