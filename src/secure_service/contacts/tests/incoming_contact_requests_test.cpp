// Incoming contact control on a real history file: the checks every kind
// shares, the request's payload and key checks with the upsert that keeps
// an answered row, the decline and the acceptance, the pending list; then
// the dispatcher's default handing a sealed request over, and between two
// users on the simulated network the whole handshake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/contacts/outgoing_contact_requests.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/table_rows.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::trust_testing::incoming_requests {
namespace {

using nlohmann::json;

constexpr int64_t kOther = 43;
constexpr std::string_view kRecordKey = "LMK0:requester-directory";

std::string request_body(const std::string& id, std::string_view record_key = kRecordKey, int v = 1) {
  return json{{"v", v}, {"requestId", id}, {"identityRecordKey", record_key}}.dump();
}
std::string response_body(const std::string& id, int v = 1) { return json{{"v", v}, {"requestId", id}}.dump(); }

class IncomingControl : public BuddyTables {
 protected:
  void SetUp() override {
    BuddyTables::SetUp();
    context_ = s().context.get().value();
    sender_ = signed_in_context(kPeer, filled_key(0xfb));
    sender_.username = "  Bob\t";
  }

  // The event as the peer's sending side builds it, to this account.
  SecureEvent event(std::string_view kind, std::string body) const {
    return new_contact_control_event(sender_, kind, kAccount, std::move(body));
  }
  lumerk::Result<bool, std::string> handle(const SecureEvent& e, const std::string& key) {
    return handle_contact_control(s(), context_, key, e);
  }
  lumerk::Result<bool, std::string> handle(const SecureEvent& e) { return handle(e, key_); }

  // The columns of the peer's row of `direction`, "|"-joined with NULLs as
  // "<null>", or "<none>".
  std::string request_row(const std::string& direction, int64_t peer = kPeer) {
    return table_rows::text(
        *db_,
        "SELECT request_id||'|'||username||'|'||public_key||'|'||identity_record_key||'|'||status||'|'||created_at||"
        "'|'||updated_at||'|'||COALESCE(last_sent_at,'<null>')||'|'||COALESCE(next_attempt_at,'<null>')||'|'||"
        "COALESCE(last_error,'<null>') FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND "
        "direction=?",
        {kAccount, peer, direction});
  }
  std::string pointer(int64_t peer = kPeer) {
    return table_rows::text(
        *db_, "SELECT record_key FROM secure_peer_identity_records WHERE account_user_id=? AND peer_user_id=?",
        {kAccount, peer});
  }
  std::string pointers() {
    return table_rows::text(
        *db_, "SELECT COALESCE(group_concat(peer_user_id||'='||record_key,';'),'') FROM secure_peer_identity_records",
        {});
  }
  // Every trust table and the directory pointers.
  std::string everything() { return tables() + "pointers=" + pointers(); }

  void clear_all() {
    for (const char* table : {"local_contacts", "local_contact_requests", "local_blocked_identities", "secure_peers",
                              "secure_peer_identity_records"})
      exec(std::string("DELETE FROM ") + table);
  }

  SecureContext context_;
  SecureContext sender_;
};

TEST_F(IncomingControl, CommonChecksOfEveryKind) {
  const std::vector<std::pair<std::string_view, std::string>> kinds = {
      {event_kind::kContactRequest, request_body("req-1")},
      {event_kind::kContactAccept, response_body("req-1")},
      {event_kind::kContactDecline, response_body("req-1")}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(SecureEvent&)> change;
    lumerk::Result<bool, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"group conversation", nullptr, [](SecureEvent& e) { e.conversation_type = "group"; }, false},
      {"other kind", nullptr, [](SecureEvent& e) { e.kind = "message"; }, false},
      {"another local account", nullptr, [](SecureEvent& e) { e.target_id = kAccount + 1; },
       lumerk::err(std::string(kContactControlMisaddressed))},
      {"blocked by id", [&] { blocked_identity(kPeer, "Robert", other_key_); }, nullptr, true},
      {"blocked by key under another id", [&] { blocked_identity(kOther, "Eve", key_); }, nullptr, true},
      {"blocked buddy with this key", [&] { buddy(kPeer, "Bob", key_, 1); }, nullptr, true},
      {"block before the address", [&] { blocked_identity(kPeer, "Bob", key_); },
       [](SecureEvent& e) { e.target_id = kAccount + 1; }, lumerk::err(std::string(kContactControlMisaddressed))},
  };
  for (const auto& [kind, body] : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      clear_all();
      // What an acceptance or decline would otherwise act on.
      request(kPeer, "outgoing", "Bob", key_);
      if (c.arrange) c.arrange();
      const std::string before = everything();
      SecureEvent e = event(kind, body);
      if (c.change) c.change(e);
      EXPECT_EQ(handle(e), c.expected);
      EXPECT_EQ(everything(), before);
    }
  }
}

