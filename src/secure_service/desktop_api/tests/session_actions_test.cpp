// The session, sign-in, sign-out, settings and heartbeat actions through the
// page's command, on whole devices of the simulated network with their real
// history files and vaults (a private keyring): the sign-in answers and the
// background publication another device reads, the sign-out table (nobody
// signed in, no record credentials, the offline record another device
// reads, a database refusing the sign-out), the settings save with its
// forced history cleanup, and the heartbeat (the stored presence, the idle
// time in the published record, the retries that ride on a working
// publication, and the failures of the retention and the two retries, one
// line each).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/history_retention.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/accounts/vault/secret_service_check.h"
#include "src/secure_service/contacts/contact_answers.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/session_actions.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::session_actions_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kOld = "2020-01-01T00:00:00Z";

std::string text_of(const ApiAnswer& answer) { return answer ? *answer : "error: " + answer.error(); }
std::string error_of(std::string_view text) { return "error: " + std::string(text); }

// Whether every object of the value, at any depth, lists its keys in
// ascending byte order.
bool keys_ascending(const nlohmann::ordered_json& value) {
  std::optional<std::string> last;
  for (auto it = value.begin(); value.is_object() && it != value.end(); ++it) {
    if (last && !(*last < it.key())) return false;
    last = it.key();
  }
  for (const auto& member : value)
    if ((member.is_object() || member.is_array()) && !keys_ascending(member)) return false;
  return true;
}

// The "[Secure] " lines of a captured standard error.
std::vector<std::string> secure_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[Secure] ")) lines.push_back(line);
  return lines;
}

// On the process's wall clock, which the history retention reads.
std::string days_ago(int64_t days) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_rfc3339_utc(std::chrono::duration_cast<std::chrono::seconds>(now).count() - days * 86400);
}

constexpr std::string_view kPruneFailed = "Could not automatically prune encrypted local history: ";

