// The diagnostics command over real history files, a private Secret Service
// and devices of the simulated network: its shape signed out, its counters
// after messages between two devices, its database reads off the main thread
// and its failure text; the presence debug log: its lines, its file and
// folder, its rotation and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/app/app_config.h"
#include "src/app/commands/commands.h"
#include "src/app/commands/diagnostics.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/trust/secure_diagnostics.h"

namespace tarnwick_app {
namespace {

namespace fs = std::filesystem;
using lumerk::testing::PrivateSecretService;
using nlohmann::ordered_json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// One environment variable set (or unset) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

CommandAnswer log_through_the_table(std::string line) {
  const CommandRow* row = find_command("desktop_presence_debug_log");
  ManagedState managed;
  auto call = read_inputs(*row, {{"line", std::move(line)}}, managed, nullptr, nullptr);
  EXPECT_TRUE(call) << call.error();
  return row->main_body(*call);
}

class PresenceDebugLog : public ::testing::Test {
 protected:
  lumerk::testing::TempDir dir;
  ScopedEnv state_home{"XDG_STATE_HOME", dir.path().string()};
  fs::path folder = dir.path() / "Tarnwick Messenger";
  fs::path log = folder / "presence-debug.log";
  fs::path older = folder / "presence-debug.log.1";
};

TEST_F(PresenceDebugLog, EachCallAppendsOneWholeLine) {
  const struct {
    std::string line;
    std::string written;
  } cases[] = {
      {"", "\n"},
      {"a\nb", "a\\nb\n"},
      {"a\r\nb", "a\\r\\nb\n"},
      {"\n\n", "\\n\\n\n"},
      {"2026-03-01T10:00:00.000Z LOCAL_ACTION status=away", "2026-03-01T10:00:00.000Z LOCAL_ACTION status=away\n"},
      {"peer=Zoë ☃ 名前", "peer=Zoë ☃ 名前\n"},
  };
  ASSERT_FALSE(fs::exists(folder));
  std::string expected;
  for (const auto& c : cases) {
    auto answer = log_through_the_table(c.line);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    expected += c.written;
    EXPECT_EQ(file_text(log), expected) << c.line;
  }
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"Tarnwick Messenger", "Tarnwick Messenger/presence-debug.log"}));
}

TEST_F(PresenceDebugLog, TheFolderComesFromHomeWithoutXdgStateHome) {
  ScopedEnv no_state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", dir.path().string());
  ASSERT_TRUE(append_presence_debug_line("x"));
  EXPECT_EQ(file_text(dir.path() / ".local/state/Tarnwick Messenger/presence-debug.log"), "x\n");
  // A relative XDG_STATE_HOME is ignored.
  ScopedEnv relative("XDG_STATE_HOME", "relative/state");
  ASSERT_TRUE(append_presence_debug_line("y"));
  EXPECT_EQ(file_text(dir.path() / ".local/state/Tarnwick Messenger/presence-debug.log"), "x\ny\n");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(PresenceDebugLog, AFullFileMovesAsideAndANewOneStarts) {
  fs::create_directories(folder);
  const std::string first(kPresenceLogLimit - 10, 'a');
  std::ofstream(log, std::ios::binary) << first;
  // Up to the limit exactly: appended.
  ASSERT_TRUE(append_presence_debug_line("12345678"));
  EXPECT_EQ(fs::file_size(log), kPresenceLogLimit - 1);
  ASSERT_TRUE(append_presence_debug_line(""));
  EXPECT_EQ(fs::file_size(log), kPresenceLogLimit);
  EXPECT_FALSE(fs::exists(older));
  // One byte past it: the old content moves aside whole.
  ASSERT_TRUE(append_presence_debug_line("crossing"));
  EXPECT_EQ(file_text(older), first + "12345678\n\n");
  EXPECT_EQ(file_text(log), "crossing\n");

  // A second rotation replaces the older file.
  const std::string second(kPresenceLogLimit - 3, 'b');
  std::ofstream(log, std::ios::binary | std::ios::trunc) << second;
  ASSERT_TRUE(append_presence_debug_line("next"));
  EXPECT_EQ(file_text(older), second);
  EXPECT_EQ(file_text(log), "next\n");
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"presence-debug.log", "presence-debug.log.1"}));
}

