// The encrypted local history on real files: sealed rows that open only in
// their own place, the stored time of received messages, history pages with
// their unread summary, read marking and receipt queue (also while the
// dispatcher stores), unread counts and the typing list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/signed_in_history.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger {
namespace {

using nlohmann::json;

constexpr int64_t kMe = 7;
constexpr int64_t kBuddy = 42;
constexpr std::string_view kSentAt = "2026-01-02T03:04:05Z";

crypto::Key storage_key_of(uint8_t fill) {
  crypto::Key k{};
  k.fill(fill);
  return k;
}

SecureEvent chat_event(std::string wire_id, int64_t sender, std::string body = "hello",
                       std::optional<MessageFormat> format = std::nullopt,
                       std::string created_at = std::string(kSentAt), std::string type = "dm") {
  SecureEvent e;
  e.v = 1;
  e.kind = "message";
  e.wire_id = std::move(wire_id);
  e.sender_user_id = sender;
  e.sender_username = sender == kMe ? "Olga" : "Bruno";
  e.conversation_type = std::move(type);
  e.target_id = sender == kMe ? kBuddy : kMe;
  e.created_at = std::move(created_at);
  e.body = std::move(body);
  e.format = std::move(format);
  return e;
}

MessageFormat bold_first(uint32_t n) { return MessageFormat{1, {MessageFormatRun{0, n, true}}}; }

// The sealed parts of a stored row.
struct SealedRow {
  Blob nonce, cipher;
  std::string created_at;
  int64_t sender = 0;
};

class LocalHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.username = "Olga";
    context_.user_id = kMe;
    context_.storage_key = crypto::SecretKey(storage_key_of(9));
    context_.identity_keypair =
        IdentityKeyPair{crypto::SecretKey(storage_key_of(1)), crypto::x25519_public_key(storage_key_of(1))};
    ASSERT_TRUE(history_.sign_in(context_));
  }

  // Stores a message of the conversation with the buddy.
  StoredLocalMessage store(const SecureEvent& e, bool is_self, int64_t target = kBuddy) {
    auto stored = store_local_message(*state_, context_, e, target, is_self);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : StoredLocalMessage{};
  }
  StoredLocalMessage receive(const std::string& wire_id, std::string body = "hello") {
    return store(chat_event(wire_id, kBuddy, std::move(body)), false);
  }
  StoredLocalMessage send(const std::string& wire_id) { return store(chat_event(wire_id, kMe), true); }

  SealedRow sealed_row(const std::string& wire_id) {
    auto row = query_row(*db_,
                         "SELECT body_nonce,body_cipher,created_at,sender_user_id FROM secure_messages WHERE "
                         "wire_id=?",
                         {wire_id}, [](CachedStatement& s) -> DbResult<SealedRow> {
                           return SealedRow{*read_blob(s, 0), *read_blob(s, 1), *read_text(s, 2), *read_integer(s, 3)};
                         });
    EXPECT_TRUE(row) << wire_id;
    return row ? *row : SealedRow{};
  }

  // Replaces a row's sealed body by `plaintext` sealed in the row's place.
  void reseal(const std::string& wire_id, std::string_view plaintext) {
    const SealedRow row = sealed_row(wire_id);
    const crypto::Nonce nonce = crypto::random_nonce();
    const std::string ad = history_associated_data(wire_id, "dm", kBuddy, row.sender, row.created_at);
    auto sealed =
        crypto::seal_local_body(context_.storage_key.bytes, nonce,
                                std::span(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()),
                                std::span(reinterpret_cast<const uint8_t*>(ad.data()), ad.size()));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(execute_cached(*db_, "UPDATE secure_messages SET body_nonce=?,body_cipher=? WHERE wire_id=?",
                               {Blob(nonce.begin(), nonce.end()), *sealed, wire_id}));
  }

  lumerk::Result<LocalPlaintext, std::string> open_row(const std::string& wire_id) {
    const SealedRow row = sealed_row(wire_id);
    return decrypt_local_message(context_, wire_id, "dm", kBuddy, row.sender, row.created_at, row.nonce, row.cipher);
  }

  json page(int64_t after = 0) {
    auto p = conversation_history_page(*state_, "dm", kBuddy, after);
    EXPECT_TRUE(p) << p.error();
    return p ? messenger::testing::page_json(*p) : json();
  }

  int64_t count(std::string_view sql) { return table_rows::count(*db_, sql, {}); }

  history_testing::SignedInHistory history_;
  // The names the tests use.
  std::shared_ptr<MessengerServiceState>& state_ = history_.state;
  SecureContext context_;
  std::unique_ptr<Connection>& db_ = history_.db;
};