// Ann is device 0, Ben device 1.
class SessionActionsOnSim : public ::testing::Test {
 protected:
  // The cores, both devices with their routes.
  void start_network() {
    ASSERT_TRUE(w.start_public_cores());
    for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.start_device(i)) << "device " << i;
    for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.wait_for_route(i)) << i << w.readiness_text();
  }
  // `name` signed up on device `i` (without the action's publication),
  // then, with `publish`, its records published.
  void sign_up(std::size_t i, const std::string& name, bool publish) {
    auto up = sign_up_local_identity(state(i), name);
    ASSERT_TRUE(up) << up.error();
    if (!publish) return;
    auto published = w.run(publish_identity_directory(service(i).current_route_blob(), w.device(i).state, service(i)));
    ASSERT_TRUE(published) << published.error();
  }

  // Runs until device 0's background publication has ended well (sign-out
  // forgets when the last one did).
  bool published_in_background() {
    return w.cores().run_until([&] { return state(0).last_route_registered_at.get().has_value(); }, 120'000);
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  std::optional<SecureContext> context(std::size_t i) { return state(i).context.get(); }

  std::string call(std::size_t i, std::string action, std::optional<json> body = json::object()) {
    return text_of(
        w.run(desktop_api(w.device(i).state, service(i), std::move(action), "POST", std::move(body), std::nullopt)));
  }
  json session(std::size_t i) { return json::parse(call(i, "session")); }

  void sql(std::size_t i, const std::string& statement, const SqlValues& values = {}) {
    auto db = open_local_database(state(i).database_path);
    ASSERT_TRUE(db) << db.error();
    auto done = execute_cached(**db, statement, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << statement;
  }
  std::string text(std::size_t i, const std::string& query, const SqlValues& values = {}) {
    auto db = open_local_database(state(i).database_path);
    if (!db) return "<no database>";
    return table_rows::text(**db, query, values);
  }
  std::string meta(std::size_t i, const std::string& key) {
    return text(i, "SELECT value FROM local_meta WHERE key=?", {key});
  }
  // A message of the signed-in account on device `i`, written `days` ago.
  void old_message(std::size_t i, const std::string& wire_id, int64_t days) {
    sql(i,
        "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
        "sender_username,body_nonce,body_cipher,created_at,is_self) VALUES(?,?,'dm',42,42,'Bob',x'00',x'00',?,0)",
        {wire_id, context(i)->user_id, days_ago(days)});
  }
  std::string message_ids(std::size_t i) {
    return text(i, "SELECT COALESCE(group_concat(wire_id, ','), '') FROM (SELECT wire_id FROM secure_messages "
                   "ORDER BY wire_id)");
  }

  // Device `i`'s own rendezvous record as device `reader` reads it.
  std::optional<RendezvousRecord> record_of(std::size_t i, std::size_t reader) {
    const std::optional<SecureContext> c = context(i);
    if (!c || !c->rendezvous_record_key) {
      ADD_FAILURE() << "device " << i << " holds no record key";
      return std::nullopt;
    }
    auto read = w.run(service(reader).read_dht_record_value(*c->rendezvous_record_key));
    EXPECT_TRUE(read) << read.error();
    if (!read) return std::nullopt;
    auto record = parse_rendezvous_record(read->data);
    EXPECT_TRUE(record);
    return record ? std::optional<RendezvousRecord>(*record) : std::nullopt;
  }
  // The same by the record key, after the device has signed out.
  std::optional<RendezvousRecord> record_at(const std::string& key, std::size_t reader) {
    auto read = w.run(service(reader).read_dht_record_value(key));
    EXPECT_TRUE(read) << read.error();
    if (!read) return std::nullopt;
    auto record = parse_rendezvous_record(read->data);
    EXPECT_TRUE(record);
    return record ? std::optional<RendezvousRecord>(*record) : std::nullopt;
  }

  DeviceWorld w{DeviceWorldOptions{57, 2, 6}};
};

TEST_F(SessionActionsOnSim, SignInAnswersAndTheBackgroundPublication) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_network();
  if (HasFatalFailure()) return;

  const json before = session(0);
  EXPECT_EQ(before.at("authenticated"), false);
  EXPECT_EQ(before.at("user"), nullptr);
  const std::optional<json> refused_names[] = {std::nullopt,
                                               json::object(),
                                               json{{"displayName", ""}},
                                               json{{"displayName", "   "}},
                                               json{{"displayName", std::string(49, 'a')}},
                                               json{{"displayName", 5}, {"identifier", "Ann"}}};
  for (const auto& body : refused_names) {
    EXPECT_EQ(call(0, "identity_sign_up", body), error_of("Display name must be between 1 and 48 characters."))
        << (body ? body->dump() : "-");
    EXPECT_EQ(call(0, "login", body), error_of("Display name must be between 1 and 48 characters."))
        << (body ? body->dump() : "-");
  }
  EXPECT_EQ(
      call(0, "identity_sign_in", json{{"displayName", "Ann"}}),
      error_of("No local identity named 'Ann' exists on this computer's user account. Use Sign Up to create it."));
  EXPECT_FALSE(context(0));

  const std::string up = call(0, "identity_sign_up", json{{"displayName", "Ann"}});
  ASSERT_FALSE(up.starts_with("error: ")) << up;
  const auto ordered = nlohmann::ordered_json::parse(up);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "ok", "secure", "session"}));
  EXPECT_TRUE(keys_ascending(ordered)) << up;
  const json answer = json::parse(up);
  EXPECT_EQ(answer.at("message").get<std::string>(), "Local identity ready.");
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("secure").at("ready"), true);
  EXPECT_EQ(answer.at("session").at("authenticated"), true);
  EXPECT_EQ(answer.at("session").at("user").at("username"), "Ann");
  EXPECT_EQ(answer.at("session").at("secure"), answer.at("secure"));
  const int64_t ann = answer.at("session").at("user").at("id").get<int64_t>();
  ASSERT_TRUE(context(0));
  EXPECT_EQ(context(0)->user_id, ann);
  EXPECT_EQ(meta(0, "signed_out"), "0");
  EXPECT_EQ(session(0), answer.at("session"));

  // The background publication runs to its end, and Ben reads Ann's
  // online record with this device's route.
  ASSERT_TRUE(published_in_background());
  std::optional<RendezvousRecord> online = record_of(0, 1);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->user_id, ann);
  EXPECT_EQ(online->username, "Ann");
  EXPECT_EQ(online->device_id, context(0)->device_id);
  EXPECT_EQ(online->status, "online");
  const std::optional<Bytes> route = service(0).current_route_blob();
  ASSERT_TRUE(route);
  EXPECT_EQ(online->route_blob, encode_base64(*route));

  // Signed out, then in again by either name and any letter case: the same
  // answer and identity.
  EXPECT_EQ(call(0, "logout"), R"({"ok":true})");
  EXPECT_EQ(session(0).at("authenticated"), false);
  const std::string in = call(0, "identity_sign_in", json{{"displayName", "ann"}});
  const std::string login = call(0, "login", json{{"identifier", "ANN"}});
  EXPECT_EQ(login, in);
  const json signed_in = json::parse(in);
  EXPECT_EQ(signed_in.at("session").at("user").at("id"), ann);
  EXPECT_EQ(signed_in.at("secure"), answer.at("secure"));
  EXPECT_EQ(signed_in.at("message").get<std::string>(), "Local identity ready.");
  EXPECT_EQ(meta(0, "signed_out"), "0");
  // The sign-in's publication reopens the record the offline one went to.
  ASSERT_TRUE(published_in_background());
  EXPECT_EQ(record_of(0, 1)->status, "online");
}

