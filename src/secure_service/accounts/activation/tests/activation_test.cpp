// Identity activation on real history files in temp dirs and a private
// Secret Service: the three shapes of the session snapshot, the context
// slot kept or filled, the retention cleanup's log line, the refusal of a
// missing identity key, the start-up activation across restarts, and the
// page's activation waiting for a start-up activation run elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace messenger::activation_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;

constexpr std::string_view kNoSessionReason = "Create or open the local identity to initialize secure messaging.";

template <class R>
std::string failure_of(const R& result) {
  return result ? std::string("(no failure)") : result.error();
}

// The state of one run of the program on a history file. A retention
// cleanup that read the settings leaves its time in `last_retention_run`.
struct ProgramRun {
  std::shared_ptr<MessengerServiceState> state;

  explicit ProgramRun(const std::filesystem::path& file) {
    auto made = init_local_schema(file.string());
    if (!made) ADD_FAILURE() << made.error();
    state = made ? *made : std::make_shared<MessengerServiceState>("unused");
  }
  MessengerServiceState& s() { return *state; }
  std::optional<MonotonicInstant> last_cleanup() { return s().last_retention_run.get(); }
  int64_t sign_up(const std::string& name) {
    auto made = sign_up_local_identity(s(), name);
    EXPECT_TRUE(made) << failure_of(made);
    auto slot = s().context.get();
    return slot ? slot->user_id : 0;
  }
  void exec(const std::string& sql) {
    auto c = open_local_database(state->database_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(execute_batch(**c, sql)) << sql;
  }
};

std::filesystem::path history_in(const lumerk::testing::TempDir& dir) { return dir.path() / "secure-history.sqlite3"; }

TEST(Activation, SnapshotShapes) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  lumerk::testing::TempDir dir;
  ProgramRun run(history_in(dir));

  // Nobody ever signed in: no `secure` member, the defaults.
  auto none = activate_local_identity(run.s());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"({"authenticated":false,"localIdentity":null,"settings":)" +
                              default_identity_settings().dump() + R"(,"user":null})");
  EXPECT_FALSE(run.last_cleanup());

  // Signed in: the identity's row, its settings and a ready session.
  const int64_t id = run.sign_up("Ada");
  run.exec("UPDATE local_identities SET status='away',away_message='lunch',settings_json='{\"theme\":\"dark\"}'");
  auto active = activate_local_identity(run.s());
  ASSERT_TRUE(active) << active.error();
  const json& a = *active;
  EXPECT_EQ(a["authenticated"], true);
  EXPECT_EQ(a["user"], (json{{"id", id}, {"username", "Ada"}, {"status", "away"}, {"awayMessage", "lunch"}}));
  EXPECT_EQ(a["localIdentity"], (json{{"id", id}, {"username", "Ada"}}));
  EXPECT_EQ(a["settings"], normalize_identity_settings(json{{"theme", "dark"}}));
  const SecureStatus status = secure_status(run.s());
  EXPECT_EQ(a["secure"], secure_status_value(status));
  EXPECT_EQ(a["secure"]["ready"], true);
  EXPECT_EQ(a["secure"]["fingerprint"], *status.fingerprint);
  EXPECT_TRUE(a["secure"]["reason"].is_null());
  EXPECT_EQ(a["secure"].dump().rfind(R"({"deviceId":")", 0), 0u);
  EXPECT_TRUE(run.last_cleanup());

  // Settings that do not read activate with the defaults.
  run.exec("UPDATE local_identities SET settings_json='{not json'");
  auto unreadable = activate_local_identity(run.s());
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ((*unreadable)["settings"].dump(), default_identity_settings().dump());

  // Signed out: not authenticated, a session that is not ready, and no
  // cleanup.
  ASSERT_TRUE(sign_out_local_identity(run.s()));
  ASSERT_FALSE(run.last_cleanup());
  auto out = activate_local_identity(run.s());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), R"({"authenticated":false,"localIdentity":null,"secure":{"deviceId":null,"encryption":)"
                         R"("X25519 + ChaCha20-Poly1305","fingerprint":null,"ready":false,"reason":")" +
                             std::string(kNoSessionReason) + R"(","transport":"Lumerk private routes"},"settings":)" +
                             default_identity_settings().dump() + R"(,"user":null})");
  EXPECT_FALSE(run.last_cleanup());
}

