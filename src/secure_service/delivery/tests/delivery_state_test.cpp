// Delivery and receipt state on real history files: the first delivery row
// of a recipient, the summary rules over a table of delivery rows,
// acknowledgements and read receipts (who may move what), the newest-first
// receipt list and its bound, and clearing one or many conversations, all or
// nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/signed_in_history.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger {
namespace {

constexpr int64_t kAccount = 7;
constexpr int64_t kPeer = 42;
constexpr std::string_view kOld = "2020-01-01T00:00:00Z";

// One delivery row as the test writes it.
struct DeliveryRowValues {
  std::optional<std::string> delivered_at;
  std::optional<std::string> read_at;
  int64_t failed = 0;
  int64_t attempts = 0;
  int64_t handoff_ok = 0;
};

SqlValue text_or_null(const std::optional<std::string>& t) { return t ? SqlValue(*t) : SqlValue(Null{}); }

class DeliveryState : public ::testing::Test {
 protected:
  void SetUp() override {
    SecureContext context;
    context.username = "Olga";
    context.user_id = kAccount;
    ASSERT_TRUE(history_.sign_in(context));
  }

  int64_t add_message(const std::string& wire_id, bool is_self, std::string_view type = "dm", int64_t target = kPeer,
                      int64_t account = kAccount) {
    auto inserted = execute_cached(
        *db_,
        "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
        "sender_username,body_nonce,body_cipher,created_at,is_self) VALUES(?,?,?,?,?,'x',X'00',X'00',?,?)",
        {wire_id, account, std::string(type), target, is_self ? account : target, std::string(kOld),
         int64_t{is_self ? 1 : 0}});
    EXPECT_TRUE(inserted) << inserted.error().to_string();
    return table_rows::count(*db_, "SELECT seq FROM secure_messages WHERE wire_id=?", {wire_id});
  }

  void add_delivery(const std::string& wire_id, int64_t recipient, const DeliveryRowValues& r,
                    int64_t account = kAccount) {
    auto inserted = execute_cached(
        *db_,
        "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,delivered_at,read_at,"
        "failed,attempt_count,last_handoff_ok,next_attempt_at,last_error) VALUES(?,?,?,?,?,?,?,?,?,'timed out')",
        {account, wire_id, recipient, text_or_null(r.delivered_at), text_or_null(r.read_at), r.failed, r.attempts,
         r.handoff_ok, std::string(kOld)});
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }

  void add_pending_read(const std::string& wire_id, std::string_view type, int64_t target) {
    ASSERT_TRUE(execute_cached(*db_,
                               "INSERT INTO secure_pending_read_receipts(account_user_id,wire_id,conversation_type,"
                               "target_id,sender_user_id,created_at) VALUES(?,?,?,?,?,?)",
                               {kAccount, wire_id, std::string(type), target, target, std::string(kOld)}));
  }

  // Every column the receipts write, "~" for null.
  std::string delivery_row(const std::string& wire_id, int64_t recipient) {
    return table_rows::text(
        *db_,
        "SELECT COALESCE(delivered_at,'~')||'|'||COALESCE(read_at,'~')||'|'||COALESCE(next_attempt_at,'~')||'|'||"
        "failed||'|'||last_handoff_ok||'|'||COALESCE(last_error,'~')||'|'||attempt_count FROM "
        "secure_delivery_receipts WHERE account_user_id=? AND wire_id=? AND recipient_user_id=?",
        {kAccount, wire_id, recipient});
  }

  int64_t count(std::string_view sql) { return table_rows::count(*db_, sql, {}); }