// --- Sealed rows ---

TEST_F(LocalHistory, BodiesRoundTripPlainAndFormatted) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<MessageFormat> format;
  };
  const Case cases[] = {
      {"plain", "hello", std::nullopt},
      {"empty", "", std::nullopt},
      {"formatted", "bold words", bold_first(4)},
      {"plain that looks marked", "\x1ETKFMT1:{\"body\":\"x\"}", std::nullopt},
      {"short marker prefix", "\x1ETKFMT", std::nullopt},
      {"non-ASCII", "Grüße, 世界 🎉", MessageFormat{1, {MessageFormatRun{0, 5, false, true}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool is_self : {true, false}) {
      const std::string wire_id = "w" + std::to_string(++n);
      store(chat_event(wire_id, is_self ? kMe : kBuddy, c.body, c.format), is_self);
      auto opened = open_row(wire_id);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->body, c.body);
      EXPECT_EQ(opened->format, c.format);
      // The file holds no body text.
      EXPECT_EQ(count("SELECT COUNT(*) FROM secure_messages WHERE instr(body_cipher, CAST('words' AS BLOB))>0"), 0);
    }
  }
  const json messages = page()["messages"];
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[4]["body"], "bold words");
  EXPECT_EQ(messages[4]["format"], message_format_value(bold_first(4)));
  EXPECT_TRUE(messages[0]["format"].is_null());
}

TEST_F(LocalHistory, ABodyOpensOnlyInItsOwnPlace) {
  store(chat_event("w", kBuddy), false);
  const SealedRow row = sealed_row("w");
  Blob short_nonce = row.nonce;
  short_nonce.pop_back();
  Blob flipped = row.cipher;
  flipped[0] ^= 1;
  SecureContext other_key = context_;
  other_key.storage_key = crypto::SecretKey(storage_key_of(10));
  const std::string denied = "Local encrypted message history could not be authenticated.";
  struct Case {
    const char* name;
    const SecureContext* context;
    std::string wire_id, type;
    int64_t target, sender;
    std::string created_at;
    Blob nonce, cipher;
    std::string error;
  };
  const Case cases[] = {
      {"nonce of 23 bytes", &context_, "w", "dm", kBuddy, kBuddy, row.created_at, short_nonce, row.cipher,
       "Local message nonce is damaged."},
      {"another wire id", &context_, "v", "dm", kBuddy, kBuddy, row.created_at, row.nonce, row.cipher, denied},
      {"another type", &context_, "w", "group", kBuddy, kBuddy, row.created_at, row.nonce, row.cipher, denied},
      {"another target", &context_, "w", "dm", kBuddy + 1, kBuddy, row.created_at, row.nonce, row.cipher, denied},
      {"another sender", &context_, "w", "dm", kBuddy, kMe, row.created_at, row.nonce, row.cipher, denied},
      {"another time", &context_, "w", "dm", kBuddy, kBuddy, "2026-01-02T03:04:06Z", row.nonce, row.cipher, denied},
      {"flipped byte", &context_, "w", "dm", kBuddy, kBuddy, row.created_at, row.nonce, flipped, denied},
      {"another storage key", &other_key, "w", "dm", kBuddy, kBuddy, row.created_at, row.nonce, row.cipher, denied},
      {"no tag", &context_, "w", "dm", kBuddy, kBuddy, row.created_at, row.nonce, Blob(15), denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened =
        decrypt_local_message(*c.context, c.wire_id, c.type, c.target, c.sender, c.created_at, c.nonce, c.cipher);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_EQ(history_associated_data("1b4e28ba-2fa1-4d3b-883f-0016d3cca427", "dm", 42, 7, "2025-01-02T03:04:05Z"),
            "1b4e28ba-2fa1-4d3b-883f-0016d3cca427|dm|42|7|2025-01-02T03:04:05Z");
}

TEST_F(LocalHistory, OpenedPlaintextRules) {
  struct Case {
    const char* name;
    std::string plaintext;
    std::string body_or_error;
    bool formatted = false;
  };
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"seven bytes of the marker", "\x1ETKFMT1", "\x1ETKFMT1"},
      {"marker and bad JSON", "\x1ETKFMT1:{\"body\":", "Local formatted message metadata is damaged."},
      {"marker alone", "\x1ETKFMT1:", "Local formatted message metadata is damaged."},
      {"not UTF-8", "caf\xE9", "Local encrypted message text is damaged."},
      {"unsupported version", "\x1ETKFMT1:{\"body\":\"ab\",\"format\":{\"v\":2,\"runs\":[]}}",
       "Unsupported message formatting version."},
      {"range past the body",
       "\x1ETKFMT1:{\"body\":\"ab\",\"format\":{\"v\":1,\"runs\":[{\"start\":0,\"end\":9,"
       "\"bold\":true}]}}",
       "Message formatting ranges are invalid."},
      {"formatted",
       "\x1ETKFMT1:{\"body\":\"ab\",\"format\":{\"v\":1,\"runs\":[{\"start\":0,\"end\":1,\"bold\":true}]}}", "ab",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire_id = "w" + std::to_string(++n);
    receive(wire_id);
    reseal(wire_id, c.plaintext);
    auto opened = open_row(wire_id);
    if (c.body_or_error.ends_with('.')) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.body_or_error);
    } else {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->body, c.body_or_error);
      EXPECT_EQ(opened->format.has_value(), c.formatted);
    }
    // A history page reads the row's body the same way.
    auto listed = conversation_history_page(*state_, "dm", kBuddy, 0);
    if (c.body_or_error.ends_with('.')) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), c.body_or_error);
    } else {
      ASSERT_TRUE(listed) << listed.error();
      const json messages = messenger::testing::page_json(*listed)["messages"];
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0]["body"], c.body_or_error);
      EXPECT_EQ(messages[0]["format"].is_null(), !c.formatted);
    }
    ASSERT_TRUE(execute_cached(*db_, "DELETE FROM secure_messages WHERE wire_id=?", {wire_id}));
  }
}