TEST_F(PresenceDebugLog, FailuresNameTheirStepAndCreateNothingMore) {
  // The folder's name taken by a regular file.
  std::ofstream(folder) << "not a folder";
  auto blocked = log_through_the_table("x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("Could not create presence debug directory: ", 0), 0u) << blocked.error();
  EXPECT_GT(blocked.error().size(), std::string("Could not create presence debug directory: ").size());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Tarnwick Messenger"});
  EXPECT_EQ(file_text(folder), "not a folder");
  fs::remove(folder);

  // The log's name taken by a folder.
  fs::create_directories(log);
  auto unopened = log_through_the_table("x");
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().rfind("Could not open presence debug log: ", 0), 0u) << unopened.error();
  fs::remove(log);

  // Neither variable set.
  ScopedEnv no_state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto nowhere = log_through_the_table("x");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "XDG_STATE_HOME is unavailable: neither XDG_STATE_HOME nor HOME is set.");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Tarnwick Messenger"});
}

// Runs the diagnostics row as the handler does, on a runtime of its own.
class DiagnosticsRunner {
 public:
  std::shared_future<CommandAnswer> start(std::shared_ptr<const AppState> state) {
    ManagedState managed;
    managed.manage(std::move(state));
    const CommandRow* row = find_command("desktop_diagnostics");
    auto call = read_inputs(*row, nlohmann::json::object(), managed, nullptr, nullptr);
    EXPECT_TRUE(call) << call.error();
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    std::shared_future<CommandAnswer> future = answered->get_future().share();
    row->deferred_body(*call, runtime_.executor(),
                       [answered](CommandAnswer answer) { answered->set_value(std::move(answer)); });
    return future;
  }
  CommandAnswer run(std::shared_ptr<const AppState> state) {
    auto future = start(std::move(state));
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return lumerk::err(std::string("no answer"));
    return future.get();
  }
  ordered_json run_json(std::shared_ptr<const AppState> state) {
    auto answer = run(std::move(state));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? ordered_json::parse(*answer) : ordered_json();
  }

 private:
  lumerk::Runtime runtime_{2, 2};
};

// The answer with each value replaced by its kind; objects keep their
// members' order.
ordered_json shape(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, member] : value.items()) out[key] = shape(member);
    return out;
  }
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_string()) return "text";
  return "other";
}

ordered_json golden(const std::string& name) {
  return ordered_json::parse(file_text(lumerk::testing::source_dir() / "src/app/commands/tests/data" / name));
}

const ordered_json kRuntime = ordered_json::parse(R"({"centralServerDependency":false,"networkPlane":"Lumerk only"})");

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : object.items()) keys.push_back(key);
  return keys;
}

