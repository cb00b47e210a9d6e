#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::startup_lock_test {
namespace {

Awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await yield_now();
}

enum class Op {
  Startup,        // ok: a guard (kept) / StartupLockAlreadyStartedError
  Success,        // the kept start-up or shut-down guard succeeds
  Drop,           // the kept guard is dropped without success
  Enter,          // ok: an enter guard (kept) / StartupLockNotStartedError
  Leave,          // the oldest kept enter guard is dropped
  Shutdown,       // awaited to the end: ok a guard (kept) / StartupLockAlreadyShutDownError
  BeginShutdown,  // started, must still be waiting afterwards
  EndShutdown,    // the begun shut-down completes with a guard (kept)
  Probes,         // ok = is_started, also = is_shut_down
  Token,          // ok: stop_token gives a token (kept)
  TokenFired,     // ok: the kept token has fired
};

struct Step {
  Op op;
  bool ok = true;
  bool also = false;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

Awaitable<void> run_sequence(const Sequence* seq) {
  StartupLock lock;
  std::optional<StartupLockGuard> guard;
  std::vector<StartupLockEnterGuard> entered;
  std::optional<StopToken> token;
  std::optional<MustJoinHandle<Result<StartupLockGuard, StartupLockAlreadyShutDownError>>> pending;
  int n = 0;
  for (const Step& s : seq->steps) {
    SCOPED_TRACE(::testing::Message() << seq->name << ", step " << n++);
    switch (s.op) {
      case Op::Startup: {
        auto r = lock.startup();
        EXPECT_EQ(r.has_value(), s.ok);
        if (r) guard.emplace(std::move(*r));
        if (!r) EXPECT_EQ(r.error().to_string(), "Already started");
        break;
      }
      case Op::Success:
        std::move(*guard).success();
        guard.reset();
        break;
      case Op::Drop: guard.reset(); break;
      case Op::Enter: {
        auto r = lock.enter();
        EXPECT_EQ(r.has_value(), s.ok);
        if (r) entered.push_back(std::move(*r));
        if (!r) EXPECT_EQ(r.error().to_string(), "Not started");
        break;
      }
      case Op::Leave: entered.erase(entered.begin()); break;
      case Op::Shutdown: {
        auto r = co_await lock.shutdown();
        EXPECT_EQ(r.has_value(), s.ok);
        if (r) guard.emplace(std::move(*r));
        if (!r) EXPECT_EQ(r.error(), StartupLockAlreadyShutDownError{});
        break;
      }
      case Op::BeginShutdown:
        pending.emplace(spawn("shutdown", [](const StartupLock* l) { return l->shutdown(); }(&lock)));
        co_await settle();
        EXPECT_FALSE(pending->is_finished());
        break;
      case Op::EndShutdown: {
        auto r = co_await pending->join();
        pending.reset();
        EXPECT_TRUE(r.has_value());
        if (r) guard.emplace(std::move(*r));
        break;
      }
      case Op::Probes:
        EXPECT_EQ(lock.is_started(), s.ok);
        EXPECT_EQ(lock.is_shut_down(), s.also);
        break;
      case Op::Token: {
        auto t = lock.stop_token();
        EXPECT_EQ(t.has_value(), s.ok);
        if (t) token = *t;
        break;
      }
      case Op::TokenFired: EXPECT_EQ(token && token->is_stopped(), s.ok); break;
    }
  }
}

TEST(StartupLock, Sequences) {
  const Sequence table[] = {
      {"new lock", {{Op::Enter, false}, {Op::Probes, false, true}, {Op::Token, false}, {Op::Shutdown, false}}},
      {"start-up, then operations",
       {{Op::Startup},
        {Op::Token, true},
        {Op::Probes, false, false},  // while the start-up guard is held
        {Op::Enter, false},
        {Op::Startup, false},
        {Op::Success},
        {Op::Probes, true, false},
        {Op::Enter},
        {Op::Startup, false},
        {Op::Leave},
        {Op::TokenFired, false}}},
      {"start-up abandoned",
       {{Op::Startup},
        {Op::Drop},
        {Op::Probes, false, true},
        {Op::Enter, false},
        {Op::Startup},
        {Op::Success},
        {Op::Enter}}},
      {"shut-down waits for operations",
       {{Op::Startup},
        {Op::Success},
        {Op::Token, true},
        {Op::Enter},
        {Op::BeginShutdown},
        {Op::TokenFired, true},  // fired before the wait, operations still running
        {Op::Token, false},
        {Op::Enter, false},
        {Op::Startup, false},
        {Op::Probes, false, false},
        {Op::Leave},
        {Op::EndShutdown},
        {Op::Success},
        {Op::Enter, false},
        {Op::Probes, false, true},
        {Op::Shutdown, false},
        {Op::Startup},
        {Op::Success},
        {Op::Enter}}},
      {"shut-down abandoned",
       {{Op::Startup},
        {Op::Success},
        {Op::Token, true},
        {Op::Shutdown},
        {Op::Drop},
        {Op::TokenFired, true},
        {Op::Enter},
        {Op::Token, false},
        {Op::Startup, false}}},
  };
  Runtime rt{1};
  for (const auto& seq : table) rt.block_on(run_sequence(&seq));
}

// Probes and refused enters on a stopped component take and drop a shared
// hold in passing; a start-up meeting one must still succeed.
TEST(StartupLock, StartupIsNotRefusedBecauseOfAProbe) {
  StartupLock lock;
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      (void)lock.is_shut_down();
      (void)lock.is_started();
      (void)lock.enter();
    }
  });
  int refused = 0;
  for (int i = 0; i < 20'000; ++i) {
    auto g = lock.startup();
    if (!g) ++refused;
  }
  done = true;
  prober.join();
  EXPECT_EQ(refused, 0);
}