// Without a usable Secret Service nothing touches the vault: the signed-out
// session names the cause and sign-up and sign-in refuse with it, asking
// the service again each time; once it is there the cause is gone.
TEST_F(SessionActionsOnSim, WithoutASecretServiceSignUpAndSignInAreRefused) {
  auto usable = std::make_shared<std::atomic<bool>>(false);
  auto probes = std::make_shared<std::atomic<int>>(0);
  state(0).secret_service =
      std::make_shared<SecretServiceCheck>([usable, probes]() -> lumerk::Result<void, std::string> {
        ++*probes;
        if (*usable) return {};
        return lumerk::err(std::string("gone"));
      });
  const std::string cause = "No Secret Service is running or unlocked in this session: gone";
  // The program's first probe, as its network task makes it at start.
  EXPECT_EQ(state(0).secret_service->check(), cause);
  EXPECT_EQ(session(0).at("secretServiceMissing"), cause);
  EXPECT_EQ(probes->load(), 1);
  EXPECT_EQ(call(0, "identity_sign_up", json{{"displayName", "Ann"}}), error_of(cause));
  EXPECT_EQ(call(0, "identity_sign_in", json{{"displayName", "Ann"}}), error_of(cause));
  EXPECT_EQ(probes->load(), 3);
  EXPECT_FALSE(context(0));
  *usable = true;
  EXPECT_EQ(
      call(0, "identity_sign_in", json{{"displayName", "Ann"}}),
      error_of("No local identity named 'Ann' exists on this computer's user account. Use Sign Up to create it."));
  EXPECT_FALSE(session(0).contains("secretServiceMissing"));
}