  history_testing::SignedInHistory history_;
  // The names the tests use.
  std::shared_ptr<MessengerServiceState>& state_ = history_.state;
  std::unique_ptr<Connection>& db_ = history_.db;
};

// --- The summary ---

struct SummaryCase {
  const char* name;
  std::vector<DeliveryRowValues> rows;
  DeliverySummary expected;
};

TEST_F(DeliveryState, SummaryOfTheRows) {
  const std::string t1 = "2026-01-02T03:04:05Z", t2 = "2026-01-02T03:09:00Z";
  const SummaryCase cases[] = {
      // A message nobody resends (the stored away reply) shows as sent.
      {"no rows", {}, {1, 0, 0, 0, {}, {}, false, false}},
      {"fresh row, no handoff yet", {{{}, {}, 0, 0, 0}}, {1, 1, 0, 0, {}, {}, false, true}},
      {"after a first good handoff", {{{}, {}, 0, 1, 1}}, {1, 1, 0, 0, {}, {}, false, false}},
      {"first handoff failed", {{{}, {}, 0, 1, 0}}, {1, 1, 0, 0, {}, {}, false, true}},
      {"second attempt", {{{}, {}, 0, 2, 1}}, {1, 1, 0, 0, {}, {}, false, true}},
      {"acknowledged", {{t1, {}, 0, 1, 1}}, {1, 1, 1, 0, t1, {}, false, false}},
      {"acknowledged and read", {{t1, t2, 0, 1, 1}}, {1, 1, 1, 1, t1, t2, false, false}},
      {"given up", {{{}, {}, 1, 8, 0}}, {1, 1, 0, 0, {}, {}, true, false}},
      {"group: delivered, given up, pending",
       {{t1, {}, 0, 1, 1}, {{}, {}, 1, 8, 0}, {{}, {}, 0, 1, 1}},
       {1, 3, 1, 0, {}, {}, false, true}},
      {"group: delivered, given up, given up",
       {{t1, {}, 0, 1, 1}, {{}, {}, 1, 8, 0}, {{}, {}, 1, 8, 0}},
       {1, 3, 1, 0, {}, {}, true, false}},
      {"group: all delivered, one read", {{t2, {}, 0, 1, 1}, {t1, t2, 0, 3, 1}}, {1, 2, 2, 1, t2, {}, false, false}},
      {"group: all read", {{t1, t1, 0, 1, 1}, {t1, t2, 0, 1, 1}}, {1, 2, 2, 2, t1, t2, false, false}},
  };
  int n = 0;
  std::vector<std::pair<int64_t, std::string>> own;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire_id = "wire-" + std::to_string(++n);
    own.emplace_back(add_message(wire_id, true), wire_id);
    for (std::size_t i = 0; i < c.rows.size(); ++i) add_delivery(wire_id, 100 + static_cast<int64_t>(i), c.rows[i]);
    // Another account's row and an incoming message in between count nowhere.
    add_delivery(wire_id, 99, {{}, {}, 1, 9, 0}, /*account=*/8);
    add_message("in-" + wire_id, false);
    auto summary = message_delivery_state(*db_, kAccount, wire_id, 1);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, c.expected);
  }

  // The queries over many messages give each message its own summary.
  auto range = delivery_states_in_range(*db_, kAccount, "dm", kPeer, own.front().first, own.back().first);
  ASSERT_TRUE(range) << range.error();
  auto receipts = conversation_receipts(*db_, kAccount, "dm", kPeer);
  ASSERT_TRUE(receipts) << receipts.error();
  ASSERT_EQ(range->size(), own.size());
  ASSERT_EQ(receipts->size(), own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto expected = message_delivery_state(*db_, kAccount, own[i].second, own[i].first);
    ASSERT_TRUE(expected) << expected.error();
    const SeqDeliveryState& in_range = (*range)[i];
    EXPECT_EQ(in_range.seq, own[i].first);
    ASSERT_TRUE(in_range.summary) << in_range.summary.error();
    EXPECT_EQ(*in_range.summary, *expected);
    EXPECT_EQ((*receipts)[own.size() - 1 - i], *expected);
  }
}

TEST_F(DeliveryState, SummaryCountsOnlyTheAccountsRowsAndReadsAsJson) {
  add_message("w", true);
  add_delivery("w", kPeer, {"2026-01-02T03:04:05Z", {}, 0, 1, 1});
  add_delivery("w", kPeer, {{}, {}, 0, 0, 0}, /*account=*/8);
  auto summary = message_delivery_state(*db_, kAccount, "w", 17);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(nlohmann::json::parse(delivery_summary_json(*summary).dump()),
            nlohmann::json::parse(R"({"id":17,"recipientCount":1,"deliveredCount":1,"readCount":0,)"
                                  R"("deliveredAt":"2026-01-02T03:04:05Z","readAt":null,)"
                                  R"("deliveryFailed":false,"retrying":false})"));
}