// The warnings under `target`, once `count` of them are there (at most 5 s
// of real time is waited for).
std::vector<std::string> warnings_once(log::ScopedCapture& capture, std::string_view target, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(log::Level::Warn, target)) out.push_back(r.message);
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The place an enter names: this file, the line, and the function, whose
// name the compiler gives bare (Clang) or qualified (GCC).
bool names_place(const std::string& line, const std::string& before, uint32_t at, const std::string& after) {
  const std::string place = "lumerk_tools/tests/startup_lock_test.cpp:" + std::to_string(at) + " (";
  if (!line.starts_with(before + place)) return false;
  const std::string rest = line.substr(before.size() + place.size());
  const std::size_t close = rest.find(')');
  if (close == std::string::npos) return false;
  const std::string function = rest.substr(0, close);
  return (function == "enter_here" || function.ends_with("::enter_here")) && rest.substr(close + 1) == after;
}

// A shut-down begun on the runtime; the future says whether it ended with
// the exclusive hold.
std::future<bool> begin_shutdown(Runtime& rt, const StartupLock& lock) {
  return asio::co_spawn(
      rt.executor(),
      [](const StartupLock* l) -> Awaitable<bool> { co_return (co_await l->shutdown()).has_value(); }(&lock),
      asio::use_future);
}

uint32_t g_enter_line = 0;
StartupLockEnterGuard enter_here(const StartupLock& lock) {
  g_enter_line = __LINE__ + 1;
  auto entered = lock.enter();
  EXPECT_TRUE(entered.has_value());
  return std::move(*entered);
}

// An operation still in the lock once its shut-down has waited a second
// after the stop is named with its place and how long ago it entered; one
// that leaves within the second is not named; the one that stays is named
// again as it leaves, with how long it outlived the stop. The times are the
// test clock's; the lines go to the owner's target when the lock is named.
TEST(StartupLock, OperationsThatOutliveTheStopAreNamedWithTheirPlace) {
  struct Case {
    const char* owner;
    const char* target;
    const char* waiting;
    const char* left;
  };
  const Case cases[] = {
      {"storage manager", "stor",
       "storage manager shutdown still waiting 1.100s after its stop for the operation entered 1.350s ago at ",
       " left the storage manager's start-up lock 3.000s after the shutdown's stop"},
      {nullptr, "startup_lock", "shutdown still waiting 1.100s after its stop for the operation entered 1.350s ago at ",
       " left the start-up lock 3.000s after the shutdown's stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::ScopedManualClock clock;
    log::ScopedCapture capture;
    Runtime rt{1};
    std::optional<StartupLock> made;
    if (c.owner) {
      made.emplace(c.owner, c.target);
    } else {
      made.emplace();
    }
    const StartupLock& lock = *made;
    auto starting = lock.startup();
    ASSERT_TRUE(starting.has_value());
    std::move(*starting).success();

    std::optional<StartupLockEnterGuard> held(enter_here(lock));  // moved twice on its way
    const uint32_t held_line = g_enter_line;
    std::optional<StartupLockEnterGuard> brief(enter_here(lock));
    clock->advance_us(250'000);
    std::future<bool> stopping = begin_shutdown(rt, lock);
    while (lock.is_started()) std::this_thread::yield();  // the shut-down waits
    EXPECT_FALSE(lock.enter().has_value());

    clock->advance_us(900'000);
    brief.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(warnings_once(capture, c.target, 0), std::vector<std::string>{})
        << "named before the second ran out, or the brief operation named as it left";

    clock->advance_us(200'000);
    std::vector<std::string> lines = warnings_once(capture, c.target, 1);
    ASSERT_EQ(lines.size(), 1u) << "the operation still in was not named";
    EXPECT_TRUE(names_place(lines[0], c.waiting, held_line, "")) << lines[0];

    clock->advance_us(1'900'000);
    held.reset();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(stopping.get());
    lines = warnings_once(capture, c.target, 2);
    ASSERT_EQ(lines.size(), 2u) << "the operation that outlived the stop was not named as it left";
    EXPECT_TRUE(names_place(lines[1], "operation entered at ", held_line, c.left)) << lines[1];
    EXPECT_EQ(capture->matching(log::Level::Warn).size(), 2u) << "warnings under other targets";
  }
}

// An enter made while the stop fires (from a hook the stop runs, before the
// shut-down waits) is refused, as every later one is; the operation already
// in keeps the shut-down waiting until it leaves.
TEST(StartupLock, AnEnterOnceTheStopFiredIsRefused) {
  struct EnterOnStop : StopHook {
    EnterOnStop()
        : StopHook([](StopHook& h) {
            auto& self = static_cast<EnterOnStop&>(h);
            self.entered = self.lock->enter().has_value();
          }) {}
    const StartupLock* lock = nullptr;
    std::optional<bool> entered;
  };
  Runtime rt{1};
  StartupLock lock;
  auto starting = lock.startup();
  ASSERT_TRUE(starting.has_value());
  std::move(*starting).success();
  EnterOnStop hook;
  hook.lock = &lock;
  ASSERT_TRUE(hook.attach(*lock.stop_token()));
  std::optional<StartupLockEnterGuard> in(*lock.enter());

  std::future<bool> stopping = begin_shutdown(rt, lock);
  ASSERT_EQ(stopping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(hook.entered, std::optional<bool>(false)) << "an enter at the stop's firing was let in";
  auto late = lock.enter();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "Not started");
  in.reset();
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
}

}  // namespace
}  // namespace lumerk::startup_lock_test