TEST_F(LocalHistory, RepeatedAndForeignWireIds) {
  const StoredLocalMessage first = receive("w", "first");
  EXPECT_TRUE(first.inserted);
  const SealedRow before = sealed_row("w");
  const StoredLocalMessage again = receive("w", "second");
  EXPECT_EQ(again, (StoredLocalMessage{first.seq, false}));
  EXPECT_EQ(sealed_row("w").cipher, before.cipher);
  EXPECT_EQ(open_row("w")->body, "first");

  SecureContext other = context_;
  other.user_id = 8;
  auto foreign = store_local_message(*state_, other, chat_event("w", kBuddy), kBuddy, false);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Could not locate encrypted local message: query returned no rows");

  ASSERT_TRUE(execute_batch(*db_, "CREATE TRIGGER refuse BEFORE INSERT ON secure_messages BEGIN "
                                  "SELECT RAISE(ABORT,'refused'); END;"));
  auto refused = store_local_message(*state_, context_, chat_event("x", kBuddy), kBuddy, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not store encrypted local message: refused")) << refused.error();
}

// --- The stored time of a message ---

TEST_F(LocalHistory, ReceivedTimesAreNormalised) {
  const int64_t received = parse_rfc3339("2026-05-01T12:00:00Z")->seconds;
  const std::string receipt = "2026-05-01T12:00:00Z";
  const std::pair<std::string, std::string> cases[] = {
      {"2026-05-01T11:59:00Z", "2026-05-01T11:59:00Z"},
      {"2026-05-01T13:59:00+02:00", "2026-05-01T11:59:00Z"},
      {"2026-05-01T11:59:00.987654Z", "2026-05-01T11:59:00Z"},
      {"2026-05-01t11:59:00z", "2026-05-01T11:59:00Z"},
      {"2026-05-02T12:00:00Z", "2026-05-02T12:00:00Z"},  // 24 hours ahead: kept
      {"2026-05-02T12:00:00.5Z", receipt},
      {"2026-05-02T12:00:01Z", receipt},
      {"9999-12-31T00:00:00Z", receipt},
      {"zzz", receipt},
      {"", receipt},
      {"2026-05-01 11:59:00", receipt},
      {"1999-12-31T23:59:59-00:30", "2000-01-01T00:29:59Z"},
  };
  for (const auto& [given, stored] : cases) EXPECT_EQ(received_message_time(given, received), stored) << given;
}

TEST_F(LocalHistory, OnlyReceivedRowsTakeTheNormalisedTime) {
  const std::string before = now_rfc3339();
  store(chat_event("in", kBuddy, "x", std::nullopt, "9999-12-31T00:00:00Z"), false);
  store(chat_event("in2", kBuddy, "x", std::nullopt, "2026-01-02T05:04:05+02:00"), false);
  store(chat_event("own", kMe, "x", std::nullopt, "9999-12-31T00:00:00Z"), true);
  const std::string after = now_rfc3339();
  const std::string kept = sealed_row("in").created_at;
  EXPECT_GE(kept, before);
  EXPECT_LE(kept, after);
  EXPECT_EQ(sealed_row("in2").created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(sealed_row("own").created_at, "9999-12-31T00:00:00Z");
  EXPECT_EQ(table_rows::text(*db_, "SELECT read_at FROM secure_messages WHERE wire_id='own'", {}),
            "9999-12-31T00:00:00Z");
  // Each body is bound to the time it was stored with.
  for (const char* w : {"in", "in2", "own"}) EXPECT_TRUE(open_row(w)) << w;
}

// --- History pages ---

TEST_F(LocalHistory, FirstLoadReportsUnreadThenMarksAndQueuesAll) {
  send("own-0");
  std::vector<int64_t> seqs;
  for (int i = 0; i < 5; ++i) seqs.push_back(receive("in-" + std::to_string(i)).seq);
  store(chat_event("elsewhere", kBuddy + 1), false, kBuddy + 1);
  EXPECT_EQ(unread_count(*state_, "dm", kBuddy), 5);

  json first = page();
  EXPECT_EQ(first["firstUnreadId"], seqs.front());
  EXPECT_EQ(first["unreadBefore"], 5);
  ASSERT_EQ(first["messages"].size(), 6u);
  ASSERT_EQ(first["newlyRead"].size(), 5u);
  const json receipt = json::parse(R"({"wireId":"in-3","senderUserId":42})");
  EXPECT_NE(std::find(first["newlyRead"].begin(), first["newlyRead"].end(), receipt), first["newlyRead"].end());
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_messages WHERE is_self=0 AND read_at IS NULL"), 1);
  EXPECT_EQ(unread_count(*state_, "dm", kBuddy), 0);
  EXPECT_EQ(unread_count(*state_, "dm", kBuddy + 1), 1);

  json second = page();
  EXPECT_TRUE(second["firstUnreadId"].is_null());
  EXPECT_EQ(second["unreadBefore"], 0);
  EXPECT_EQ(second["newlyRead"].size(), 5u);  // still pending until sent

  // A page after the newest message holds no messages but the lists.
  json tail = page(seqs.back());
  EXPECT_TRUE(tail["messages"].empty());
  EXPECT_TRUE(tail["firstUnreadId"].is_null());
  EXPECT_EQ(tail["unreadBefore"], 0);
  EXPECT_EQ(tail["receipts"].size(), 1u);
  EXPECT_EQ(tail["newlyRead"].size(), 5u);
}

TEST_F(LocalHistory, PagesHoldThreeHundredOldestFirst) {
  std::vector<int64_t> seqs;
  for (int i = 0; i < 301; ++i) seqs.push_back(send("own-" + std::to_string(i)).seq);
  json first = page();
  ASSERT_EQ(first["messages"].size(), 300u);
  EXPECT_EQ(first["messages"][0]["id"], seqs[0]);
  EXPECT_EQ(first["messages"][299]["id"], seqs[299]);
  ASSERT_EQ(first["receipts"].size(), 300u);
  EXPECT_EQ(first["receipts"][0]["id"], seqs[300]);  // newest own message first
  json next = page(seqs[299]);
  ASSERT_EQ(next["messages"].size(), 1u);
  EXPECT_EQ(next["messages"][0]["id"], seqs[300]);
}

TEST_F(LocalHistory, UnreadSummaryCoversTheWholeConversation) {
  // 300 messages fill a page exactly; the unread summary is the
  // conversation's, with or without more messages than a page.
  std::vector<int64_t> seqs;
  for (int i = 0; i < 300; ++i)
    seqs.push_back(i % 3 == 0 ? send("own-" + std::to_string(i)).seq : receive("in-" + std::to_string(i)).seq);
  seqs.push_back(receive("in-300").seq);
  json first = page();
  ASSERT_EQ(first["messages"].size(), 300u);
  EXPECT_EQ(first["firstUnreadId"], seqs[1]);
  EXPECT_EQ(first["unreadBefore"], 201);
  EXPECT_EQ(first["newlyRead"].size(), 201u);
  EXPECT_EQ(first["receipts"].size(), 100u);
  EXPECT_EQ(unread_count(*state_, "dm", kBuddy), 0);

  ASSERT_TRUE(execute_cached(*db_, "DELETE FROM secure_messages WHERE wire_id='in-300'", {}));
  ASSERT_TRUE(execute_cached(*db_, "UPDATE secure_messages SET read_at=NULL WHERE wire_id IN ('in-5','in-7')", {}));
  json whole = page();
  EXPECT_EQ(whole["firstUnreadId"], seqs[5]);
  EXPECT_EQ(whole["unreadBefore"], 2);
  EXPECT_EQ(unread_count(*state_, "dm", kBuddy), 0);
}

TEST_F(LocalHistory, OwnMessagesCarryTheirDeliverySummary) {
  const int64_t seq = send("own").seq;
  json message = page()["messages"][0];
  EXPECT_EQ(message, json::parse(R"({"id":)" + std::to_string(seq) +
                                 R"(,"wireId":"own","senderId":7,"senderUsername":"Olga","body":"hello",)"
                                 R"("format":null,"createdAt":"2026-01-02T03:04:05Z","isSelf":true,)"
                                 R"("recipientCount":0,"deliveredCount":0,"readCount":0,"deliveredAt":null,)"
                                 R"("readAt":null,"deliveryFailed":false,"retrying":false})"));
  ASSERT_TRUE(init_delivery_tracking(*state_, context_, "own", kBuddy));
  message = page()["messages"][0];
  EXPECT_EQ(message["recipientCount"], 1);
  EXPECT_EQ(message["retrying"], true);
  receive("in");
  EXPECT_FALSE(page()["messages"][1].contains("recipientCount"));
}

TEST_F(LocalHistory, ReceiptListIsTheConversationsWhereverThePageStarts) {
  std::vector<int64_t> seqs;
  for (int i = 0; i < 8; ++i) {
    const std::string own = "own-" + std::to_string(i);
    seqs.push_back(send(own).seq);
    if (i % 3 != 0) ASSERT_TRUE(init_delivery_tracking(*state_, context_, own, kBuddy));
    if (i % 3 == 2) ASSERT_TRUE(save_delivery_ack(*state_, context_, own, kBuddy));
    receive("in-" + std::to_string(i));
  }
  auto receipt_list = [&] {
    auto receipts = conversation_receipts(*db_, context_.user_id, "dm", kBuddy);
    EXPECT_TRUE(receipts) << receipts.error();
    json list = json::array();
    for (const DeliverySummary& r : *receipts) list.push_back(delivery_summary_json(r));
    return list;
  };
  const json expected = receipt_list();
  ASSERT_EQ(expected.size(), 8u);
  for (int64_t after : {int64_t{0}, seqs[3], seqs.back()}) EXPECT_EQ(page(after)["receipts"], expected) << after;
  // Each own message carries the summary of its own rows.
  auto own_summaries_match = [&](const json& listed) {
    for (const json& message : listed["messages"]) {
      if (!message["isSelf"].get<bool>()) continue;
      auto summary = message_delivery_state(*db_, context_.user_id, message["wireId"], message["id"]);
      ASSERT_TRUE(summary) << summary.error();
      const json expected_keys = delivery_summary_json(*summary);
      for (const auto& [key, value] : expected_keys.items())
        EXPECT_EQ(message[key], value) << message["wireId"] << " " << key;
    }
  };
  own_summaries_match(page());

  // An own row whose flag is not stored as 1 shows its summary on the page
  // but is no entry of the receipt list.
  ASSERT_TRUE(execute_cached(*db_, "UPDATE secure_messages SET is_self=2 WHERE wire_id='own-4'", {}));
  json whole = page();
  EXPECT_EQ(whole["messages"][8]["recipientCount"], 1);
  EXPECT_EQ(whole["receipts"], receipt_list());
  EXPECT_EQ(whole["receipts"].size(), 7u);
  own_summaries_match(whole);
}

// A message to several recipients has a delivery row each: the page adds
// them up as the one message's summary query does, and counts messages, not
// rows, to its limit.
TEST_F(LocalHistory, OwnMessagesSumUpEveryRecipientsRow) {
  struct Recipient {
    int64_t id;
    const char* delivered_at;  // null: not yet
    const char* read_at;
    int64_t attempts, failed, handoff_ok;
  };
  // Each message's rows take a turn of these, so that every kind of row
  // meets the others.
  const Recipient kinds[] = {
      {43, "2026-01-02T03:05:00Z", "2026-01-02T03:09:00Z", 1, 0, 1},
      {44, "2026-01-02T03:07:00Z", nullptr, 2, 0, 1},
      {45, nullptr, nullptr, 3, 1, 0},
      {46, "2026-01-02T03:06:00Z", "2026-01-02T03:08:00Z", 1, 0, 1},
  };
  std::vector<int64_t> seqs;
  for (int i = 0; i < 301; ++i) {
    const std::string own = "own-" + std::to_string(i);
    seqs.push_back(send(own).seq);
    for (int r = 0; r < i % 4 + 1; ++r) {
      const Recipient& k = kinds[(i + r) % 4];
      ASSERT_TRUE(
          execute_cached(*db_,
                         "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,"
                         "delivered_at,read_at,attempt_count,failed,last_handoff_ok) VALUES(?,?,?,?,?,?,?,?)",
                         {kMe, own, k.id, k.delivered_at ? SqlValue(std::string(k.delivered_at)) : Null{},
                          k.read_at ? SqlValue(std::string(k.read_at)) : Null{}, k.attempts, k.failed, k.handoff_ok}));
    }
    if (i % 5 == 0) receive("in-" + std::to_string(i));
  }
  json first = page();
  ASSERT_EQ(first["messages"].size(), 300u);
  int64_t own_listed = 0;
  for (const json& message : first["messages"]) {
    if (!message["isSelf"].get<bool>()) continue;
    ++own_listed;
    auto summary = message_delivery_state(*db_, kMe, message["wireId"], message["id"]);
    ASSERT_TRUE(summary) << summary.error();
    const json expected_keys = delivery_summary_json(*summary);
    for (const auto& [key, value] : expected_keys.items())
      EXPECT_EQ(message[key], value) << message["wireId"] << " " << key;
  }
  EXPECT_GT(own_listed, 200);
  auto receipts = conversation_receipts(*db_, kMe, "dm", kBuddy);
  ASSERT_TRUE(receipts) << receipts.error();
  json expected = json::array();
  for (const DeliverySummary& r : *receipts) expected.push_back(delivery_summary_json(r));
  EXPECT_EQ(first["receipts"], expected);
  // 301 own messages and 61 received ones, the last received.
  json rest = page(first["messages"][299]["id"]);
  ASSERT_EQ(rest["messages"].size(), 62u);
  EXPECT_EQ(rest["messages"][60]["id"], seqs[300]);
  EXPECT_EQ(rest["messages"][60]["recipientCount"], 300 % 4 + 1);

  // A delivery row that cannot be read fails the page as it fails the
  // message's summary.
  ASSERT_TRUE(execute_cached(*db_,
                             "UPDATE secure_delivery_receipts SET attempt_count='many' WHERE wire_id='own-7' AND "
                             "recipient_user_id=44",
                             {}));
  auto broken = message_delivery_state(*db_, kMe, "own-7", seqs[7]);
  ASSERT_FALSE(broken);
  auto failed = conversation_history_page(*state_, "dm", kBuddy, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), broken.error());
}

TEST_F(LocalHistory, PageFailures) {
  receive("a");
  receive("b");
  // One damaged row fails the whole page, and nothing is marked read.
  ASSERT_TRUE(
      execute_cached(*db_, "UPDATE secure_messages SET created_at='2026-01-02T03:04:06Z' WHERE wire_id='b'", {}));
  auto damaged = conversation_history_page(*state_, "dm", kBuddy, 0);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Local encrypted message history could not be authenticated.");
  EXPECT_EQ(unread_count(*state_, "dm", kBuddy), 2);
  ASSERT_TRUE(execute_cached(*db_, "DELETE FROM secure_messages WHERE wire_id='b'", {}));

  // Queueing and marking go together or not at all.
  struct Case {
    const char* trigger;
    const char* error;
  };
  const Case cases[] = {
      {"BEFORE INSERT ON secure_pending_read_receipts", "Could not queue encrypted read receipts: refused"},
      {"BEFORE UPDATE ON secure_messages", "Could not update local read state: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    ASSERT_TRUE(execute_batch(
        *db_, std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'refused'); END;"));
    auto failed = conversation_history_page(*state_, "dm", kBuddy, 0);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
    EXPECT_EQ(unread_count(*state_, "dm", kBuddy), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM secure_pending_read_receipts"), 0);
    ASSERT_TRUE(execute_batch(*db_, "DROP TRIGGER refuse"));
  }

  // Without an identity key pair there is no page.
  SecureContext no_keys = context_;
  no_keys.identity_keypair.reset();
  state_->context.set(no_keys);
  EXPECT_EQ(conversation_history_page(*state_, "dm", kBuddy, 0).error(),
            "Secure identity is not available on this device.");
  no_keys.key_unavailable_reason = "The protected private key is missing on this device.";
  state_->context.set(no_keys);
  EXPECT_EQ(conversation_history_page(*state_, "dm", kBuddy, 0).error(),
            "The protected private key is missing on this device.");
  state_->context.set(std::nullopt);
  EXPECT_EQ(conversation_history_page(*state_, "dm", kBuddy, 0).error(),
            "Secure messaging is not initialized for this account.");
  EXPECT_EQ(unread_count(*state_, "dm", kBuddy), 0);
}

TEST_F(LocalHistory, ThePageTextIsTheJsonTheWindowReads) {
  // Every page() is checked to be nlohmann-json's own text for its value;
  // here with texts that need escapes and a format.
  const std::string body = "q\"b\\s/\n\t\r\b\f\x01\x1f\x7f é 世 🎉";
  receive("odd", body);
  // Escapes far longer than their text.
  const std::string controls(1000, '\x1f');
  receive("controls", controls);
  store(chat_event("bold\n", kMe, "bold words", bold_first(4)), true);
  ASSERT_TRUE(init_delivery_tracking(*state_, context_, "bold\n", kBuddy));
  const json listed = page();
  ASSERT_EQ(listed["messages"].size(), 3u);
  EXPECT_EQ(listed["messages"][0]["body"], body);
  EXPECT_EQ(listed["messages"][1]["body"], controls);
  EXPECT_EQ(listed["messages"][2]["wireId"], "bold\n");
  EXPECT_EQ(listed["messages"][2]["format"], message_format_value(bold_first(4)));
  EXPECT_EQ(listed["messages"][2]["recipientCount"], 1);
  // Queued in one statement, so in no given order.
  ASSERT_EQ(listed["newlyRead"].size(), 2u);
  for (const json& read : listed["newlyRead"]) {
    EXPECT_EQ(read["senderUserId"], 42);
    EXPECT_TRUE(read["wireId"] == "odd" || read["wireId"] == "controls") << read;
  }
  EXPECT_EQ(listed["receipts"].size(), 1u);

  // A view's members go in among the page's in key order, replacing a page
  // member of the same key.
  auto again = conversation_history_page(*state_, "dm", kBuddy, 0);
  ASSERT_TRUE(again) << again.error();
  const json members = {{"ok", true}, {"messages", "replaced"}, {"zz", {1, "two"}}, {"a", nullptr}};
  const json merged = messenger::testing::page_json(history_page_text(*again, members));
  EXPECT_EQ(merged.size(), 8u) << merged.dump();
  EXPECT_EQ(merged["messages"], "replaced");
  EXPECT_EQ(merged["zz"], json::parse(R"([1,"two"])"));
  EXPECT_EQ(merged["receipts"], listed["receipts"]);
  // The window's view writes the same text around the page's own messages'
  // string, with and without a member that replaces them.
  for (const json& view_members : {members, json{{"a", {1, 2}}, {"ok", true}}, json::object()}) {
    auto viewed = conversation_history_page(*state_, "dm", kBuddy, 0);
    ASSERT_TRUE(viewed) << viewed.error();
    const std::string expected = history_page_text(*viewed, view_members);
    EXPECT_EQ(conversation_view(std::move(*viewed), view_members).text, expected);
  }

  // A page made elsewhere: no rows, and a text that is not UTF-8, which
  // comes out as nlohmann-json writes it (U+FFFD).
  HistoryPage made;
  EXPECT_EQ(history_page_text(made, json::object()),
            R"({"firstUnreadId":null,"messages":[],"newlyRead":[],"receipts":[],"unreadBefore":0})");
  made.newly_read.push_back({"w\xff", 1});
  made.receipts.push_back(DeliverySummary{3, 1, 1, 0, std::string("t\xc3"), std::nullopt, false, true});
  const json odd = messenger::testing::page_json(history_page_text(made, json::object()));
  EXPECT_EQ(odd["newlyRead"][0]["wireId"], "w\xef\xbf\xbd");
  EXPECT_EQ(odd["receipts"][0]["deliveredAt"], "t\xef\xbf\xbd");
}

TEST_F(LocalHistory, APageWithNothingUnreadWritesNothing) {
  send("own");
  receive("in");
  page();
  // Another connection holds the write lock: a page with nothing to mark
  // still comes, and leaves the file as it was.
  ASSERT_TRUE(execute_batch(*db_, "BEGIN IMMEDIATE"));
  auto p = conversation_history_page(*state_, "dm", kBuddy, 0);
  ASSERT_TRUE(execute_batch(*db_, "ROLLBACK"));
  ASSERT_TRUE(p) << p.error();
  json listed = messenger::testing::page_json(*p);
  EXPECT_EQ(listed["messages"].size(), 2u);
  EXPECT_EQ(listed["newlyRead"].size(), 1u);
}

TEST_F(LocalHistory, StoresRacingPagesNeverLeaveARowReadWithoutItsReceipt) {
  constexpr int kMessages = 150;
  std::atomic<bool> done{false};
  std::thread dispatcher([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto stored =
          store_local_message(*state_, context_, chat_event("in-" + std::to_string(i), kBuddy), kBuddy, false);
      EXPECT_TRUE(stored) << stored.error();
    }
    done = true;
  });
  int pages = 0;
  while (!done || pages == 0) {
    auto p = conversation_history_page(*state_, "dm", kBuddy, 0);
    if (!p) {
      ADD_FAILURE() << p.error();
      break;
    }
    ++pages;
  }
  dispatcher.join();
  ASSERT_TRUE(conversation_history_page(*state_, "dm", kBuddy, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_messages WHERE read_at IS NOT NULL AND wire_id NOT IN (SELECT "
                  "wire_id FROM secure_pending_read_receipts)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_pending_read_receipts"), kMessages);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_messages WHERE read_at IS NULL"), 0);
}

// --- Typing ---

TEST(TypingUsers, ByteOrderOnceEachAndLapsedEntriesGone) {
  Cell<TypingTable> typing;
  const auto now = MonotonicInstant::clock::now();
  const auto later = now + std::chrono::hours(1), earlier = now - std::chrono::seconds(1);
  typing.with([&](TypingTable& t) {
    t[{"dm", 42, 1}] = {"adam", later};
    t[{"dm", 42, 2}] = {"Zoe", later};
    t[{"dm", 42, 3}] = {"Zoe", later};
    t[{"dm", 42, 4}] = {"Old", earlier};
    t[{"group", 5, 6}] = {"Gone", earlier};
    t[{"group", 5, 7}] = {"Bea", later};
    t[{"group", 42, 8}] = {"Other", later};
  });
  EXPECT_EQ(active_typing_users(typing, "dm", 42), (std::vector<std::string>{"Zoe", "adam"}));
  const TypingTable left = typing.get();
  EXPECT_EQ(left.size(), 5u);
  EXPECT_FALSE(left.contains({"group", 5, 6}));
  EXPECT_FALSE(left.contains({"dm", 42, 4}));
  EXPECT_EQ(active_typing_users(typing, "group", 5), (std::vector<std::string>{"Bea"}));
  EXPECT_TRUE(active_typing_users(typing, "dm", 5).empty());
}

}  // namespace
}  // namespace messenger