TEST_F(IncomingControl, RequestRefusals) {
  const std::string pin_alert(kIncomingRequestPinConflict);
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::string invalid = "Incoming contact request is invalid.";
  const std::string metadata = "Incoming contact request metadata is invalid.";
  const std::vector<Case> cases = {
      {"not JSON", "hello", key_, nullptr, invalid},
      {"no payload", "{}", key_, nullptr, invalid},
      {"a response payload", response_body("req-1"), key_, nullptr, invalid},
      {"an id of 81 bytes", request_body(std::string(81, 'r')), key_, nullptr, metadata},
      {"a blank id", request_body(" \t "), key_, nullptr, metadata},
      {"a record key of 513 bytes", request_body("req-1", std::string(513, 'k')), key_, nullptr, metadata},
      {"a blank record key", request_body("req-1", "  "), key_, nullptr, metadata},
      {"version 2", request_body("req-1", kRecordKey, 2), key_, nullptr, metadata},
      {"an unreadable sender key", request_body("req-1"), "not a key", nullptr, "Secure public key is invalid."},
      {"a differing pinned key", request_body("req-1"), key_, [&] { pin(kPeer, other_key_); }, pin_alert},
      {"a buddy with another key", request_body("req-1"), key_, [&] { buddy(kPeer, "Bob", other_key_); },
       std::string(kBuddyKeyConflict)},
      {"a blocked buddy with another key", request_body("req-1"), key_, [&] { buddy(kPeer, "Bob", other_key_, 1); },
       "<true>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_all();
    if (c.arrange) c.arrange();
    const std::string before = everything();
    auto handled = handle(event(event_kind::kContactRequest, c.body), c.key);
    if (c.expected == "<true>") {
      EXPECT_EQ(handled, true);
    } else {
      ASSERT_FALSE(handled);
      EXPECT_EQ(handled.error(), c.expected);
    }
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(IncomingControl, RequestIsStoredPendingOrAcceptedAtOnce) {
  // The longest id and record key, the record key with blanks around
  // (which count).
  const std::string id(80, 'r');
  const std::string record_key = " " + std::string(510, 'k') + "\n";
  const std::string lo = now_rfc3339();
  ASSERT_EQ(handle(event("contact_request", request_body(id, record_key))), true);
  const std::string hi = now_rfc3339();
  const std::string row = request_row("incoming");
  const std::string now = row.substr(row.find("|pending|") + 9, 20);
  EXPECT_GE(now, lo);
  EXPECT_LE(now, hi);
  EXPECT_EQ(row, id + "|Bob|" + key_ + "|" + std::string(510, 'k') + "|pending|" + now + "|" + now + "|<null>|" + now +
                     "|<null>");
  EXPECT_EQ(pointer(), std::string(510, 'k'));
  EXPECT_EQ(request_row("outgoing"), "<none>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contacts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers"), 0);

  // An unblocked buddy with the same key, pinned with it: accepted and due
  // now, so the retry sends the acceptance without the user.
  clear_all();
  buddy(kPeer, "Bob", key_);
  pin(kPeer, key_);
  ASSERT_EQ(handle(event("contact_request", request_body("req-2"))), true);
  const std::string accepted = request_row("incoming");
  EXPECT_NE(accepted.find("|accepted|"), std::string::npos) << accepted;
  const std::string at = accepted.substr(accepted.find("|accepted|") + 10, 20);
  EXPECT_EQ(accepted, "req-2|Bob|" + key_ + "|" + std::string(kRecordKey) + "|accepted|" + at + "|" + at + "|<null>|" +
                          at + "|<null>");
  EXPECT_GE(at, lo);
}

TEST_F(IncomingControl, SecondRequestKeepsTheAnswerAndItsDueTime) {
  for (const std::string status : {"declined", "accepted"}) {
    SCOPED_TRACE(status);
    clear_all();
    exec("INSERT INTO local_contact_requests VALUES(?,?,'incoming','old-id','Old',?,'LMK0:old',?,?,?,?,?,?,'')",
         {kAccount, kPeer, other_key_, status, std::string(kOld), std::string(kOld),
          std::string("2021-02-03T04:05:06Z"), std::string("2999-01-01T00:00:00Z"), std::string("no route")});
    exec("INSERT INTO secure_peer_identity_records VALUES(?,?,'LMK0:old',?)", {kAccount, kPeer, std::string(kOld)});
    ASSERT_EQ(handle(event("contact_request", request_body("new-id"))), true);
    const std::string row = request_row("incoming");
    const std::string updated = row.substr(row.find(std::string(kOld)) + kOld.size() + 1, 20);
    EXPECT_GT(updated, kOld);
    EXPECT_EQ(row, "new-id|Bob|" + key_ + "|" + std::string(kRecordKey) + "|" + status + "|" + std::string(kOld) + "|" +
                       updated + "|2021-02-03T04:05:06Z|2999-01-01T00:00:00Z|<null>");
    EXPECT_EQ(pointer(), kRecordKey);
  }
  // A pending row takes the new status and due time.
  clear_all();
  request(kPeer, "incoming", "Old", other_key_);
  buddy(kPeer, "Bob", key_);
  ASSERT_EQ(handle(event("contact_request", request_body("new-id"))), true);
  const std::string row = request_row("incoming");
  EXPECT_NE(row.find("|accepted|" + std::string(kOld) + "|"), std::string::npos) << row;
  auto due = table_rows::optional_text(*db_, "SELECT next_attempt_at FROM local_contact_requests");
  ASSERT_TRUE(due);
  EXPECT_GT(*due, kOld);
}

TEST_F(IncomingControl, RequestDatabaseFailures) {
  exec("CREATE TRIGGER refuse_request BEFORE INSERT ON local_contact_requests BEGIN SELECT RAISE(ABORT,'refused'); "
       "END");
  auto unsaved = handle(event(event_kind::kContactRequest, request_body("req-1")));
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(starts_with(unsaved.error(), "Could not save incoming contact request: refused")) << unsaved.error();
  // Nothing runs in a transaction: the directory pointer stays.
  EXPECT_EQ(pointer(), kRecordKey);
  EXPECT_EQ(request_row("incoming"), "<none>");

  exec("CREATE TRIGGER refuse_pointer BEFORE UPDATE ON secure_peer_identity_records BEGIN SELECT "
       "RAISE(ABORT,'no pointer'); END");
  auto unpointed = handle(event(event_kind::kContactRequest, request_body("req-1")));
  ASSERT_FALSE(unpointed);
  EXPECT_TRUE(starts_with(unpointed.error(), "Could not save contact-request identity pointer: no pointer"))
      << unpointed.error();

  exec("DROP TABLE secure_peers");
  auto unpinned = handle(event(event_kind::kContactRequest, request_body("req-1")));
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(starts_with(unpinned.error(), "Could not read pinned peer identity: ")) << unpinned.error();
}

TEST_F(IncomingControl, AnswersMatchingNoPendingRequestChangeNothing) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::string id;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"acceptance, no request", event_kind::kContactAccept, "req-1", nullptr},
      {"decline, no request", event_kind::kContactDecline, "req-1", nullptr},
      {"acceptance of another id", event_kind::kContactAccept, "req-2",
       [&] { request(kPeer, "outgoing", "Bob", key_); }},
      {"decline of another id", event_kind::kContactDecline, "req-2", [&] { request(kPeer, "outgoing", "Bob", key_); }},
      {"acceptance of an answered request", event_kind::kContactAccept, "req-1",
       [&] { request(kPeer, "outgoing", "Bob", key_, "declined"); }},
      {"acceptance of the incoming request", event_kind::kContactAccept, "req-1",
       [&] { request(kPeer, "incoming", "Bob", key_); }},
      {"decline under another key", event_kind::kContactDecline, "req-1",
       [&] { request(kPeer, "outgoing", "Bob", other_key_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_all();
    if (c.arrange) c.arrange();
    const std::string before = everything();
    EXPECT_EQ(handle(event(c.kind, response_body(c.id))), true);
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(IncomingControl, AnswerRefusals) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::string body;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"acceptance not JSON", event_kind::kContactAccept, "[", nullptr, "Incoming contact acceptance is invalid."},
      {"decline without id", event_kind::kContactDecline, R"({"v":1})", nullptr,
       "Incoming contact decline is invalid."},
      {"acceptance version 2", event_kind::kContactAccept, response_body("req-1", 2), nullptr,
       "Incoming contact acceptance metadata is invalid."},
      {"decline with a blank id", event_kind::kContactDecline, response_body("  "), nullptr,
       "Incoming contact decline metadata is invalid."},
      {"acceptance under another key", event_kind::kContactAccept, response_body("req-1"),
       [&] { request(kPeer, "outgoing", "Bob", other_key_); }, std::string(kIncomingAcceptanceWrongKey)},
      {"acceptance with a pin conflict", event_kind::kContactAccept, response_body("req-1"),
       [&] {
         request(kPeer, "outgoing", "Robert", key_);
         pin(kPeer, other_key_);
       },
       security_alert_text("Robert")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_all();
    if (c.arrange) c.arrange();
    const std::string before = everything();
    auto handled = handle(event(c.kind, c.body));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error(), c.expected);
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(IncomingControl, DeclineRemovesTheOutgoingRequestOnly) {
  request(kPeer, "outgoing", "Bob", key_);
  request(kPeer, "incoming", "Bob", key_);
  request(kOther, "outgoing", "Eve", key_);
  ASSERT_EQ(handle(event("contact_decline", response_body("req-1"))), true);
  EXPECT_EQ(request_row("outgoing"), "<none>");
  EXPECT_NE(request_row("incoming"), "<none>");
  EXPECT_NE(request_row("outgoing", kOther), "<none>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contacts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_blocked_identities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers"), 0);
}

TEST_F(IncomingControl, AcceptanceMakesABuddy) {
  // The request was made from an invite of "Robert"; the acceptance says
  // "Bob".
  const std::string lo = now_rfc3339();
  request(kPeer, "outgoing", "Robert", key_);
  request(kPeer, "incoming", "Robert", key_, "accepted");
  request(kOther, "outgoing", "Eve", other_key_);
  ASSERT_EQ(handle(event("contact_accept", response_body("req-1"))), true);
  EXPECT_EQ(column("username", kPeer), "Robert");
  EXPECT_EQ(column("public_key", kPeer), key_);
  EXPECT_EQ(column("verified", kPeer), "0");
  EXPECT_EQ(buddy_column("username", kPeer), "Robert");
  EXPECT_EQ(buddy_column("public_key", kPeer), key_);
  EXPECT_EQ(buddy_column("blocked", kPeer), "0");
  EXPECT_EQ(buddy_column("muted", kPeer), "0");
  EXPECT_EQ(buddy_column("category", kPeer), "Buddies");
  EXPECT_GE(buddy_column("added_at", kPeer), lo);
  EXPECT_EQ(buddy_column("updated_at", kPeer), buddy_column("added_at", kPeer));
  EXPECT_EQ(request_row("outgoing"), "<none>");
  EXPECT_EQ(request_row("incoming"), "<none>");
  EXPECT_NE(request_row("outgoing", kOther), "<none>");

  // An existing buddy row keeps its alias, category, mute and first
  // addition; a block written while the acceptance runs is lifted.
  clear_all();
  buddy(kPeer, "Old name", other_key_);
  exec("UPDATE local_contacts SET alias='Bobby',category='Work',muted=1");
  request(kPeer, "outgoing", "Robert", key_);
  exec("CREATE TRIGGER block_meanwhile AFTER UPDATE ON local_contacts BEGIN INSERT INTO local_blocked_identities "
       "VALUES(new.account_user_id,new.peer_user_id,'Bob','k','x','x'); END");
  ASSERT_EQ(handle(event("contact_accept", response_body("req-1"))), true);
  EXPECT_EQ(buddy_column("username", kPeer), "Robert");
  EXPECT_EQ(buddy_column("public_key", kPeer), key_);
  EXPECT_EQ(buddy_column("alias", kPeer), "Bobby");
  EXPECT_EQ(buddy_column("category", kPeer), "Work");
  EXPECT_EQ(buddy_column("muted", kPeer), "1");
  EXPECT_EQ(buddy_column("added_at", kPeer), kOld);
  EXPECT_GE(buddy_column("updated_at", kPeer), lo);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_blocked_identities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests"), 0);
  EXPECT_EQ(column("public_key", kPeer), key_);
}

TEST_F(IncomingControl, AcceptanceDatabaseFailures) {
  request(kPeer, "outgoing", "Robert", key_);
  exec("CREATE TRIGGER refuse_clear BEFORE DELETE ON local_contact_requests BEGIN SELECT RAISE(ABORT,'kept'); END");
  auto uncleared = handle(event(event_kind::kContactAccept, response_body("req-1")));
  ASSERT_FALSE(uncleared);
  EXPECT_TRUE(starts_with(uncleared.error(), "Could not clear accepted contact request: kept")) << uncleared.error();
  // The buddy row stays.
  EXPECT_EQ(buddy_column("username", kPeer), "Robert");

  exec("DELETE FROM local_contacts");
  exec("CREATE TRIGGER refuse_buddy BEFORE INSERT ON local_contacts BEGIN SELECT RAISE(ABORT,'no buddy'); END");
  auto unsaved = handle(event(event_kind::kContactAccept, response_body("req-1")));
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(starts_with(unsaved.error(), "Could not save accepted buddy: no buddy")) << unsaved.error();
  EXPECT_EQ(column("public_key", kPeer), key_);  // the pin stays

  exec("DROP TABLE local_contact_requests");
  for (std::string_view kind : {event_kind::kContactAccept, event_kind::kContactDecline}) {
    auto unread = handle(event(kind, response_body("req-1")));
    ASSERT_FALSE(unread);
    const std::string prefix = kind == event_kind::kContactAccept ? "Could not validate contact acceptance: "
                                                                  : "Could not validate contact decline: ";
    EXPECT_TRUE(starts_with(unread.error(), prefix + "no such table")) << unread.error();
  }
}

TEST_F(IncomingControl, PendingList) {
  auto empty = pending_contact_list(s());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, R"({"ok":true,"users":[]})");

  const std::string zed_key = key_text(filled_key(0x11));
  const std::string amy_key = key_text(filled_key(0x22));
  const std::string bob_key = key_text(filled_key(0x33));
  const std::string carol_key = key_text(filled_key(0x44));
  request(10, "outgoing", "Carol", carol_key);
  request(11, "outgoing", "Amy", amy_key);
  request(12, "incoming", "zed", zed_key);
  request(13, "outgoing", "bob", bob_key);
  // Answered incoming requests, another account's and an outgoing row's
  // hand-over state.
  request(14, "incoming", "Al", key_, "accepted");
  request(15, "incoming", "Ann", key_, "declined");
  exec("INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
       "created_at,updated_at) VALUES(?,16,'incoming','r','Abe',?,?,?)",
       {kAccount + 1, key_, std::string(kOld), std::string(kOld)});
  exec("UPDATE local_contact_requests SET last_sent_at='2021-01-01T00:00:00Z',last_error='Lumerk delivery failed.' "
       "WHERE peer_user_id=13");
  exec("UPDATE local_contact_requests SET last_sent_at='2021-01-01T00:00:00Z' WHERE peer_user_id=10");
  // A failed lookup of the peer's devices is kept whole in the row, its
  // kind beside it, and shown as its plain sentence.
  exec("UPDATE local_contact_requests SET last_error='Peer DHT rendezvous lookup failed: Desktop: DHT rendezvous "
       "route is invalid',last_error_kind='unreached' WHERE peer_user_id=11");

  auto list = pending_contact_list(s());
  ASSERT_TRUE(list) << list.error();
  const auto fp = [](uint8_t fill) { return format_key_fingerprint(filled_key(fill)); };
  const std::string golden = R"({"ok":true,"users":[)"
                             R"({"direction":"incoming","fingerprint":")" +
                             fp(0x11) +
                             R"(","id":12,"lastError":null,"sent":false,"username":"zed"},)"
                             R"({"direction":"outgoing","fingerprint":")" +
                             fp(0x22) +
                             R"(","id":11,"lastError":"Peer DHT rendezvous lookup failed: none of this person's )"
                             R"(devices can be reached on the network now. Try again in a minute.",)"
                             R"("sent":false,"username":"Amy"},)"
                             R"({"direction":"outgoing","fingerprint":")" +
                             fp(0x33) +
                             R"(","id":13,"lastError":"Lumerk delivery failed.","sent":true,"username":"bob"},)"
                             R"({"direction":"outgoing","fingerprint":")" +
                             fp(0x44) + R"(","id":10,"lastError":null,"sent":true,"username":"Carol"}]})";
  EXPECT_EQ(*list, golden);
  // The next poll, from the fingerprints kept since, is the same; a row
  // whose key changed shows the new key's.
  auto again = pending_contact_list(s());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, golden);
  exec("UPDATE local_contact_requests SET public_key=? WHERE peer_user_id=12", {key_text(filled_key(0x55))});
  auto changed = pending_contact_list(s());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(json::parse(*changed)["users"][0]["fingerprint"], fp(0x55));
  EXPECT_EQ(json::parse(*changed)["users"][1]["fingerprint"], fp(0x22));

  // One damaged key fails the whole list with the key's text, every time.
  exec("UPDATE local_contact_requests SET public_key='%%' WHERE peer_user_id=10");
  for (int poll = 0; poll < 2; ++poll) {
    auto damaged = pending_contact_list(s());
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "Secure public key is invalid.");
  }

  s().context.set(std::nullopt);
  auto signed_out = pending_contact_list(s());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Secure messaging is not initialized for this account.");
  s().context.set(context_);

  exec("DROP TABLE local_contact_requests");
  auto unprepared = pending_contact_list(s());
  ASSERT_FALSE(unprepared);
  EXPECT_TRUE(starts_with(unprepared.error(), "Could not prepare pending contact list: no such table"))
      << unprepared.error();
}