TEST(Activation, ContextSlotAndCleanup) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  lumerk::testing::TempDir dir;
  ProgramRun run(history_in(dir));
  const int64_t id = run.sign_up("Ada");

  // An empty slot is filled with the active identity's context.
  run.s().context.set(std::nullopt);
  ASSERT_TRUE(activate_local_identity(run.s()));
  ASSERT_TRUE(run.s().context.get());
  EXPECT_EQ(run.s().context.get()->user_id, id);
  const auto cleaned = run.last_cleanup();
  ASSERT_TRUE(cleaned);

  // A context in the slot stays, whoever's it is.
  SecureContext other;
  other.user_id = 31;
  other.username = "Other";
  other.device_id = "device-of-other";
  run.s().context.set(other);
  auto kept = activate_local_identity(run.s());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(run.s().context.get()->user_id, 31);
  EXPECT_EQ((*kept)["secure"]["deviceId"], "device-of-other");
  EXPECT_EQ((*kept)["user"]["id"], id);
  // The cleanup is not forced: within the hour of the last it reads nothing.
  EXPECT_EQ(run.last_cleanup(), cleaned);

  // A failing cleanup (the other identity has no profile here) is one line
  // on standard error; the snapshot comes.
  run.s().last_retention_run.set(std::nullopt);
  testing::internal::CaptureStderr();
  auto logged = activate_local_identity(run.s());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(logged) << logged.error();
  EXPECT_EQ((*logged)["authenticated"], true);
  EXPECT_EQ(err, "[Secure] local history retention cleanup pending: Active local identity profile is missing.\n");

  // Without its identity key every activation is refused and the slot
  // stays empty.
  ASSERT_TRUE(
      lumerk::SecureKeyring(std::string(kVaultApplication)).delete_value(kIdentityKeyService, identity_account(id)));
  run.s().context.set(std::nullopt);
  testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure_of(activate_local_identity(run.s())),
              "This local Messenger identity is missing its protected private key. Refusing to generate a replacement "
              "identity automatically.");
    EXPECT_FALSE(run.s().context.get().has_value());
  }
  // Refused before its cleanup, which would fail on the empty slot.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Activation, StartUpAcrossRestarts) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  lumerk::testing::TempDir dir;
  int64_t ada = 0;
  std::string device;
  {
    ProgramRun first(history_in(dir));
    first.sign_up("Bea");
    ada = first.sign_up("Ada");
    device = first.s().context.get()->device_id;
  }
  {
    // The identity active at the end of the last run is active again.
    ProgramRun second(history_in(dir));
    EXPECT_FALSE(second.s().context.get().has_value());
    activate_identity_at_start_up(second.s());
    auto context = second.s().context.get();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->user_id, ada);
    EXPECT_EQ(context->username, "Ada");
    EXPECT_EQ(context->device_id, device);
    EXPECT_TRUE(context->identity_keypair.has_value());
    EXPECT_FALSE(second.last_cleanup());
    ASSERT_TRUE(sign_out_local_identity(second.s()));
  }
  {
    // Signed out, it stays signed out.
    ProgramRun third(history_in(dir));
    testing::internal::CaptureStderr();
    activate_identity_at_start_up(third.s());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(third.s().context.get().has_value());
    auto snapshot = activate_local_identity(third.s());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["authenticated"], false);
    ASSERT_TRUE(sign_in_local_identity(third.s(), "Ada"));
  }
  {
    // A failure is logged and start-up goes on with an empty slot; the
    // page's next session request tries again.
    ASSERT_TRUE(
        lumerk::SecureKeyring(std::string(kVaultApplication)).delete_value(kIdentityKeyService, identity_account(ada)));
    ProgramRun fourth(history_in(dir));
    testing::internal::CaptureStderr();
    activate_identity_at_start_up(fourth.s());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Secure] local identity activation pending: This local Messenger identity is missing its protected "
              "private key. Refusing to generate a replacement identity automatically.\n");
    EXPECT_FALSE(fourth.s().context.get().has_value());
    EXPECT_EQ(failure_of(activate_local_identity(fourth.s())),
              "This local Messenger identity is missing its protected private key. Refusing to generate a replacement "
              "identity automatically.");
  }
}

// The program runs the start-up activation on a thread of its own: a page
// that asks for its session meanwhile is answered once that has settled,
// with the identity it activated; a job dropped unrun lets the page go too.
TEST(Activation, ThePageWaitsForTheStartUpActivation) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  lumerk::testing::TempDir dir;
  int64_t ada = 0;
  {
    ProgramRun first(history_in(dir));
    ada = first.sign_up("Ada");
  }
  ProgramRun second(history_in(dir));
  std::function<void()> job = start_up_activation_job(second.state);
  EXPECT_FALSE(second.s().start_up_activation.is_open());
  std::atomic<bool> answered{false};
  lumerk::Result<json, std::string> session = lumerk::err(std::string("(not answered)"));
  std::thread page([&] {
    session = activate_local_identity(second.s());
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered) << "the page's session was answered before the start-up activation ran";
  EXPECT_FALSE(second.s().context.get().has_value());
  job();
  page.join();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)["authenticated"], true);
  EXPECT_EQ((*session)["user"]["id"], ada);
  ASSERT_TRUE(second.s().context.get());
  EXPECT_EQ(second.s().context.get()->user_id, ada);

  ProgramRun third(history_in(dir));
  start_up_activation_job(third.state);
  EXPECT_TRUE(third.s().start_up_activation.is_open()) << "a job dropped unrun left the page waiting";
  auto unrun = activate_local_identity(third.s());
  ASSERT_TRUE(unrun) << unrun.error();
  EXPECT_EQ((*unrun)["authenticated"], true);
}

}  // namespace
}  // namespace messenger::activation_tests