TEST(Diagnostics, SignedOutAndAfterMessagesBetweenTwoDevices) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  messenger::testing::DeviceWorld w;
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(w.start_device(i)) << "device " << i;
  auto route = w.wait_for_route(1);
  ASSERT_TRUE(route) << w.readiness_text();
  ASSERT_TRUE(w.wait_for_route(0)) << w.readiness_text();
  auto& sender = w.device(0);
  auto app_state = std::make_shared<AppState>(AppState{sender.state, sender.service});
  DiagnosticsRunner runner;

  // Nobody signed in: the small secure object, the members in their order.
  const ordered_json signed_out = runner.run_json(app_state);
  EXPECT_EQ(shape(signed_out), golden("diagnostics_signed_out_shape.json")) << signed_out.dump(1);
  EXPECT_EQ(signed_out["appVersion"], std::string(app_config::kVersion));
  EXPECT_EQ(signed_out["secure"].dump(),
            R"({"ready":false,"decryptFailures":0,"authenticatedDecrypts":0,"proofsPassed":0,)"
            R"("lastRouteRegisteredAt":null,"lastRendezvousPublishedAt":null,"ownRendezvousRecordKey":null,)"
            R"("lastRouteDiscoverySource":null,"cachedRendezvousRecords":0})");
  EXPECT_EQ(signed_out["runtime"], kRuntime);
  EXPECT_EQ(signed_out["lumerk"]["txAppMessages"], 0);
  EXPECT_TRUE(signed_out["lumerk"]["privateRouteActive"].get<bool>());

  // Alice signs in on device 0, writes three messages to Carol (42) and
  // sends them; Carol's device acknowledges two.
  {
    messenger::SecureContext context;
    context.user_id = 7;
    context.username = "Alice";
    context.device_id = "dev-1";
    context.storage_key = messenger::crypto::SecretKey(messenger::backup_testing::test_storage_key(7));
    messenger::IdentityKeyPair keys;
    keys.secret_key = messenger::crypto::SecretKey(messenger::backup_testing::test_secret_key(7));
    keys.public_key = messenger::crypto::x25519_public_key(keys.secret_key.bytes);
    context.identity_keypair = keys;
    sender.state->context.set(context);
    std::vector<std::string> wire_ids;
    for (int k = 0; k < 3; ++k) {
      auto event = messenger::new_message_event(context, "dm", 42, "hello " + std::to_string(k), std::nullopt);
      auto stored = messenger::store_local_message(*sender.state, context, event, 42, true);
      ASSERT_TRUE(stored) << stored.error();
      messenger::backup_testing::exec_sql(
          *sender.state, "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,"
                         "delivered_at,failed) VALUES(7,'" +
                             event.wire_id + "',42,NULL,0)");
      wire_ids.push_back(event.wire_id);
      auto sent = w.run(sender.service.send_app_message(*route, std::vector<uint8_t>(100 + k, 0x5a)));
      ASSERT_TRUE(sent) << sent.error();
    }
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(messenger::save_delivery_ack(*sender.state, context, wire_ids[k], 42));
  }
  w.cores().run_until([&] { return !w.device(1).seen->incoming_copies().empty(); }, 20'000);

  const ordered_json signed_in = runner.run_json(app_state);
  EXPECT_EQ(keys_of(signed_in), (std::vector<std::string>{"appVersion", "lumerk", "secure", "runtime", "logFile"}));
  EXPECT_EQ(keys_of(signed_in["lumerk"]), keys_of(signed_out["lumerk"]));
  EXPECT_EQ(signed_in["runtime"], kRuntime);
  const auto& secure = signed_in["secure"];
  EXPECT_EQ(keys_of(secure), (std::vector<std::string>{"ready",
                                                       "fingerprint",
                                                       "deviceId",
                                                       "transport",
                                                       "encryption",
                                                       "messages",
                                                       "txMessages",
                                                       "rxMessages",
                                                       "deliveryRows",
                                                       "deliveredRecipients",
                                                       "pendingDeliveries",
                                                       "failedDeliveries",
                                                       "retries",
                                                       "quarantine",
                                                       "decryptFailures",
                                                       "authenticatedDecrypts",
                                                       "proofsPassed",
                                                       "lastRouteRegisteredAt",
                                                       "lastRendezvousPublishedAt",
                                                       "ownRendezvousRecordKey",
                                                       "lastRouteDiscoverySource",
                                                       "lastPeerRouteError",
                                                       "cachedRendezvousRecords",
                                                       "trustModel"}));
  EXPECT_EQ(secure["txMessages"], 3);
  EXPECT_EQ(secure["rxMessages"], 0);
  EXPECT_EQ(secure["deliveryRows"], 3);
  EXPECT_EQ(secure["deliveredRecipients"], 2);
  EXPECT_EQ(secure["pendingDeliveries"], 1);
  const auto& lumerk = signed_in["lumerk"];
  EXPECT_EQ(lumerk["txAppMessages"], 3);
  EXPECT_EQ(lumerk["lastTxBytes"], 102);
  EXPECT_TRUE(lumerk["lastTxAt"].is_string());
  EXPECT_EQ(lumerk["lastTxPayloadSha256"].get<std::string>().size(), 64u);
  // Nothing was received on device 0, and nothing touched the DHT.
  for (auto key : {"lastRxAt", "lastRxBytes", "lastRxPayloadSha256", "lastDhtReadAt", "lastDhtWriteAt",
                   "lastDhtRecordKey", "lastDhtWriter", "lastDhtValueSha256", "startupError"})
    EXPECT_TRUE(lumerk[key].is_null()) << key;
  EXPECT_EQ(lumerk["rxAppMessages"], 0);

  // The receiving device counted what arrived.
  const ordered_json receiver =
      runner.run_json(std::make_shared<AppState>(AppState{w.device(1).state, w.device(1).service}));
  EXPECT_GE(receiver["lumerk"]["rxAppMessages"].get<uint64_t>(), 1u);
  EXPECT_TRUE(receiver["lumerk"]["lastRxAt"].is_string());
}