// A name and an error are outside texts: each comes out as the answer
// writer writes the same object (nlohmann-json's escapes). (A stored text
// that is not UTF-8 does not read: the list fails on it, as on a damaged
// key.)
TEST_F(IncomingControl, PendingListWritesEveryTextAsTheAnswerWriterDoes) {
  const std::vector<std::string> texts = {"quote \" and backslash \\",
                                          "\b\t\n\f\r \x01\x1f\x7f",
                                          "caf\xc3\xa9 \xf0\x9f\x98\x80",
                                          std::string("nul \0 inside", 12),
                                          "a plain run longer than sixteen bytes, then \"",
                                          ""};
  const std::string key = key_text(filled_key(0x66));
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    exec("DELETE FROM local_contact_requests");
    request(20, "outgoing", text, key);
    exec("UPDATE local_contact_requests SET last_error=?", {text});
    auto list = pending_contact_list(s());
    ASSERT_TRUE(list) << list.error();
    const json entry = {{"direction", "outgoing"},
                        {"fingerprint", format_key_fingerprint(filled_key(0x66))},
                        {"id", 20},
                        {"lastError", text},
                        {"sent", false},
                        {"username", text}};
    const json expected = {{"ok", true}, {"users", json::array({entry})}};
    EXPECT_EQ(*list, expected.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  // Several such rows at once, as the page receives them.
  exec("DELETE FROM local_contact_requests");
  request(21, "incoming", "quote \" and backslash \\", key);
  request(22, "outgoing", "caf\xc3\xa9 \xf0\x9f\x98\x80", key);
  request(23, "outgoing", std::string("nul \0 and \x7f", 11), key);
  exec("UPDATE local_contact_requests SET last_error=? WHERE peer_user_id=22", {std::string("\b\t\n\f\r \x01\x1f/")});
  exec("UPDATE local_contact_requests SET last_sent_at='2021-01-01T00:00:00Z' WHERE peer_user_id=23");
  auto list = pending_contact_list(s());
  ASSERT_TRUE(list) << list.error();
  const std::string fp = format_key_fingerprint(filled_key(0x66));
  EXPECT_EQ(*list, R"({"ok":true,"users":[{"direction":"incoming","fingerprint":")" + fp +
                       R"(","id":21,"lastError":null,"sent":false,"username":"quote \" and backslash \\"},)"
                       R"({"direction":"outgoing","fingerprint":")" +
                       fp +
                       R"(","id":22,"lastError":"\b\t\n\f\r \u0001\u001f/","sent":false,"username":")"
                       "caf\xc3\xa9 \xf0\x9f\x98\x80"
                       R"("},{"direction":"outgoing","fingerprint":")" +
                       fp +
                       R"(","id":23,"lastError":null,"sent":true,"username":"nul \u0000 and )"
                       "\x7f"
                       R"("}]})");
}