TEST_F(DeliveryState, SummaryFailureText) {
  // A time column holding a blob is not a time text.
  add_message("w", true);
  ASSERT_TRUE(execute_cached(*db_,
                             "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,"
                             "delivered_at) VALUES(?,?,?,X'00')",
                             {kAccount, std::string("w"), kPeer}));
  auto summary = message_delivery_state(*db_, kAccount, "w", 1);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "Could not read secure delivery state: invalid column type");
}

// --- Acknowledgements and read receipts ---

TEST_F(DeliveryState, AcknowledgementEndsTheResendsOfItsRowOnly) {
  const SecureContext context = *state_->context.get();
  add_message("own", true);
  add_delivery("own", kPeer, {{}, {}, 1, 3, 0});
  add_delivery("own", 43, {{}, {}, 0, 3, 0});
  ASSERT_TRUE(save_delivery_ack(*state_, context, "own", kPeer));
  const std::string acked = delivery_row("own", kPeer);
  EXPECT_EQ(acked.substr(20), "|~|~|0|1|~|3") << acked;
  EXPECT_EQ(delivery_row("own", 43), "~|~|2020-01-01T00:00:00Z|0|0|timed out|3");

  // A repeat moves the time forward.
  ASSERT_TRUE(execute_cached(*db_, "UPDATE secure_delivery_receipts SET delivered_at=?", {std::string(kOld)}));
  ASSERT_TRUE(save_delivery_ack(*state_, context, "own", kPeer));
  EXPECT_GT(delivery_row("own", kPeer), std::string(kOld));
}

TEST_F(DeliveryState, ReceiptsThatChangeNothingSucceed) {
  const SecureContext context = *state_->context.get();
  add_message("incoming", false);
  add_delivery("incoming", kPeer, {});
  add_message("own", true);
  add_delivery("own", kPeer, {});
  // Another account's own message, with a row under each account.
  add_message("other-account", true, "dm", kPeer, /*account=*/8);
  add_delivery("other-account", kPeer, {});
  add_delivery("other-account", kPeer, {}, 8);
  const std::string untouched = "~|~|2020-01-01T00:00:00Z|0|0|timed out|0";
  for (auto save : {&save_delivery_ack, &save_read_receipt}) {
    EXPECT_TRUE(save(*state_, context, "incoming", kPeer));  // not an own message
    EXPECT_TRUE(save(*state_, context, "own", 99));          // not a recipient
    EXPECT_TRUE(save(*state_, context, "unknown", kPeer));   // not in the history
    EXPECT_TRUE(save(*state_, context, "other-account", kPeer));
  }
  EXPECT_EQ(delivery_row("incoming", kPeer), untouched);
  EXPECT_EQ(delivery_row("own", kPeer), untouched);
  EXPECT_EQ(delivery_row("other-account", kPeer), untouched);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_delivery_receipts WHERE account_user_id=8 AND delivered_at IS NULL AND "
                  "read_at IS NULL AND last_handoff_ok=0"),
            1);
}

TEST_F(DeliveryState, ReadReceiptCountsAsDeliveryAndMovesOnlyTheReadTime) {
  const SecureContext context = *state_->context.get();
  add_message("own", true);
  add_delivery("own", kPeer, {{}, {}, 0, 2, 0});
  ASSERT_TRUE(save_read_receipt(*state_, context, "own", kPeer));
  // The delivery row's (delivered_at, read_at).
  const auto times = [&](std::string_view where) {
    const std::string from = " FROM secure_delivery_receipts" + std::string(where);
    return std::pair{table_rows::optional_text(*db_, "SELECT delivered_at" + from),
                     table_rows::optional_text(*db_, "SELECT read_at" + from)};
  };
  auto first = times(" WHERE wire_id='own'");
  ASSERT_TRUE(first.first && first.second);
  EXPECT_GT(*first.first, std::string(kOld));
  EXPECT_EQ(*first.first, *first.second);
  EXPECT_EQ(delivery_row("own", kPeer).substr(42), "~|0|1|~|2");

  ASSERT_TRUE(execute_cached(*db_, "UPDATE secure_delivery_receipts SET delivered_at=?,read_at=?",
                             {std::string(kOld), std::string(kOld)}));
  ASSERT_TRUE(save_read_receipt(*state_, context, "own", kPeer));
  auto second = times("");
  ASSERT_TRUE(second.first && second.second);
  EXPECT_EQ(*second.first, kOld);
  EXPECT_GT(*second.second, std::string(kOld));
}