TEST_F(SessionActionsOnSim, LogoutTable) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_network();
  if (HasFatalFailure()) return;
  const auto network_work = [&] {
    const NetworkMetrics m = service(0).network_metrics_snapshot();
    return std::vector<uint64_t>{m.dht_writes, m.dht_failures, m.dht_reads, m.tx_app_messages, m.tx_failures};
  };

  // Nobody signed in: the flag is stored all the same, nothing is sent.
  std::vector<uint64_t> work = network_work();
  EXPECT_EQ(call(0, "logout", std::nullopt), R"({"ok":true})");
  EXPECT_EQ(meta(0, "signed_out"), "1");
  EXPECT_EQ(network_work(), work);

  // Signed in, never published: no record credentials in the vault.
  sign_up(0, "Ann", false);
  if (HasFatalFailure()) return;
  work = network_work();
  EXPECT_EQ(call(0, "logout"), R"({"ok":true})");
  EXPECT_EQ(network_work(), work);
  EXPECT_FALSE(context(0));
  EXPECT_EQ(meta(0, "signed_out"), "1");
  EXPECT_EQ(meta(0, "active_user_id"), "<none>");

  // Signed in and published: Ben reads the offline record.
  ASSERT_TRUE(sign_in_local_identity(state(0), "Ann"));
  auto published = w.run(publish_identity_directory(service(0).current_route_blob(), w.device(0).state, service(0)));
  ASSERT_TRUE(published) << published.error();
  const SecureContext ann = *context(0);
  ASSERT_TRUE(ann.rendezvous_record_key);
  const uint64_t writes = service(0).network_metrics_snapshot().dht_writes;
  EXPECT_EQ(call(0, "logout"), R"({"ok":true})");
  EXPECT_EQ(service(0).network_metrics_snapshot().dht_writes, writes + 1);
  EXPECT_FALSE(context(0));
  EXPECT_EQ(meta(0, "signed_out"), "1");
  std::optional<RendezvousRecord> offline = record_at(*ann.rendezvous_record_key, 1);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, "offline");
  EXPECT_EQ(offline->route_blob, "");
  EXPECT_EQ(offline->away_message, "");
  EXPECT_EQ(offline->app_version, "1.0.9");
  EXPECT_EQ(offline->user_id, ann.user_id);
  EXPECT_EQ(offline->device_id, ann.device_id);
  EXPECT_EQ(offline->identity_directory_record_key, *ann.identity_record_key);
  const int64_t lifetime = parse_rfc3339(offline->expires_at).value().seconds -
                           parse_rfc3339(offline->updated_at).value().seconds;
  EXPECT_GE(lifetime, 180);
  EXPECT_LE(lifetime, 181);
  // The node keeps running: it still reads the network.
  EXPECT_TRUE(service(0).network_ready_check());
  EXPECT_TRUE(record_at(*ann.rendezvous_record_key, 0));

  // A database that refuses the sign-out flag, then the removal of the
  // active id: that failure's text, and Ann stays signed in.
  // (Past a stored flag, the session snapshot reads as signed out although
  // the context stays.)
  const struct {
    const char* name;
    std::string trigger;
    std::string expected;
    std::string flag;
  } refusals[] = {
      {"flag",
       "CREATE TRIGGER refuse BEFORE INSERT ON local_meta WHEN NEW.key='signed_out' AND NEW.value='1' BEGIN "
       "SELECT RAISE(ABORT,'the flag is refused'); END",
       "error: Could not save local sign-out state: ", "0"},
      {"active id",
       "CREATE TRIGGER refuse BEFORE DELETE ON local_meta WHEN OLD.key='active_user_id' BEGIN "
       "SELECT RAISE(ABORT,'the id is refused'); END",
       "error: Could not clear active local identity: ", "1"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(sign_in_local_identity(state(0), "Ann"));
    sql(0, r.trigger);
    const std::string refused = call(0, "logout");
    EXPECT_TRUE(refused.starts_with(r.expected)) << refused;
    EXPECT_NE(refused.find("is refused"), std::string::npos) << refused;
    ASSERT_TRUE(context(0));
    EXPECT_EQ(context(0)->user_id, ann.user_id);
    EXPECT_EQ(meta(0, "signed_out"), r.flag);
    EXPECT_EQ(meta(0, "active_user_id"), std::to_string(ann.user_id));
    if (r.flag == "0") EXPECT_EQ(session(0).at("authenticated"), true);
    sql(0, "DROP TRIGGER refuse");
    EXPECT_EQ(call(0, "logout"), R"({"ok":true})");
    EXPECT_FALSE(context(0));
  }
}

