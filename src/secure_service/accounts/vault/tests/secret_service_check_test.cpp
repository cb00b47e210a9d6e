#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(SecretServiceCheck, TheOutcomeIsAwaitedUntilTheFirstProbeEnds) {
  ScriptedProbe scripted;
  SecretServiceCheck check(scripted.probe());
  std::thread first([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    check.check();
  });
  EXPECT_EQ(check.last(), "No Secret Service is running or unlocked in this session: gone");
  first.join();
  EXPECT_EQ(scripted.calls, 1);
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
