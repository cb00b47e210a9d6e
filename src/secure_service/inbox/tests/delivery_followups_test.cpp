// The away reply's decision on a real history file, over a table of
// statuses, away messages and settings texts: once per buddy, again after a
// new away message, one reply when two messages arrive together; and the
// acknowledgement event's fields.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/inbox/delivery_followups.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"
#include "src/secure_service/testing/signed_in_history.h"

namespace messenger::delivery_followups_testing {
namespace {

constexpr int64_t kAccount = 7;
constexpr int64_t kBuddy = 42;

class AwayReplyText : public ::testing::Test {
 protected:
  void SetUp() override {
    SecureContext context;
    context.username = "Olga";
    context.user_id = kAccount;
    ASSERT_TRUE(history_.sign_in(context));
    auto inserted = execute_cached(*db_,
                                   "INSERT INTO local_identities(user_id,username,created_at,updated_at) "
                                   "VALUES(?,'Olga',?,?)",
                                   {kAccount, now_rfc3339(), now_rfc3339()});
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }

  void set_identity(const std::string& status, const std::string& away, const std::string& settings) {
    auto updated = execute_cached(*db_, "UPDATE local_identities SET status=?,away_message=?,settings_json=?",
                                  {status, away, settings});
    ASSERT_TRUE(updated) << updated.error().to_string();
    state_->away_replied.set({});
  }

  history_testing::SignedInHistory history_;
  // The names the tests use.
  std::shared_ptr<MessengerServiceState>& state_ = history_.state;
  std::unique_ptr<Connection>& db_ = history_.db;
};

TEST_F(AwayReplyText, OnlyExactlyAwayWithAMessageAndTheSettingNotFalseAnswers) {
  struct Case {
    const char* name;
    std::string status, away, settings;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"away", "away", "  brb ", "{}", "Away: brb"},
      {"unicode spaces trimmed", "away", "\u00a0brb\u2003", "{}", "Away: brb"},
      {"case matters", "Away", "brb", "{}", std::nullopt},
      {"online", "online", "brb", "{}", std::nullopt},
      {"only spaces", "away", " \t ", "{}", std::nullopt},
      {"setting false", "away", "brb", R"({"awayAutoReply":false})", std::nullopt},
      {"setting true", "away", "brb", R"({"awayAutoReply":true})", "Away: brb"},
      {"setting not a boolean", "away", "brb", R"({"awayAutoReply":0})", "Away: brb"},
      {"setting a text", "away", "brb", R"({"awayAutoReply":"false"})", "Away: brb"},
      {"key absent", "away", "brb", R"({"theme":"dark"})", "Away: brb"},
      {"settings not JSON", "away", "brb", "{nope", "Away: brb"},
      {"settings not an object", "away", "brb", "[false]", "Away: brb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_identity(c.status, c.away, c.settings);
    EXPECT_EQ(away_reply_text(*state_, kBuddy), c.reply);
  }
}

TEST_F(AwayReplyText, EachBuddyOnceUntilTheAwayMessageChanges) {
  ASSERT_TRUE(update_presence_status(*state_, "away", "  brb "));
  EXPECT_EQ(away_reply_text(*state_, kBuddy), "Away: brb");
  EXPECT_EQ(away_reply_text(*state_, kBuddy), std::nullopt);
  EXPECT_EQ(away_reply_text(*state_, kBuddy + 1), "Away: brb");
  ASSERT_TRUE(update_presence_status(*state_, "away", "at lunch"));
  EXPECT_EQ(away_reply_text(*state_, kBuddy), "Away: at lunch");
  EXPECT_EQ(away_reply_text(*state_, kBuddy), std::nullopt);

  // Two messages deciding at the same time: one reply.
  ASSERT_TRUE(update_presence_status(*state_, "away", "back soon"));
  for (int round = 0; round < 20; ++round) {
    state_->away_replied.set({});
    std::vector<std::optional<std::string>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = away_reply_text(*state_, kBuddy); });
    for (auto& t : threads) t.join();
    int replies = 0;
    for (const auto& g : got) replies += g ? 1 : 0;
    ASSERT_EQ(replies, 1) << "round " << round;
  }
}

TEST_F(AwayReplyText, NoSignedInIdentityOrNoRowGivesNoReply) {
  set_identity("away", "brb", "{}");
  ASSERT_TRUE(execute_cached(*db_, "DELETE FROM local_identities", {}));
  EXPECT_EQ(away_reply_text(*state_, kBuddy), std::nullopt);
  EXPECT_TRUE(state_->away_replied.get().empty());
  state_->context.set(std::nullopt);
  EXPECT_EQ(away_reply_text(*state_, kBuddy), std::nullopt);
}

TEST(NewAckEvent, CarriesTheAcknowledgedWireIdAndAFreshIdentity) {
  SecureContext context;
  context.username = "Olga";
  context.user_id = kAccount;
  const SecureEvent a = new_ack_event(context, "group", 99, "acked-wire");
  const SecureEvent b = new_ack_event(context, "dm", kBuddy, "acked-wire");
  EXPECT_EQ(a.v, 1);
  EXPECT_EQ(a.kind, "ack");
  EXPECT_EQ(a.conversation_type, "group");
  EXPECT_EQ(a.target_id, 99);
  EXPECT_EQ(a.ack_for, "acked-wire");
  EXPECT_EQ(a.sender_user_id, kAccount);
  EXPECT_EQ(a.sender_username, "Olga");
  EXPECT_TRUE(a.body.empty());
  EXPECT_FALSE(a.format);
  EXPECT_EQ(a.wire_id.size(), 36u);
  EXPECT_NE(a.wire_id, b.wire_id);
  EXPECT_TRUE(parse_rfc3339(a.created_at));
  EXPECT_EQ(b.target_id, kBuddy);
}

}  // namespace
}  // namespace messenger::delivery_followups_testing