// The settings touch no network: the devices' cores are not started.
TEST_F(SessionActionsOnSim, SettingsSaveWithItsForcedCleanup) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  EXPECT_EQ(call(0, "save_settings", json{{"idleMinutes", 5}}),
            error_of("Secure messaging is not initialized for this account."));
  sign_up(0, "Ann", false);
  if (HasFatalFailure()) return;

  const struct {
    json body;
    json retention, idle;
  } cases[] = {
      {{{"messageRetentionDays", 2}}, 0, 10},
      {{{"idleMinutes", 20}}, 0, 10},
      {{{"messageRetentionDays", 365}, {"idleMinutes", 30}}, 365, 30},
      {{{"messageRetentionDays", "7"}, {"idleMinutes", 15.0}}, 0, 10},
      {{{"messageRetentionDays", 30}, {"idleMinutes", 15}, {"shareIdleStatus", true}}, 30, 15},
  };
  for (const auto& c : cases) {
    const std::string saved = call(0, "save_settings", c.body);
    ASSERT_FALSE(saved.starts_with("error: ")) << saved;
    const json answer = json::parse(saved);
    EXPECT_EQ(answer.at("ok"), true);
    EXPECT_EQ(answer.at("settings").at("messageRetentionDays"), c.retention) << c.body;
    EXPECT_EQ(answer.at("settings").at("idleMinutes"), c.idle) << c.body;
    EXPECT_EQ(session(0).at("settings"), answer.at("settings")) << c.body;
  }

  // Thirty days kept; lowered to seven, the older history goes at once,
  // although a cleanup ran a moment ago.
  old_message(0, "a-ten-days", 10);
  old_message(0, "b-two-days", 2);
  EXPECT_EQ(run_history_retention_cleanup(state(0), true).value(), 0);
  EXPECT_EQ(message_ids(0), "a-ten-days,b-two-days");
  const std::string lowered = call(0, "save_settings", json{{"messageRetentionDays", 7}});
  EXPECT_EQ(json::parse(lowered).at("settings").at("messageRetentionDays"), 7) << lowered;
  EXPECT_EQ(message_ids(0), "b-two-days");

  // A history that refuses the deletion: the cleanup's text, and the new
  // settings stay stored.
  sql(0, "CREATE TRIGGER keep BEFORE DELETE ON secure_messages BEGIN SELECT RAISE(ABORT,'history is kept'); END");
  const std::string failed = call(0, "save_settings", json{{"messageRetentionDays", 1}, {"idleMinutes", 5}});
  EXPECT_TRUE(failed.starts_with(error_of(kPruneFailed))) << failed;
  EXPECT_NE(failed.find("history is kept"), std::string::npos) << failed;
  EXPECT_EQ(message_ids(0), "b-two-days");
  const json after = session(0).at("settings");
  EXPECT_EQ(after.at("messageRetentionDays"), 1);
  EXPECT_EQ(after.at("idleMinutes"), 5);
}