// The dispatcher's default hands a sealed control event here: a request is
// stored, a refusal is filed in the quarantine.
TEST_F(IncomingControl, DispatcherDefaultConsumesControlEvents) {
  IdentityKeyPair own;
  own.secret_key = crypto::SecretKey(filled_key(0x35));
  own.public_key = crypto::x25519_public_key(filled_key(0x35));
  context_.identity_keypair = own;
  s().context.set(context_);
  IdentityKeyPair peer;
  peer.secret_key = crypto::SecretKey(filled_key(0x36));
  peer.public_key = crypto::x25519_public_key(filled_key(0x36));
  sender_.identity_keypair = peer;
  const std::string peer_key = key_text(peer.public_key);
  const auto dispatch = [&](const SecureEvent& e) {
    auto sealed = encode_wire_envelope(sender_, own.public_key, e);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(dispatch_incoming_app_message(s(), std::vector<uint8_t>(sealed->begin(), sealed->end())).index(), 0u);
  };
  dispatch(event(event_kind::kContactRequest, request_body("req-1")));
  EXPECT_NE(request_row("incoming").find("req-1|Bob|" + peer_key + "|"), std::string::npos) << request_row("incoming");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine"), 0);

  dispatch(event(event_kind::kContactAccept, "{}"));
  EXPECT_EQ(table_rows::text(*db_, "SELECT sender_public_key||'|'||reason FROM secure_quarantine", {}),
            peer_key + "|Incoming contact acceptance is invalid.");
}