class LockedDatabase : public ::testing::Test {
 protected:
  static std::shared_ptr<AppState> signed_in(messenger::backup_testing::History& h) {
    h.add_identity(7, "Alice");
    h.sign_in(7, "Alice");
    return std::make_shared<AppState>(AppState{h.state, messenger::make_network_service(nullptr, nullptr, nullptr)});
  }
};

TEST_F(LockedDatabase, OtherMainCommandsAreAnsweredWhileDiagnosticsWaits) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  lumerk::testing::TempDir state_home;
  ScopedEnv env("XDG_STATE_HOME", state_home.path().string());
  messenger::backup_testing::History h("diagnostics-locked");
  auto state = signed_in(h);
  DiagnosticsRunner runner;

  // A writer holds the database exclusively, which only the file's one
  // open connection can: the state's idle resident connection goes first.
  h.state->resident_connection.reset();
  auto writer = messenger::open_local_database(h.s().database_path);
  ASSERT_TRUE(writer) << writer.error();
  auto locked = messenger::execute_batch(
      **writer, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO secure_quarantine(account_user_id,"
                "sender_public_key,payload,reason,received_at) VALUES(7,'pk',x'00','bad','2026-01-01T00:00:00Z')");
  ASSERT_TRUE(locked) << locked.error().to_string();

  auto pending = runner.start(state);
  // The handler is free at once: another main-thread command is answered
  // while the diagnostics read waits for the writer.
  auto logged = log_through_the_table("while diagnostics waits");
  ASSERT_TRUE(logged) << logged.error();
  EXPECT_EQ(*logged, "null");
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  ASSERT_TRUE(messenger::execute_batch(**writer, "COMMIT"));
  writer->reset();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answer = pending.get();
  ASSERT_TRUE(answer) << answer.error();
  auto secure = ordered_json::parse(*answer)["secure"];
  EXPECT_TRUE(secure.contains("messages")) << secure.dump();
  EXPECT_EQ(secure["quarantine"], 1);
}

TEST_F(LockedDatabase, AFailingReadAnswersTheSecureTextAlone) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  messenger::backup_testing::History h("diagnostics-failing");
  auto state = signed_in(h);
  h.exec("ALTER TABLE secure_messages RENAME TO moved_away");
  DiagnosticsRunner runner;
  auto answer = runner.run(state);
  ASSERT_FALSE(answer);
  auto direct = messenger::build_secure_diagnostics(h.s());
  ASSERT_FALSE(direct);
  EXPECT_EQ(answer.error(), direct.error());
  EXPECT_EQ(answer.error().rfind("Could not read secure diagnostics message counts: ", 0), 0u) << answer.error();
}

TEST(DiagnosticsText, FiveMembersInOrderAroundTheSecureText) {
  messenger::NetworkMetrics metrics;
  metrics.status = "Lumerk: starting…";
  metrics.listener_port = 5151;
  metrics.startup_error = std::string("bad \xff byte");
  const std::string text = diagnostics_text(metrics, R"({"ready":false})");
  auto parsed = ordered_json::parse(text);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"appVersion", "lumerk", "secure", "runtime", "logFile"}));
  // No log file open: none named.
  EXPECT_TRUE(parsed["logFile"].is_null());
  EXPECT_EQ(parsed["appVersion"], "1.0.9");
  EXPECT_EQ(parsed["lumerk"].dump(),
            messenger::network_status_json(metrics).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  EXPECT_EQ(parsed["lumerk"]["status"], "Lumerk: starting…");
  EXPECT_EQ(parsed["lumerk"]["listenerPort"], 5151);
  // A cause that is not UTF-8 cannot break the answer.
  EXPECT_EQ(parsed["lumerk"]["startupError"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(parsed["secure"], ordered_json::parse(R"({"ready":false})"));
  EXPECT_EQ(parsed["runtime"], kRuntime);
  // With one open, its path.
  lumerk::testing::TempDir dir;
  const std::string log = (dir.path() / "state" / "tarnwick.messenger" / "tarnwick-messenger.log").string();
  ASSERT_TRUE(messenger::open_program_log(log));
  EXPECT_EQ(ordered_json::parse(diagnostics_text(metrics, R"({"ready":false})"))["logFile"], log);
  messenger::close_program_log();
}

}  // namespace
}  // namespace tarnwick_app