TEST_F(SessionActionsOnSim, HeartbeatStoresPresenceAndPublishesTheIdleTime) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_network();
  if (HasFatalFailure()) return;
  EXPECT_EQ(call(0, "heartbeat"), error_of("Secure messaging is not initialized for this account."));
  sign_up(0, "Ann", true);
  if (HasFatalFailure()) return;
  const int64_t ann = context(0)->user_id;
  const auto presence = [&] {
    return text(0, "SELECT status||'|'||away_message FROM local_identities WHERE user_id=?", {ann});
  };

  std::string long_away;
  for (int i = 0; i < 200; ++i) long_away += "\u00e9";
  const struct {
    json body;
    std::string stored;
  } cases[] = {
      {{{"status", "busy"}}, "online|"},
      {{{"status", "away"}, {"awayMessage", "  lunch  "}}, "away|lunch"},
      {{{"status", "invisible"}, {"awayMessage", long_away}}, "invisible|" + long_away.substr(0, 160 * 2)},
      {{{"status", 3}, {"awayMessage", false}}, "online|"},
      {json::object(), "online|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(0, "heartbeat", c.body), R"({"ok":true})") << c.body;
    EXPECT_EQ(presence(), c.stored) << c.body;
  }

  // Only a JSON integer counts as the last activity.
  const std::string kept = "2001-01-01T00:00:00Z";
  state(0).idle_since.set(kept);
  EXPECT_EQ(call(0, "heartbeat", json{{"lastActivityMs", "123"}}), R"({"ok":true})");
  EXPECT_EQ(state(0).idle_since.get(), kept);
  EXPECT_EQ(call(0, "heartbeat", json{{"lastActivityMs", 1.0e12}}), R"({"ok":true})");
  EXPECT_EQ(state(0).idle_since.get(), kept);
  // Not shared: an old time clears it.
  EXPECT_EQ(call(0, "heartbeat", json{{"lastActivityMs", int64_t{1'000'000'000'000}}}), R"({"ok":true})");
  EXPECT_EQ(state(0).idle_since.get(), std::nullopt);

  // Shared: the idle time reaches the record Ben reads (a new status lets
  // the publication through at once).
  ASSERT_TRUE(call(0, "save_settings", json{{"shareIdleStatus", true}}).find("\"ok\":true") != std::string::npos);
  EXPECT_EQ(call(0, "heartbeat",
                 json{{"status", "away"}, {"awayMessage", "out"}, {"lastActivityMs", int64_t{1'000'000'000'000}}}),
            R"({"ok":true})");
  EXPECT_EQ(state(0).idle_since.get(), "2001-09-09T01:46:40Z");
  std::optional<RendezvousRecord> idle = record_of(0, 1);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->idle_since, "2001-09-09T01:46:40Z");
  EXPECT_EQ(idle->status, "away");
  EXPECT_EQ(idle->away_message, "out");
}