TEST_F(DeliveryState, ReceiptFailureTexts) {
  const SecureContext context = *state_->context.get();
  add_message("own", true);
  add_delivery("own", kPeer, {});
  ASSERT_TRUE(execute_batch(*db_, "CREATE TRIGGER refuse BEFORE UPDATE ON secure_delivery_receipts BEGIN "
                                  "SELECT RAISE(ABORT,'refused'); END;"));
  auto ack = save_delivery_ack(*state_, context, "own", kPeer);
  ASSERT_FALSE(ack);
  EXPECT_TRUE(ack.error().starts_with("Could not save secure delivery acknowledgement: refused")) << ack.error();
  auto read = save_read_receipt(*state_, context, "own", kPeer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Could not save secure read receipt: refused")) << read.error();

  MessengerServiceState nowhere((history_.folder() / "missing" / "secure-history.sqlite3").string());
  auto unopened = save_delivery_ack(nowhere, context, "own", kPeer);
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().starts_with("Could not open encrypted local message database: ")) << unopened.error();
}

// --- The receipt list ---

TEST_F(DeliveryState, ConversationReceiptsNewestFirstAndBounded) {
  std::vector<int64_t> own;
  for (int i = 0; i < 302; ++i) {
    own.push_back(add_message("own-" + std::to_string(i), true));
    if (i % 100 == 0) add_message("in-" + std::to_string(i), false);
  }
  add_delivery("own-301", kPeer, {"2026-01-02T03:04:05Z", {}, 0, 1, 1});
  add_message("elsewhere", true, "group", kPeer);
  add_message("other-account", true, "dm", kPeer, 8);

  auto receipts = conversation_receipts(*db_, kAccount, "dm", kPeer);
  ASSERT_TRUE(receipts) << receipts.error();
  ASSERT_EQ(receipts->size(), 300u);
  for (std::size_t i = 0; i < receipts->size(); ++i) ASSERT_EQ((*receipts)[i].id, own[301 - i]) << i;
  EXPECT_EQ(receipts->front().delivered_count, 1);
  EXPECT_EQ(receipts->back().recipient_count, 0);

  auto none = conversation_receipts(*db_, kAccount, "group", 1);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(DeliveryState, ConversationReceiptsFailureTexts) {
  // A wire id stored as a blob cannot be read as text; a row whose delivery
  // rows cannot be read fails the list with the summary's text.
  ASSERT_TRUE(execute_cached(*db_,
                             "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,"
                             "sender_user_id,sender_username,body_nonce,body_cipher,created_at,is_self) "
                             "VALUES(X'41',?,'dm',?,?,'x',X'00',X'00',?,1)",
                             {kAccount, kPeer, kAccount, std::string(kOld)}));
  auto row = conversation_receipts(*db_, kAccount, "dm", kPeer);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "Could not read secure receipt row: invalid column type");

  add_message("w", true, "group", 5);
  ASSERT_TRUE(execute_cached(*db_,
                             "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,"
                             "read_at) VALUES(?,'w',1,X'00')",
                             {kAccount}));
  auto summary = conversation_receipts(*db_, kAccount, "group", 5);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "Could not read secure delivery state: invalid column type");
}

// --- Clearing ---

