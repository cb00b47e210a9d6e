#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "credential_store/testing/private_secret_service.h"
#include "src/secure_service/accounts/vault/secret_service_check.h"

namespace messenger::secret_service_check_test {
namespace {

using lumerk::testing::PrivateSecretService;

// A probe whose answer the test sets, counting its calls.
struct ScriptedProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> usable{false};
  SecretServiceCheck::Probe probe() {
    return [this]() -> lumerk::Result<void, std::string> {
      ++calls;
      if (usable) return {};
      return lumerk::err(std::string("gone"));
    };
  }
};

TEST(SecretServiceCheck, AMissingServiceIsAskedAgainAndAUsableOneIsNot) {
  ScriptedProbe scripted;
  SecretServiceCheck check(scripted.probe());
  EXPECT_EQ(check.check(), "No Secret Service is running or unlocked in this session: gone");
  // Missing last time: asked again before a refusal, so one that came since
  // is found at once.
  EXPECT_EQ(check.missing_text(), "No Secret Service is running or unlocked in this session: gone");
  EXPECT_EQ(scripted.calls, 2);
  scripted.usable = true;
  EXPECT_EQ(check.missing_text(), std::nullopt);
  EXPECT_EQ(scripted.calls, 3);
  EXPECT_EQ(check.missing_text(), std::nullopt);
  EXPECT_EQ(check.last(), std::nullopt);
  EXPECT_EQ(scripted.calls, 3);
}

// The first probe has begun when the outcome is asked for: the asker waits
// for that probe's outcome and probes nothing itself. The probe goes on
// for a while after the ask, and ends early should the ask come back first.
TEST(SecretServiceCheck, TheOutcomeIsAwaitedUntilTheFirstProbeEnds) {
  std::mutex mutex;
  std::condition_variable changed;
  bool probing = false, asked = false, answered = false, answered_during_probe = false;
  std::atomic<int> calls{0};
  SecretServiceCheck check([&]() -> lumerk::Result<void, std::string> {
    if (++calls == 1) {
      std::unique_lock lock(mutex);
      probing = true;
      changed.notify_all();
      changed.wait(lock, [&] { return asked; });
      answered_during_probe = changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return answered; });
    }
    return lumerk::err(std::string("gone"));
  });
  std::thread first([&] { check.check(); });
  bool began = false;
  {
    std::unique_lock lock(mutex);
    began = changed.wait_for(lock, std::chrono::seconds(10), [&] { return probing; });
    // A probe that begins later goes through at once.
    if (!began) asked = answered = true;
  }
  if (!began) {
    changed.notify_all();
    first.join();
    FAIL() << "the first check did not begin its probe within 10 s (" << calls << " probes made)";
  }
  std::thread asker([&] {
    {
      std::lock_guard lock(mutex);
      asked = true;
    }
    changed.notify_all();
    const std::optional<std::string> outcome = check.last();
    EXPECT_EQ(outcome, "No Secret Service is running or unlocked in this session: gone");
    std::lock_guard lock(mutex);
    answered = true;
    changed.notify_all();
  });
  asker.join();
  first.join();
  EXPECT_FALSE(answered_during_probe) << "the outcome was answered before the first probe ended";
  EXPECT_EQ(calls, 1);
}

// The real probe of the program: a session's unlocked keyring is usable.
TEST(SecretServiceCheck, TheSessionsKeyringIsUsable) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  SecretServiceCheck check(std::string("tarnwick.messenger.check-test"));
  EXPECT_EQ(check.check(), std::nullopt);
  EXPECT_EQ(check.missing_text(), std::nullopt);
}

}  // namespace
}  // namespace messenger::secret_service_check_test
