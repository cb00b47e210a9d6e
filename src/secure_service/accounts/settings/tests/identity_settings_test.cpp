// Identity settings on real history files in temp dirs: the defaults and
// their key order, the stored text's reader, the merge, and the save with
// its forced members, its failures and the retention cleanup it runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::settings_tests {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultsText =
    R"({"alertsEnabled":true,"awayAutoReply":true,"compactRoster":false,"idleMinutes":10,)"
    R"("messageRetentionDays":0,"muteAll":false,"presenceNoticesEnabled":true,"shareIdleStatus":false,)"
    R"("soundBuddyOffline":"none","soundBuddyOnline":"none","soundIncoming":"none","soundOutgoing":"none",)"
    R"("soundsEnabled":false,"volumeBuddyOffline":75,"volumeBuddyOnline":75,"volumeIncoming":75,)"
    R"("volumeOutgoing":75})";

constexpr int64_t kUser = 4242;

// A history file with one identity, signed in. A retention cleanup that
// read the settings leaves its time in `last_retention_run`.
struct SignedIn {
  lumerk::testing::TempDir dir;
  std::shared_ptr<MessengerServiceState> state;

  SignedIn() {
    auto made = init_local_schema((dir.path() / "secure-history.sqlite3").string());
    if (!made) ADD_FAILURE() << made.error();
    state = made ? *made : std::make_shared<MessengerServiceState>("unused");
    exec("INSERT INTO local_identities(user_id,username,created_at,updated_at) VALUES(" + std::to_string(kUser) +
         ",'Ada','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
    SecureContext context;
    context.user_id = kUser;
    context.username = "Ada";
    state->context.set(std::move(context));
  }

  void exec(const std::string& sql) {
    auto c = open_local_database(state->database_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(execute_batch(**c, sql)) << sql;
  }
  std::string stored_text() {
    auto c = open_local_database(state->database_path);
    EXPECT_TRUE(c);
    return c ? table_rows::optional_text(**c, "SELECT settings_json FROM local_identities WHERE user_id=?", {kUser})
                   .value_or("(no row)")
             : "(no row)";
  }
  // A received message `days` old.
  void message(int days) {
    exec("INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
         "sender_username,body_nonce,body_cipher,created_at) VALUES('w" +
         std::to_string(days) + "'," + std::to_string(kUser) +
         ",'dm',42,42,'Bob',x'00',x'00',strftime('%Y-%m-%dT%H:%M:%SZ','now','-" + std::to_string(days) + " days'))");
  }
  int64_t messages() { return table_rows::count(*state, "SELECT COUNT(*) FROM secure_messages"); }
  bool cleaned() { return state->last_retention_run.get().has_value(); }
};

TEST(IdentitySettings, DefaultsAndKeyOrder) {
  EXPECT_EQ(default_identity_settings().size(), 17u);
  EXPECT_EQ(default_identity_settings().dump(), kDefaultsText);
  // Members are written in byte order of their keys, unknown ones included.
  json stored = {{"\xc3\xa9t\xc3\xa9", 1}, {"Zoom", 2}, {"theme", "dark"}, {"muteAll", true}};
  const std::string text = normalize_identity_settings(stored).dump();
  EXPECT_EQ(text.substr(0, 26), R"({"Zoom":2,"alertsEnabled":)");
  EXPECT_NE(text.find(R"("muteAll":true,)"), std::string::npos);
  EXPECT_NE(text.find(R"("soundsEnabled":false,"theme":"dark","volumeBuddyOffline")"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 30), "\"volumeOutgoing\":75,\"\xc3\xa9t\xc3\xa9\":1}");
  // Anything but an object is the defaults alone; values keep their type.
  for (const json& other : {json::array({1, 2}), json(30), json("x"), json(nullptr), json(true)}) {
    EXPECT_EQ(normalize_identity_settings(other).dump(), kDefaultsText) << other.dump();
  }
  EXPECT_EQ(normalize_identity_settings(json{{"idleMinutes", "ten"}})["idleMinutes"], "ten");
}

TEST(IdentitySettings, StoredTextReader) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" \t{\"a\":[1,{\"b\":null}]} \r\n\t ", true},
      {"[1,2]", true},
      {"30", true},
      {"\"text\"", true},
      {"null", true},
      {deepest, true},
      {too_deep, false},
      {"", false},
      {"   ", false},
      {"not json", false},
      {"{} {}", false},
      {"{}x", false},
      {"{\"a\":1,}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":1}\f", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.reads) << "'" << c.text.substr(0, 40) << "'";
  }
  EXPECT_EQ(*parse_settings_json(" [1, 2] "), json::array({1, 2}));

  // Every reader: a text that does not read is the defaults, then merged.
  EXPECT_EQ(stored_identity_settings("not json").dump(), kDefaultsText);
  EXPECT_EQ(stored_identity_settings(too_deep).dump(), kDefaultsText);
  EXPECT_EQ(stored_identity_settings("[true]").dump(), kDefaultsText);
  const json merged = stored_identity_settings(R"({"idleMinutes":3,"theme":"dark"})");
  EXPECT_EQ(merged.size(), 18u);
  EXPECT_EQ(merged["idleMinutes"], 3);
  EXPECT_EQ(merged["theme"], "dark");
}

