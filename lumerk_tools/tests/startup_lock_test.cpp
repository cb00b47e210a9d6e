#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/startup_lock.h"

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

}  // namespace
}  // namespace lumerk::startup_lock_test