// Ann has a due contact request to Ben and a due bootstrap row of her
// group with him; her heartbeats serve both only when they publish (the
// node is cut from the network last: it may take long to come back).
TEST_F(SessionActionsOnSim, HeartbeatRetriesRideOnAWorkingPublication) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_network();
  if (HasFatalFailure()) return;
  sign_up(0, "Ann", true);
  sign_up(1, "Ben", true);
  if (HasFatalFailure()) return;
  const SecureContext ben = *context(1);
  const auto arrived = [&] { return w.device(1).seen->incoming_copies().size(); };

  // The request, then Ben as a buddy and the group with him.
  const json invite = json::parse(call(1, "contact_invite"));
  const json imported = json::parse(call(0, "import_contact", json{{"invite", invite.at("invite")}}));
  ASSERT_EQ(imported.value("pending", false), true) << imported;
  {
    auto db = open_local_database(state(0).database_path);
    ASSERT_TRUE(db);
    trust_testing::insert_buddy(**db, context(0)->user_id, ben.user_id, "Ben",
                                encode_base64(ben.identity_keypair->public_key));
  }
  const std::string created = call(0, "group_create", json{{"name", "Club"}, {"memberIds", {ben.user_id}}});
  ASSERT_FALSE(created.starts_with("error: ")) << created;
  ASSERT_TRUE(w.cores().run_until([&] { return arrived() >= 2; }, 60'000));
  sql(0, "UPDATE local_contact_requests SET next_attempt_at=?,updated_at=?", {std::string(kOld), std::string(kOld)});
  sql(0, "UPDATE local_group_bootstrap_delivery SET delivered_at=NULL,next_attempt_at=?,updated_at=?",
      {std::string(kOld), std::string(kOld)});
  const auto request_row = [&] {
    return text(0, "SELECT status||'|'||next_attempt_at||'|'||updated_at||'|'||COALESCE(last_error,'-') FROM "
                   "local_contact_requests WHERE direction='outgoing'");
  };
  const auto bootstrap_row = [&] {
    return text(0, "SELECT COALESCE(delivered_at,'-')||'|'||attempt_count||'|'||COALESCE(next_attempt_at,'-')||'|'||"
                   "updated_at||'|'||COALESCE(last_error,'-') FROM local_group_bootstrap_delivery");
  };
  const std::string due_request = request_row();
  const std::string due_bootstrap = bootstrap_row();
  ASSERT_EQ(due_request, "pending|" + std::string(kOld) + "|" + std::string(kOld) + "|-");
  ASSERT_TRUE(due_bootstrap.starts_with("-|1|" + std::string(kOld))) << due_bootstrap;

  const auto make_due = [&] {
    sql(0, "UPDATE local_contact_requests SET next_attempt_at=?,updated_at=?", {std::string(kOld), std::string(kOld)});
    sql(0, "UPDATE local_group_bootstrap_delivery SET delivered_at=NULL,next_attempt_at=?,updated_at=?",
        {std::string(kOld), std::string(kOld)});
  };

  // With the publication working (a new status lets it through the
  // throttle), one heartbeat serves both: Ben is handed the request and the
  // group's notice.
  const std::size_t before = arrived();
  EXPECT_EQ(call(0, "heartbeat", json{{"status", "away"}}), R"({"ok":true})");
  const std::string served_request = request_row();
  EXPECT_NE(served_request, due_request);
  EXPECT_TRUE(served_request.starts_with("pending|")) << served_request;
  EXPECT_TRUE(served_request.ends_with("|-")) << served_request;
  const std::string served_bootstrap = bootstrap_row();
  EXPECT_FALSE(served_bootstrap.starts_with("-|")) << served_bootstrap;
  EXPECT_TRUE(served_bootstrap.find("|2|-|") != std::string::npos) << served_bootstrap;
  EXPECT_TRUE(w.cores().run_until([&] { return arrived() >= before + 2; }, 60'000));

  // A failing retention, contact and group step: one line each, and ok.
  ASSERT_TRUE(call(0, "save_settings", json{{"messageRetentionDays", 1}}).find("\"ok\":true") != std::string::npos);
  old_message(0, "old", 3);
  sql(0, "CREATE TRIGGER keep BEFORE DELETE ON secure_messages BEGIN SELECT RAISE(ABORT,'history is kept'); END");
  state(0).last_retention_run.set(std::nullopt);
  sql(0, "ALTER TABLE local_contact_requests RENAME TO parked_requests");
  sql(0, "ALTER TABLE local_group_bootstrap_delivery RENAME TO parked_bootstrap");
  ::testing::internal::CaptureStderr();
  const std::string answered = call(0, "heartbeat", json{{"status", "away"}});
  const std::vector<std::string> lines = secure_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(answered, R"({"ok":true})");
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with(std::string(kRetentionPending) + std::string(kPruneFailed))) << lines[0];
  EXPECT_NE(lines[0].find("history is kept"), std::string::npos) << lines[0];
  EXPECT_TRUE(
      lines[1].starts_with(std::string(kContactRetryPending) + "Could not prepare contact-request retry queue: "))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with(std::string(kGroupBootstrapRetryPending))) << lines[2];
  EXPECT_NE(lines[2].find("no such table"), std::string::npos) << lines[2];
  sql(0, "ALTER TABLE parked_requests RENAME TO local_contact_requests");
  sql(0, "ALTER TABLE parked_bootstrap RENAME TO local_group_bootstrap_delivery");

  // Both due again, and the node cut from the network: the publication's
  // failure is the answer, and neither row is served.
  make_due();
  const std::string due_again_request = request_row();
  const std::string due_again_bootstrap = bootstrap_row();
  w.cut_off_device(0);
  const std::string failed = call(0, "heartbeat", json{{"status", "online"}});
  EXPECT_TRUE(failed.starts_with("error: ")) << failed;
  EXPECT_NE(failed.find("Lumerk"), std::string::npos) << failed;
  EXPECT_EQ(request_row(), due_again_request);
  EXPECT_EQ(bootstrap_row(), due_again_bootstrap);
}

}  // namespace
}  // namespace messenger::session_actions_tests
