// Presence on real history files in temp dirs with a manual clock: the
// stored status and away message, when a change starts a new away period,
// the idle-since slot's threshold and text, and the away reply event.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::presence_tests {
namespace {

constexpr int64_t kUser = 77;
// 2026-03-09T09:05:07.999Z
constexpr int64_t kNowUs = 1'773'047'107'999'000;
constexpr int64_t kNowMs = kNowUs / 1000;
constexpr int64_t kMinuteMs = 60'000;

template <class R>
std::string failure_of(const R& result) {
  return result ? std::string("(no failure)") : result.error();
}

// A history file with one identity, signed in.
struct Present {
  lumerk::testing::TempDir dir;
  std::shared_ptr<MessengerServiceState> state;

  Present() {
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
  MessengerServiceState& s() { return *state; }

  void exec(const std::string& sql) {
    auto c = open_local_database(state->database_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(execute_batch(**c, sql)) << sql;
  }
  void set_settings(const std::string& text) {
    exec("UPDATE local_identities SET settings_json='" + text + "' WHERE user_id=" + std::to_string(kUser));
  }
  std::pair<std::string, std::string> presence() {
    auto c = open_local_database(state->database_path);
    EXPECT_TRUE(c);
    if (!c) return {"(no row)", ""};
    auto status = table_rows::optional_text(**c, "SELECT status FROM local_identities WHERE user_id=?", {kUser});
    auto away = table_rows::optional_text(**c, "SELECT away_message FROM local_identities WHERE user_id=?", {kUser});
    if (!status || !away) return {"(no row)", ""};
    return {*status, *away};
  }
  // Marks a running away period: replies sent and a publication made.
  void mark_period() {
    state->away_replied.set({5, 6});
    state->publication_marker.set(std::chrono::steady_clock::time_point(std::chrono::seconds(9)));
  }
  bool period_kept() {
    const bool replies = state->away_replied.get() == std::set<int64_t>{5, 6};
    const bool marker = state->publication_marker.get().has_value();
    EXPECT_EQ(replies, marker) << "the reply set and the marker change together";
    return replies && marker;
  }
};

TEST(Presence, StoredStatusAndAwayMessage) {
  std::string long_message = "  ";
  for (int i = 0; i < 200; ++i) long_message += "\xc3\xa9";  // é, two bytes each
  long_message += " \t";
  std::string first_160;
  for (int i = 0; i < 160; ++i) first_160 += "\xc3\xa9";

  struct Case {
    std::string status, message, stored_status, stored_message;
  };
  const std::vector<Case> cases = {
      {"Away", "", "online", ""},
      {"AWAY", "x", "online", "x"},
      {"away ", "", "online", ""},
      {"", "", "online", ""},
      {"busy", "", "online", ""},
      {"away", "  back soon \n", "away", "back soon"},
      {"invisible", "", "invisible", ""},
      {"online", "out to lunch", "online", "out to lunch"},
      {"away", long_message, "away", first_160},
      {"away", "\xe3\x80\x80wide\xe3\x80\x80", "away", "wide"},  // ideographic spaces
  };
  Present p;
  for (const auto& c : cases) {
    ASSERT_TRUE(update_presence_status(p.s(), c.status, c.message)) << c.status;
    EXPECT_EQ(p.presence(), std::make_pair(c.stored_status, c.stored_message)) << "'" << c.status << "'";
  }
}

TEST(Presence, OnlyAChangeStartsANewAwayPeriod) {
  Present p;
  p.mark_period();
  ASSERT_TRUE(update_presence_status(p.s(), "online", ""));  // as a new identity starts
  EXPECT_TRUE(p.period_kept());
  ASSERT_TRUE(update_presence_status(p.s(), "away", "gone"));
  EXPECT_FALSE(p.period_kept());
  p.mark_period();
  ASSERT_TRUE(update_presence_status(p.s(), "away", "  gone "));  // the same once trimmed
  EXPECT_TRUE(p.period_kept());
  ASSERT_TRUE(update_presence_status(p.s(), "away", "gone again"));
  EXPECT_FALSE(p.period_kept());
  p.mark_period();
  ASSERT_TRUE(update_presence_status(p.s(), "invisible", "gone again"));
  EXPECT_FALSE(p.period_kept());

  // Without a row the previous presence is unknown: a change.
  p.mark_period();
  p.exec("DELETE FROM local_identities");
  ASSERT_TRUE(update_presence_status(p.s(), "invisible", "gone again"));
  EXPECT_FALSE(p.period_kept());
}

TEST(Presence, UpdateFailures) {
  {
    Present p;
    p.s().context.set(std::nullopt);
    EXPECT_EQ(failure_of(update_presence_status(p.s(), "away", "x")),
              "Secure messaging is not initialized for this account.");
    EXPECT_EQ(failure_of(read_identity_profile(p.s(), 1)), "Secure messaging is not initialized for this account.");
  }
  {
    // A refused update changes nothing in memory.
    Present p;
    p.exec("CREATE TRIGGER refuse BEFORE UPDATE ON local_identities BEGIN SELECT RAISE(ABORT,'refused'); END");
    p.mark_period();
    const std::string failure = failure_of(update_presence_status(p.s(), "away", "x"));
    EXPECT_EQ(failure.rfind("Could not update local presence: ", 0), 0u) << failure;
    EXPECT_TRUE(p.period_kept());
    EXPECT_EQ(p.presence(), std::make_pair(std::string("online"), std::string()));
  }
  {
    Present p;
    p.exec("ALTER TABLE local_identities RENAME COLUMN away_message TO old_message");
    p.mark_period();
    const std::string failure = failure_of(update_presence_status(p.s(), "away", "x"));
    EXPECT_EQ(failure.rfind("Could not read current local presence: ", 0), 0u) << failure;
    EXPECT_TRUE(p.period_kept());
  }
}

TEST(Presence, IdleSinceSlot) {
  lumerk::testing::ScopedManualClock clock(kNowUs);
  struct Case {
    std::string settings;
    int64_t idle_for_ms;
    bool idle;
  };
  const std::vector<Case> cases = {
      {R"({"shareIdleStatus":true})", 10 * kMinuteMs, true},
      {R"({"shareIdleStatus":true})", 10 * kMinuteMs - 1000, false},
      {R"({"shareIdleStatus":true})", 2 * 60 * kMinuteMs, true},
      {R"({"shareIdleStatus":true})", -kMinuteMs, false},  // activity in the future
      {R"({})", 60 * kMinuteMs, false},
      {R"({"shareIdleStatus":false})", 60 * kMinuteMs, false},
      {R"({"shareIdleStatus":"true"})", 60 * kMinuteMs, false},
      {R"({"shareIdleStatus":1})", 60 * kMinuteMs, false},
      {R"({"shareIdleStatus":true,"idleMinutes":3})", 5 * kMinuteMs, true},
      {R"({"shareIdleStatus":true,"idleMinutes":3})", 5 * kMinuteMs - 1, false},
      {R"({"shareIdleStatus":true,"idleMinutes":-5})", 5 * kMinuteMs, true},
      {R"({"shareIdleStatus":true,"idleMinutes":45})", 30 * kMinuteMs, true},
      {R"({"shareIdleStatus":true,"idleMinutes":45})", 30 * kMinuteMs - 1, false},
      {R"({"shareIdleStatus":true,"idleMinutes":18446744073709551615})", 30 * kMinuteMs, true},
      {R"({"shareIdleStatus":true,"idleMinutes":15})", 15 * kMinuteMs - 1, false},
      {R"({"shareIdleStatus":true,"idleMinutes":15})", 15 * kMinuteMs, true},
      {R"({"shareIdleStatus":true,"idleMinutes":5.5})", 9 * kMinuteMs, false},
      {R"({"shareIdleStatus":true,"idleMinutes":"5"})", 9 * kMinuteMs, false},
      {R"({"shareIdleStatus":true,"idleMinutes":5.5})", 10 * kMinuteMs, true},
      {R"(not json)", 60 * kMinuteMs, false},
  };
  for (const auto& c : cases) {
    Present p;
    p.set_settings(c.settings);
    p.s().idle_since.set("1999-01-01T00:00:00Z");
    ASSERT_TRUE(read_identity_profile(p.s(), kNowMs - c.idle_for_ms)) << c.settings;
    EXPECT_EQ(p.s().idle_since.get().has_value(), c.idle) << c.settings << " " << c.idle_for_ms;
  }

  Present p;
  p.set_settings(R"({"shareIdleStatus":true})");
  // The slot holds whole seconds and "Z".
  ASSERT_TRUE(read_identity_profile(p.s(), kNowMs - 10 * kMinuteMs));
  EXPECT_EQ(p.s().idle_since.get(), "2026-03-09T08:55:07Z");
  // A last activity of 0 (or before) never makes the user idle.
  for (int64_t never : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    p.s().idle_since.set("1999-01-01T00:00:00Z");
    ASSERT_TRUE(read_identity_profile(p.s(), never));
    EXPECT_EQ(p.s().idle_since.get(), std::nullopt) << never;
  }
  ASSERT_TRUE(read_identity_profile(p.s(), 1));
  EXPECT_EQ(p.s().idle_since.get(), "1970-01-01T00:00:00Z");
  ASSERT_TRUE(read_identity_profile(p.s(), INT64_MAX));
  EXPECT_EQ(p.s().idle_since.get(), std::nullopt);

  p.exec("DELETE FROM local_identities");
  EXPECT_EQ(failure_of(read_identity_profile(p.s(), 1)), "Active local identity profile is missing.");
}

TEST(Presence, AwayReplyEvent) {
  lumerk::testing::ScopedManualClock clock(kNowUs);
  SecureContext context;
  context.user_id = kUser;
  context.username = "Ada";
  const SecureEvent first = new_away_reply_event(context, 901, "Away: lunch");
  EXPECT_EQ(first.v, 1);
  EXPECT_EQ(first.kind, "away_reply");
  EXPECT_EQ(first.conversation_type, "dm");
  EXPECT_EQ(first.target_id, 901);
  EXPECT_EQ(first.sender_user_id, kUser);
  EXPECT_EQ(first.sender_username, "Ada");
  EXPECT_EQ(first.created_at, "2026-03-09T09:05:07Z");
  EXPECT_EQ(first.body, "Away: lunch");
  EXPECT_EQ(first.format, std::nullopt);
  ASSERT_EQ(first.wire_id.size(), 36u);
  EXPECT_EQ(first.wire_id[14], '4');
  EXPECT_EQ(first.wire_id.find_first_of("ABCDEF"), std::string::npos);
  const SecureEvent second = new_away_reply_event(context, 901, "Away: lunch");
  EXPECT_NE(second.wire_id, first.wire_id);
  // It reads back as written.
  auto text = serialize_secure_event(first);
  ASSERT_TRUE(text);
  auto read = parse_secure_event(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, first);
}

}  // namespace
}  // namespace messenger::presence_tests