// Alice (device 0) asks Bob (device 1) to be her buddy; each device's
// dispatcher takes what reached its node.
TEST(ContactControlOnSim, RequestAndAcceptanceBetweenTwoUsers) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  messenger::testing::DeviceWorld w(messenger::testing::DeviceWorldOptions{38, 2, 6});
  std::vector<std::optional<std::vector<uint8_t>>> blobs;
  start_two_users(w, blobs, "Alice", "Bob");
  if (::testing::Test::HasFatalFailure()) return;
  MessengerServiceState& alice_state = *w.device(0).state;
  MessengerServiceState& bob_state = *w.device(1).state;
  ASSERT_TRUE(w.run(publish_identity_directory(blobs[0], w.device(0).state, w.device(0).service)));
  const SecureContext alice = *alice_state.context.get();
  const SecureContext bob = *bob_state.context.get();
  ASSERT_TRUE(alice.identity_record_key && bob.identity_record_key);
  const std::string alice_key = encode_base64(alice.identity_keypair->public_key);
  const std::string bob_key = encode_base64(bob.identity_keypair->public_key);
  {
    // Where Bob's directory is, as the import of his invite leaves it.
    auto db = open_local_database(alice_state.database_path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(execute_cached(**db,
                               "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,"
                               "updated_at) VALUES(?,?,?,?)",
                               {alice.user_id, bob.user_id, *bob.identity_record_key, now_rfc3339()}));
  }

  // Waits for the next message on device `i` after the `seen` before it and
  // dispatches it there.
  const auto take_next = [&](std::size_t i, std::size_t seen) -> IncomingOutcome {
    EXPECT_TRUE(w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() > seen; }, 60'000));
    auto copies = w.device(i).seen->incoming_copies();
    if (copies.size() <= seen) return IncomingDone{};
    return dispatch_incoming_app_message(*w.device(i).state, copies[seen]);
  };
  const auto quarantined = [](MessengerServiceState& state) {
    auto db = open_local_database(state.database_path);
    return db ? table_rows::count(**db, "SELECT COUNT(*) FROM secure_quarantine", {}) : -1;
  };

  auto requested = w.run(request_contact(w.device(0).service, w.device(0).state, alice, bob.user_id, "Bob", bob_key,
                                         *bob.identity_record_key));
  ASSERT_TRUE(requested) << requested.error();
  ASSERT_EQ(requested->at("sent"), true) << requested->dump();
  EXPECT_EQ(take_next(1, 0).index(), 0u);
  EXPECT_EQ(quarantined(bob_state), 0);
  auto bob_list = pending_contact_list(bob_state);
  ASSERT_TRUE(bob_list) << bob_list.error();
  EXPECT_EQ(
      *bob_list,
      json({{"ok", true},
            {"users", json::array({json{{"direction", "incoming"},
                                        {"fingerprint", format_key_fingerprint(alice.identity_keypair->public_key)},
                                        {"id", alice.user_id},
                                        {"lastError", nullptr},
                                        {"sent", false},
                                        {"username", "Alice"}}})}})
          .dump());
  auto alice_list = pending_contact_list(alice_state);
  ASSERT_TRUE(alice_list) << alice_list.error();
  ASSERT_EQ(json::parse(*alice_list).at("users").size(), 1u);
  EXPECT_EQ(json::parse(*alice_list).at("users")[0].at("direction"), "outgoing");

  // Bob accepts: his answer finds Alice through the directory pointer her
  // request left.
  {
    auto db = open_local_database(bob_state.database_path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(execute_cached(**db, "UPDATE local_contact_requests SET status='accepted' WHERE peer_user_id=?",
                               {alice.user_id}));
  }
  auto answered = w.run(respond_to_contact_request(w.device(1).service, w.device(1).state, alice.user_id));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(*answered);
  EXPECT_EQ(take_next(0, 0).index(), 0u);
  EXPECT_EQ(quarantined(alice_state), 0);
  alice_list = pending_contact_list(alice_state);
  ASSERT_TRUE(alice_list) << alice_list.error();
  EXPECT_EQ(*alice_list, R"({"ok":true,"users":[]})");
  auto route = w.run(check_buddy(w.device(0).state, w.device(0).service, bob.user_id));
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->username, "Bob");
  EXPECT_FALSE(route->routes.empty());
}

}  // namespace
}  // namespace messenger::trust_testing::incoming_requests