// Two conversations of the account with delivery rows and a pending read
// receipt each, and one of another account.
class Clearing : public DeliveryState {
 protected:
  void SetUp() override {
    DeliveryState::SetUp();
    for (auto [type, target] : {std::pair<std::string, int64_t>{"dm", 1}, {"group", 2}, {"dm", 3}}) {
      const std::string name = type + std::to_string(target);
      add_message(name + "-own", true, type, target);
      add_delivery(name + "-own", 11, {});
      add_delivery(name + "-own", 12, {});
      add_message(name + "-in", false, type, target);
      add_pending_read(name + "-in", type, target);
    }
    add_message("other-account", true, "dm", 1, 8);
    add_delivery("other-account", 11, {}, 8);
  }

  // Messages, delivery rows and pending receipts of (type, target), and in all.
  std::string left(std::string_view type, int64_t target) {
    const SqlValues v = {kAccount, std::string(type), target};
    return std::to_string(table_rows::count(
               *db_,
               "SELECT COUNT(*) FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND "
               "target_id=?",
               v)) +
           "/" +
           std::to_string(table_rows::count(
               *db_,
               "SELECT COUNT(*) FROM secure_delivery_receipts d JOIN secure_messages m USING(wire_id) WHERE "
               "d.account_user_id=? AND m.conversation_type=? AND m.target_id=?",
               v)) +
           "/" +
           std::to_string(
               table_rows::count(*db_,
                                 "SELECT COUNT(*) FROM secure_pending_read_receipts WHERE account_user_id=? AND "
                                 "conversation_type=? AND target_id=?",
                                 v));
  }
  std::string totals() {
    return std::to_string(count("SELECT COUNT(*) FROM secure_messages")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM secure_delivery_receipts")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM secure_pending_read_receipts"));
  }
};