TEST(IdentitySettings, SaveForcesTheOfferedChoices) {
  struct Case {
    json body;
    std::string key;
    json saved;
  };
  const std::vector<Case> cases = {
      {json::object(), "messageRetentionDays", 0},
      {json::array({1, 2}), "idleMinutes", 10},
      {json(7), "alertsEnabled", true},
      {{{"messageRetentionDays", 45}}, "messageRetentionDays", 0},
      {{{"messageRetentionDays", 365}}, "messageRetentionDays", 365},
      {{{"messageRetentionDays", 1}}, "messageRetentionDays", 1},
      {{{"messageRetentionDays", "30"}}, "messageRetentionDays", 0},
      {{{"messageRetentionDays", 30.5}}, "messageRetentionDays", 0},
      {{{"messageRetentionDays", 30.0}}, "messageRetentionDays", 0},
      {{{"messageRetentionDays", -7}}, "messageRetentionDays", 0},
      {{{"messageRetentionDays", nullptr}}, "messageRetentionDays", 0},
      {{{"idleMinutes", 0}}, "idleMinutes", 10},
      {{{"idleMinutes", 60}}, "idleMinutes", 10},
      {{{"idleMinutes", -5}}, "idleMinutes", 10},
      {{{"idleMinutes", 15}}, "idleMinutes", 15},
      {{{"idleMinutes", 5}}, "idleMinutes", 5},
      {{{"idleMinutes", 15.0}}, "idleMinutes", 10},
      {{{"idleMinutes", 18446744073709551615u}}, "idleMinutes", 10},
      {{{"theme", "dark"}}, "theme", "dark"},
      {{{"volumeIncoming", "loud"}}, "volumeIncoming", "loud"},
      {{{"muteAll", "yes"}}, "muteAll", "yes"},
  };
  for (const auto& c : cases) {
    SignedIn s;
    auto answer = save_identity_settings(*s.state, c.body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ok"], true);
    const json& settings = (*answer)["settings"];
    EXPECT_EQ(settings[c.key], c.saved) << c.body.dump();
    if (c.saved.is_number()) EXPECT_TRUE(settings[c.key].is_number_integer()) << c.body.dump();
    EXPECT_EQ(s.stored_text(), settings.dump()) << c.body.dump();
    EXPECT_EQ(answer->dump().substr(0, 23), R"({"ok":true,"settings":{)");
  }
  SignedIn s;
  ASSERT_TRUE(save_identity_settings(*s.state, json::object()));
  EXPECT_EQ(s.stored_text(), kDefaultsText);
}

TEST(IdentitySettings, SaveRunsTheCleanupForcedAfterStoring) {
  SignedIn s;
  s.exec("UPDATE local_identities SET settings_json='not json' WHERE user_id=" + std::to_string(kUser));
  s.message(8);
  s.message(6);
  // Within the hour of the last run: only a forced one reads the settings.
  s.state->last_retention_run.set(MonotonicInstant::clock::now());
  ASSERT_TRUE(save_identity_settings(*s.state, {{"messageRetentionDays", 7}}));
  // The unreadable text was replaced before the cleanup ran.
  EXPECT_EQ(s.messages(), 1);

  // A failing cleanup is the answer; the settings stay saved.
  s.exec("DROP TABLE secure_pending_read_receipts");
  auto failed = save_identity_settings(*s.state, {{"messageRetentionDays", 30}});
  EXPECT_EQ(failed ? std::string("(saved)") : failed.error(),
            "Could not prune old pending read receipts: no such table: secure_pending_read_receipts (code 1)");
  EXPECT_EQ(json::parse(s.stored_text())["messageRetentionDays"], 30);
}

TEST(IdentitySettings, SaveFailures) {
  {
    SignedIn s;
    s.state->context.set(std::nullopt);
    auto r = save_identity_settings(*s.state, json::object());
    EXPECT_EQ(r ? std::string() : r.error(), "Secure messaging is not initialized for this account.");
    EXPECT_FALSE(s.cleaned());
  }
  {
    // A text that is not UTF-8 cannot be written; nothing is stored.
    SignedIn s;
    const std::string before = s.stored_text();
    auto r = save_identity_settings(*s.state, {{"soundIncoming", "\xff"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not encode local settings: ", 0), 0u) << r.error();
    EXPECT_EQ(s.stored_text(), before);
    EXPECT_FALSE(s.cleaned());
  }
  {
    SignedIn s;
    s.exec("CREATE TRIGGER refuse BEFORE UPDATE ON local_identities BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto r = save_identity_settings(*s.state, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not save local settings: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
    EXPECT_FALSE(s.cleaned());
  }
  {
    SignedIn s;
    std::filesystem::remove_all(s.dir.path());
    std::filesystem::create_directories(s.dir.path() / "secure-history.sqlite3");
    auto r = save_identity_settings(*s.state, json::object());
    EXPECT_FALSE(r);
    EXPECT_FALSE(s.cleaned());
  }
}

}  // namespace
}  // namespace messenger::settings_tests