TEST_F(Clearing, ClearConversationsCountsHistoryRowsOnly) {
  auto cleared = clear_conversations(*state_, {{"dm", 1}, {"group", 2}, {"group", 9}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 4);
  EXPECT_EQ(left("dm", 1), "0/0/0");
  EXPECT_EQ(left("group", 2), "0/0/0");
  EXPECT_EQ(left("dm", 3), "2/2/1");
  EXPECT_EQ(totals(), "3/3/1");  // the other account's rows stay
}

TEST_F(Clearing, ClearConversationsIsAllOrNothing) {
  struct Case {
    const char* name;
    std::vector<ConversationRef> list;
    std::string error;
  };
  const Case cases[] = {
      {"bad type third", {{"dm", 1}, {"group", 2}, {"chat", 3}}, "Invalid conversation selected for history clearing."},
      {"type in capitals", {{"dm", 1}, {"group", 2}, {"DM", 3}}, "Invalid conversation selected for history clearing."},
      {"target 0", {{"dm", 1}, {"group", 2}, {"dm", 0}}, "Invalid conversation selected for history clearing."},
      {"negative target", {{"dm", 1}, {"dm", -3}}, "Invalid conversation selected for history clearing."},
      {"too many", std::vector<ConversationRef>(501, {"dm", 1}), "Too many conversations were selected at once."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cleared = clear_conversations(*state_, c.list);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), c.error);
    EXPECT_EQ(totals(), "7/7/3");
  }

  // A database failure in the third conversation rolls back the first two.
  ASSERT_TRUE(execute_batch(*db_, "CREATE TRIGGER refuse BEFORE DELETE ON secure_messages WHEN old.target_id=3 BEGIN "
                                  "SELECT RAISE(ABORT,'refused'); END;"));
  auto failed = clear_conversations(*state_, {{"dm", 1}, {"group", 2}, {"dm", 3}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not clear encrypted local history: refused")) << failed.error();
  EXPECT_EQ(totals(), "7/7/3");
}

TEST_F(Clearing, ClearConversationsBoundsBeforeAnyWork) {
  // Neither identity nor file is needed for an empty list, nor to refuse 501.
  MessengerServiceState nowhere((history_.folder() / "missing" / "secure-history.sqlite3").string());
  auto empty = clear_conversations(nowhere, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0);
  nowhere.context.set(state_->context.get());
  EXPECT_EQ(clear_conversations(nowhere, std::vector<ConversationRef>(501, {"dm", 1})).error(),
            "Too many conversations were selected at once.");
  EXPECT_TRUE(clear_conversations(nowhere, {{"dm", 1}})
                  .error()
                  .starts_with("Could not open encrypted local message database: "));
  state_->context.set(std::nullopt);
  EXPECT_EQ(clear_conversations(*state_, {{"dm", 1}}).error(), "Secure messaging is not initialized for this account.");
  EXPECT_EQ(clear_conversation(*state_, "dm", 1).error(), "Secure messaging is not initialized for this account.");
}

TEST_F(Clearing, FiveHundredConversationsProceed) {
  std::vector<ConversationRef> list;
  for (int64_t target = 1; target <= 500; ++target) list.push_back({target % 2 ? "dm" : "group", target});
  auto cleared = clear_conversations(*state_, list);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 6);  // dm 1, group 2, dm 3: two messages each
  EXPECT_EQ(totals(), "1/1/0");
}

TEST_F(Clearing, ClearConversationKeepsPendingReadReceipts) {
  ASSERT_TRUE(clear_conversation(*state_, "dm", 1));
  EXPECT_EQ(left("dm", 1), "0/0/1");
  EXPECT_EQ(left("group", 2), "2/2/1");
  EXPECT_EQ(totals(), "5/5/3");
  // Any target is taken; one that names nothing deletes nothing.
  ASSERT_TRUE(clear_conversation(*state_, "dm", 0));
  ASSERT_TRUE(clear_conversation(*state_, "dm", -3));
  EXPECT_EQ(totals(), "5/5/3");
}

TEST_F(Clearing, ClearConversationIsBothDeletesOrNeither) {
  ASSERT_TRUE(execute_batch(*db_, "CREATE TRIGGER refuse BEFORE DELETE ON secure_messages BEGIN "
                                  "SELECT RAISE(ABORT,'refused'); END;"));
  auto history = clear_conversation(*state_, "dm", 1);
  ASSERT_FALSE(history);
  EXPECT_TRUE(history.error().starts_with("Could not clear encrypted local history: refused")) << history.error();
  EXPECT_EQ(left("dm", 1), "2/2/1");

  ASSERT_TRUE(execute_batch(*db_,
                            "DROP TRIGGER refuse; CREATE TRIGGER refuse BEFORE DELETE ON secure_delivery_receipts "
                            "BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  auto delivery = clear_conversation(*state_, "dm", 1);
  ASSERT_FALSE(delivery);
  EXPECT_TRUE(delivery.error().starts_with("Could not clear secure delivery state: refused")) << delivery.error();
  EXPECT_EQ(totals(), "7/7/3");
}

TEST(DeliveryTracking, KeepsTheFirstRow) {
  lumerk::testing::TempDir dir;
  auto state = init_local_schema((dir.path() / "secure-history.sqlite3").string());
  ASSERT_TRUE(state) << state.error();
  SecureContext context;
  context.user_id = 4242;
  ASSERT_TRUE(init_delivery_tracking(**state, context, "wire-1", 77));
  auto c = open_local_database((*state)->database_path);
  ASSERT_TRUE(c);
  auto row = [&] {
    return table_rows::optional_text(
        **c, "SELECT account_user_id||'|'||wire_id||'|'||recipient_user_id||'|'||ifnull(delivered_at,'~')||'|'"
             "||attempt_count||'|'||failed||'|'||last_handoff_ok||'|'||ifnull(last_error,'~')||'|'||"
             "ifnull(read_at,'~')||'|'||next_attempt_at FROM secure_delivery_receipts");
  };
  const auto first = row();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->substr(0, first->size() - 20), "4242|wire-1|77|~|0|0|0|~|~|");
  ASSERT_TRUE(execute_without_parameters(**c, "UPDATE secure_delivery_receipts SET attempt_count=3"));
  ASSERT_TRUE(init_delivery_tracking(**state, context, "wire-1", 77));
  EXPECT_EQ(table_rows::text(**c, "SELECT count(*)||'/'||max(attempt_count) FROM secure_delivery_receipts"), "1/3");

  MessengerServiceState nowhere((dir.path() / "missing-dir" / "x.sqlite3").string());
  auto failed = init_delivery_tracking(nowhere, context, "wire-2", 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not open encrypted local message database: ")) << failed.error();
}

}  // namespace
}  // namespace messenger
