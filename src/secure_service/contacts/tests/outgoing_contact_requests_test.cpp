// Outgoing contact requests and answers: the preparation's checks in their
// order on a real history file (each refusal leaving the tables as they
// were), the insert-or-update of a second import, the bookkeeping of a
// failed answer, and between two users' devices on the simulated network
// the request as the peer receives it, its resend, the unpublished
// directory, an unreachable peer and both answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/contacts/outgoing_contact_requests.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::trust_testing::outgoing_requests {
namespace {

using messenger::testing::DeviceWorld;
using messenger::testing::DeviceWorldOptions;
using nlohmann::json;

constexpr int64_t kOther = 43;

// Seconds from the time text `from` to the time text `to`.
int64_t seconds_between(const std::string& from, const std::string& to) {
  auto a = parse_rfc3339(from);
  auto b = parse_rfc3339(to);
  EXPECT_TRUE(a && b) << from << " / " << to;
  return a && b ? b->seconds - a->seconds : -1;
}

bool is_uuid_v4(const std::string& text) {
  if (text.size() != 36 || text[14] != '4' || std::string("89ab").find(text[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(text[i]) == std::string::npos) return false;
  }
  return true;
}

// Runs the two at once, each as a task of its own; both results.
template <class A, class B>
lumerk::Awaitable<std::pair<A, B>> both(lumerk::Awaitable<A> a, lumerk::Awaitable<B> b) {
  lumerk::MustJoinHandle<A> first = lumerk::spawn("first", std::move(a));
  lumerk::MustJoinHandle<B> second = lumerk::spawn("second", std::move(b));
  auto joining_first = first.join();
  A first_result = co_await std::move(joining_first);
  auto joining_second = second.join();
  B second_result = co_await std::move(joining_second);
  co_return std::pair<A, B>(std::move(first_result), std::move(second_result));
}

// The columns of one row of local_contact_requests, NULLs as "<null>".
struct RequestRow {
  std::string request_id, username, public_key, identity_record_key, status, created_at, updated_at, last_sent_at,
      next_attempt_at, last_error;
};

std::optional<RequestRow> request_row(Connection& db, int64_t account, int64_t peer, const std::string& direction) {
  auto row =
      query_row(db,
                "SELECT request_id,username,public_key,identity_record_key,status,created_at,updated_at,"
                "COALESCE(last_sent_at,'<null>'),COALESCE(next_attempt_at,'<null>'),COALESCE(last_error,'<null>') FROM "
                "local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND direction=?",
                {account, peer, direction}, [](CachedStatement& s) -> DbResult<RequestRow> {
                  std::vector<std::string> t;
                  for (int i = 0; i < 10; ++i) {
                    auto text = read_text(s, i);
                    if (!text) return lumerk::err(std::move(text.error()));
                    t.push_back(std::move(*text));
                  }
                  return RequestRow{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]};
                });
  if (!row) return std::nullopt;
  return *row;
}

class OutgoingRequests : public BuddyTables {
 protected:
  lumerk::Result<SavedContactRequest, std::string> save(int64_t peer, const std::string& name, const std::string& key,
                                                        const std::string& record_key = "") {
    return save_outgoing_contact_request(s(), context_, peer, name, key, record_key);
  }
  std::optional<RequestRow> row(int64_t peer = kPeer, const std::string& direction = "outgoing") {
    return request_row(*db_, kAccount, peer, direction);
  }

  void SetUp() override {
    BuddyTables::SetUp();
    context_ = s().context.get().value();
  }

  SecureContext context_;
};

TEST_F(OutgoingRequests, RefusalsInOrderWriteNothing) {
  const std::string blocked_text = std::string("Bob") + std::string(kContactBlockedSuffix);
  struct Case {
    const char* name;
    int64_t peer;
    std::string display_name;
    std::string key;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"own id", kAccount, "Bob", key_, nullptr, std::string(kContactIdentityInvalid)},
      {"id 0", 0, "Bob", key_, nullptr, std::string(kContactIdentityInvalid)},
      {"negative id", -42, "Bob", key_, nullptr, std::string(kContactIdentityInvalid)},
      {"id before name", 0, "", "bad", nullptr, std::string(kContactIdentityInvalid)},
      {"49 characters", kPeer, std::string(49, 'b'), key_, nullptr, std::string(kContactDisplayNameInvalid)},
      {"49 two-byte characters", kPeer,
       [] {
         std::string s;
         for (int i = 0; i < 49; ++i) s += "\xC3\xA9";
         return s;
       }(),
       key_, nullptr, std::string(kContactDisplayNameInvalid)},
      {"48 characters and a blank", kPeer, std::string(48, 'b') + " ", key_, nullptr,
       std::string(kContactDisplayNameInvalid)},
      {"only spaces", kPeer, "    ", key_, nullptr, std::string(kContactDisplayNameInvalid)},
      {"empty name", kPeer, "", key_, nullptr, std::string(kContactDisplayNameInvalid)},
      {"name before key", kPeer, " ", "bad", nullptr, std::string(kContactDisplayNameInvalid)},
      {"bad key", kPeer, "Bob", "not a key", nullptr, "Secure public key is invalid."},
      {"16-byte key", kPeer, "Bob", encode_base64(std::vector<uint8_t>(16, 7)), nullptr,
       "Secure public key must be exactly 32 bytes."},
      {"key before block", kPeer, "Bob", "%%%", [&] { blocked_identity(kPeer, "Bob", key_); },
       "Secure public key is invalid."},
      {"blocked buddy", kPeer, "  Bob\t", key_, [&] { buddy(kPeer, "Bob", key_, 1); }, blocked_text},
      {"blocked by id", kPeer, " Bob ", key_, [&] { blocked_identity(kPeer, "Robert", other_key_); }, blocked_text},
      {"blocked by key under another id", kPeer, "Bob", key_, [&] { blocked_identity(kOther, "Eve", key_); },
       blocked_text},
      {"block before the buddy alert", kPeer, "Bob", key_,
       [&] {
         blocked_identity(kOther, "Eve", key_);
         buddy(kPeer, "Bob", other_key_);
       },
       blocked_text},
      {"saved buddy key", kPeer, "Bob", key_, [&] { buddy(kPeer, "Bob", other_key_); },
       "SECURITY ALERT: that display identity conflicts with the saved buddy encryption key."},
      {"buddy alert before the pin alert", kPeer, "Bob", key_,
       [&] {
         buddy(kPeer, "Bob", other_key_);
         pin(kPeer, other_key_);
       },
       "SECURITY ALERT: that display identity conflicts with the saved buddy encryption key."},
      {"pinned key", kPeer, "Bob", key_, [&] { pin(kPeer, other_key_); },
       "SECURITY ALERT: that identity conflicts with an already pinned encryption key."},
      {"pin alert before the request alert", kPeer, "Bob", key_,
       [&] {
         pin(kPeer, other_key_);
         request(kPeer, "outgoing", "Bob", other_key_);
       },
       "SECURITY ALERT: that identity conflicts with an already pinned encryption key."},
      {"earlier outgoing key", kPeer, "Bob", key_, [&] { request(kPeer, "outgoing", "Bob", other_key_); },
       "SECURITY ALERT: pending contact request identity key changed."},
      {"earlier outgoing key of any status", kPeer, "Bob", key_,
       [&] { request(kPeer, "outgoing", "Bob", other_key_, "declined"); },
       "SECURITY ALERT: pending contact request identity key changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"local_contacts", "local_contact_requests", "local_blocked_identities", "secure_peers"})
      exec(std::string("DELETE FROM ") + table);
    if (c.arrange) c.arrange();
    const std::string before = tables();
    auto refused = save(c.peer, c.display_name, c.key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(OutgoingRequests, BuddyWithTheSameKeyIsAlreadyABuddy) {
  // The invite's key in another text of the same bytes.
  buddy(kPeer, "Bob", key_);
  pin(kPeer, key_);
  request(kPeer, "incoming", "Bob", key_);
  const std::string before = tables();
  auto saved = save(kPeer, "Bob", " " + key_ + "\n", "LMK0:record");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->already_buddy);
  EXPECT_EQ(saved->request_id, "");
  EXPECT_EQ(saved->fingerprint, format_key_fingerprint(filled_key(0xfb)));
  EXPECT_EQ(tables(), before);

  // The answer of request_contact; nothing reaches the network.
  lumerk::Runtime runtime(2, 2);
  auto answer = runtime.block_on(request_contact(NetworkService{}, state_, context_, kPeer, " Bob ", key_, ""));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), json::parse(R"({"alreadyBuddy":true,"contact":{"fingerprint":")" + saved->fingerprint +
                                        R"(","id":42,"username":" Bob "},"ok":true})")
                                .dump());
  EXPECT_EQ(tables(), before);
  auto refused = runtime.block_on(request_contact(NetworkService{}, state_, context_, kPeer, " ", key_, ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Contact invite display name is invalid.");
}

TEST_F(OutgoingRequests, NewRowThenASecondImport) {
  // 48 characters, eight of them two bytes long, with blanks around.
  std::string name = "  ";
  for (int i = 0; i < 8; ++i) name += "\xC3\xA9";
  name += std::string(38, 'b');
  const std::string trimmed = name.substr(2);
  const std::string lo = now_rfc3339();
  auto first = save(kPeer, name, " " + key_ + " ", "  LMK0:first \n");
  const std::string hi = now_rfc3339();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->already_buddy);
  EXPECT_TRUE(is_uuid_v4(first->request_id)) << first->request_id;
  EXPECT_EQ(first->fingerprint, format_key_fingerprint(filled_key(0xfb)));
  auto made = row();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->request_id, first->request_id);
  EXPECT_EQ(made->username, trimmed);
  EXPECT_EQ(made->public_key, key_);
  EXPECT_EQ(made->identity_record_key, "LMK0:first");
  EXPECT_EQ(made->status, "pending");
  EXPECT_GE(made->created_at, lo);
  EXPECT_LE(made->created_at, hi);
  EXPECT_EQ(made->updated_at, made->created_at);
  EXPECT_EQ(made->next_attempt_at, made->created_at);
  EXPECT_EQ(made->last_sent_at, "<null>");
  EXPECT_EQ(made->last_error, "<null>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests"), 1);

  // As after a hand-over and a later failure, and with a status the row
  // should not keep.
  exec("UPDATE local_contact_requests SET status='declined',created_at=?,updated_at=?,last_sent_at=?,"
       "next_attempt_at='2999-01-01T00:00:00Z',last_error='no route'",
       {std::string(kOld), std::string(kOld), std::string("2021-02-03T04:05:06Z")});
  auto second = save(kPeer, "Robert", key_, " ");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->request_id, first->request_id);
  auto again = row();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request_id, first->request_id);
  EXPECT_EQ(again->username, "Robert");
  EXPECT_EQ(again->identity_record_key, "LMK0:first");
  EXPECT_EQ(again->status, "pending");
  EXPECT_EQ(again->created_at, kOld);
  EXPECT_EQ(again->last_sent_at, "2021-02-03T04:05:06Z");
  EXPECT_GE(again->updated_at, lo);
  EXPECT_EQ(again->next_attempt_at, again->updated_at);
  EXPECT_EQ(again->last_error, "<null>");

  // A new record key replaces the stored one; the incoming row of the same
  // peer is another row.
  request(kPeer, "incoming", "Bob", key_);
  ASSERT_TRUE(save(kPeer, "Robert", key_, "LMK0:second"));
  EXPECT_EQ(row()->identity_record_key, "LMK0:second");
  EXPECT_EQ(row()->request_id, first->request_id);
  EXPECT_EQ(row(kPeer, "incoming")->request_id, "req-1");

  // A pin of the same key lets a request through; another peer's request
  // has an id of its own.
  pin(kOther, key_);
  auto other = save(kOther, "Eve", key_);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->request_id, first->request_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests"), 3);
}

TEST_F(OutgoingRequests, DatabaseFailures) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON local_contact_requests BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto unsaved = save(kPeer, "Bob", key_);
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(starts_with(unsaved.error(), "Could not save outgoing contact request: refused")) << unsaved.error();
  EXPECT_FALSE(table_rows::optional_integer(*db_, "SELECT 1 FROM local_contact_requests"));

  exec("DROP TABLE local_contact_requests");
  auto unread = save(kPeer, "Bob", key_);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(starts_with(unread.error(), "Could not inspect outgoing contact request: no such table"))
      << unread.error();

  exec("DROP TABLE secure_peers");
  auto unpinned = save(kPeer, "Bob", key_);
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(starts_with(unpinned.error(), "Could not read pinned peer identity: ")) << unpinned.error();

  exec("DROP TABLE local_contacts");
  auto no_buddies = save(kPeer, "Bob", key_);
  ASSERT_FALSE(no_buddies);
  EXPECT_TRUE(starts_with(no_buddies.error(), "Could not inspect existing buddy state: no such table"))
      << no_buddies.error();

  MessengerServiceState unopenable((history_.folder() / "missing" / "secure-history.sqlite3").string());
  auto unopened = save_outgoing_contact_request(unopenable, context_, kPeer, "Bob", key_, "");
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(starts_with(unopened.error(), "Could not open encrypted local message database: ")) << unopened.error();
}

// The sends on the fixture's history file with a service on no network:
// what ends before the delivery, and a delivery attempt that fails on the
// row's own key.
class SendsOffline : public OutgoingRequests {
 protected:
  lumerk::Result<bool, RouteFailure> send(int64_t peer = kPeer) {
    return runtime_.block_on(send_contact_request(NetworkService{}, state_, peer));
  }
  lumerk::Result<bool, RouteFailure> respond(int64_t peer = kPeer) {
    return runtime_.block_on(respond_to_contact_request(NetworkService{}, state_, peer));
  }

  lumerk::Runtime runtime_{2, 2};
};

TEST_F(SendsOffline, NoRowNoContextAndUnreadableRows) {
  // Rows the other operation would take.
  request(kPeer, "outgoing", "Bob", key_, "declined");
  request(kPeer, "incoming", "Bob", key_, "pending");
  request(kOther, "incoming", "Eve", key_, "accepted");
  const std::string before = tables();
  EXPECT_EQ(send(), false);
  EXPECT_EQ(send(kOther), false);
  EXPECT_EQ(respond(), false);
  EXPECT_EQ(tables(), before);

  s().context.set(std::nullopt);
  for (auto result : {send(), respond(kOther)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Secure messaging is not initialized for this account.");
  }
  EXPECT_EQ(tables(), before);
  s().context.set(context_);

  exec("DROP TABLE local_contact_requests");
  auto unread_request = send();
  ASSERT_FALSE(unread_request);
  EXPECT_TRUE(starts_with(unread_request.error(), "Could not read outgoing contact request: no such table"))
      << unread_request.error();
  auto unread_response = respond();
  ASSERT_FALSE(unread_response);
  EXPECT_TRUE(starts_with(unread_response.error(), "Could not read pending contact response: no such table"))
      << unread_response.error();
}

TEST_F(SendsOffline, FailedAnswerKeepsTheRowAhead) {
  request(kPeer, "incoming", "Bob", "not a key", "declined");
  request(kOther, "incoming", "Eve", "not a key", "accepted");
  const std::string lo = now_rfc3339();
  auto failed = respond();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Secure public key is invalid.");
  auto kept = row(kPeer, "incoming");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "declined");
  EXPECT_EQ(kept->last_error, "Secure public key is invalid.");
  EXPECT_GE(kept->updated_at, lo);
  EXPECT_EQ(seconds_between(kept->updated_at, kept->next_attempt_at), 120);
  EXPECT_EQ(kept->created_at, kOld);
  // The other peer's row is untouched.
  EXPECT_EQ(row(kOther, "incoming")->next_attempt_at, kOld);

  // A retry state that cannot be written: its text, and the row as it was.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON local_contact_requests BEGIN SELECT RAISE(ABORT,'refused'); END");
  const std::string before = tables();
  auto unrecorded = respond(kOther);
  ASSERT_FALSE(unrecorded);
  EXPECT_TRUE(starts_with(unrecorded.error(), "Could not update contact-response retry state: refused"))
      << unrecorded.error();
  EXPECT_EQ(tables(), before);
}

TEST(ContactControlEvent, DirectEventOfTheKindWithThePayload) {
  SecureContext context = signed_in_context(kAccount, filled_key(0x01));
  const std::string lo = now_rfc3339();
  SecureEvent a = new_contact_control_event(context, "contact_accept", kPeer, R"({"v":1,"requestId":"r"})");
  SecureEvent b = new_contact_control_event(context, "contact_accept", kPeer, "");
  EXPECT_EQ(a.v, 1);
  EXPECT_EQ(a.kind, "contact_accept");
  EXPECT_TRUE(is_uuid_v4(a.wire_id)) << a.wire_id;
  EXPECT_NE(a.wire_id, b.wire_id);
  EXPECT_EQ(a.sender_user_id, kAccount);
  EXPECT_EQ(a.sender_username, "Olga");
  EXPECT_EQ(a.conversation_type, "dm");
  EXPECT_EQ(a.target_id, kPeer);
  EXPECT_GE(a.created_at, lo);
  EXPECT_EQ(a.created_at.size(), 20u);
  EXPECT_EQ(a.body, R"({"v":1,"requestId":"r"})");
  EXPECT_FALSE(a.format);
  EXPECT_TRUE(a.ack_for.empty() && a.delete_id.empty() && a.reply_route.empty() && a.proof_for.empty());
}

// Alice (device 0) asks Bob (device 1, who published his records) to be
// her buddy and answers his request; the devices of the unreachable users
// are cached records that do not exist.
class ContactRequestsOnSim : public ::testing::Test {
 protected:
  void start() {
    start_two_users(w, blobs, "Alice", "Bob");
    if (HasFatalFailure()) return;
    alice_context = *state(0).context.get();
    bob_context = *state(1).context.get();
    ASSERT_TRUE(bob_context.identity_record_key);
    bob = bob_context.user_id;
    bob_key = encode_base64(bob_context.identity_keypair->public_key);
    auto connection = open_local_database(state(0).database_path);
    ASSERT_TRUE(connection) << connection.error();
    db = std::move(*connection);
    // Where Bob's directory is, as the import of his invite leaves it.
    sql("INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?)",
        {alice(), bob, *bob_context.identity_record_key, now_rfc3339()});
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  int64_t alice() const { return alice_context.user_id; }
  uint64_t sends() { return service(0).network_metrics_snapshot().tx_app_messages; }
  void sql(const std::string& statement, const SqlValues& values) {
    auto done = execute_cached(*db, statement, values);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  std::optional<RequestRow> row(int64_t peer, const std::string& direction = "outgoing") {
    return request_row(*db, alice(), peer, direction);
  }
  void incoming_row(int64_t peer, const std::string& key, const std::string& status, const std::string& id) {
    sql("INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
        "status,created_at,updated_at,next_attempt_at) VALUES(?,?,'incoming',?,'Peer',?,?,?,?,?)",
        {alice(), peer, id, key, status, std::string(kOld), std::string(kOld), std::string(kOld)});
  }

  // Every event Bob's device was handed, opened as Bob.
  std::vector<SecureEvent> bob_events() {
    std::vector<SecureEvent> events;
    for (const std::vector<uint8_t>& payload : w.device(1).seen->incoming_copies()) {
      auto opened = open_wire_envelope(bob_context, payload);
      EXPECT_TRUE(opened) << opened.error().reason;
      if (!opened) continue;
      EXPECT_EQ(opened->sender_key, encode_base64(alice_context.identity_keypair->public_key));
      events.push_back(std::move(opened->event));
    }
    return events;
  }
  // Waits until Bob's device holds `n` messages; the events then.
  std::vector<SecureEvent> wait_for_bob(std::size_t n) {
    EXPECT_TRUE(w.cores().run_until([&] { return w.device(1).seen->incoming_copies().size() >= n; }, 60'000));
    return bob_events();
  }
  void expect_event_to_bob(const SecureEvent& e, std::string_view kind, const std::string& body) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.conversation_type, "dm");
    EXPECT_EQ(e.target_id, bob);
    EXPECT_EQ(e.sender_user_id, alice());
    EXPECT_EQ(e.sender_username, "Alice");
    EXPECT_EQ(e.body, body);
  }

  DeviceWorld w{DeviceWorldOptions{37, 2, 6}};
  std::vector<std::optional<std::vector<uint8_t>>> blobs;
  SecureContext alice_context, bob_context;
  int64_t bob = 0;
  std::string bob_key;
  std::unique_ptr<Connection> db;
};

TEST_F(ContactRequestsOnSim, RequestResendUnreachablePeerAndAnswers) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  // Alice has not published her directory yet: the request is saved and
  // stays due, untouched by the send.
  auto unsent = w.run(request_contact(service(0), w.device(0).state, alice_context, bob, "  Bob ", " " + bob_key,
                                      " " + *bob_context.identity_record_key + " "));
  ASSERT_TRUE(unsent) << unsent.error();
  const std::string fingerprint = format_key_fingerprint(bob_context.identity_keypair->public_key);
  EXPECT_EQ(unsent->dump(),
            json::parse(R"({"contact":{"fingerprint":")" + fingerprint + R"(","id":)" + std::to_string(bob) +
                        R"(,"username":"  Bob "},"ok":true,"pending":true,)"
                        R"("sent":false})")
                .dump());
  const std::optional<RequestRow> due = row(bob);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->username, "Bob");
  EXPECT_EQ(due->public_key, bob_key);
  EXPECT_EQ(due->identity_record_key, *bob_context.identity_record_key);
  EXPECT_EQ(due->next_attempt_at, due->created_at);
  EXPECT_EQ(due->last_sent_at, "<null>");
  EXPECT_EQ(due->last_error, "<null>");
  const std::string before = trust_tables(*db);
  auto unpublished = w.run(send_contact_request(service(0), w.device(0).state, bob));
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error(), "This identity has not published its Lumerk identity directory yet.");
  EXPECT_EQ(trust_tables(*db), before);
  EXPECT_EQ(sends(), 0u);

  // Published, Bob reachable: the invite imported again sends one request
  // that reaches him, with the first import's id, and the row waits 120
  // seconds.
  ASSERT_TRUE(w.run(publish_identity_directory(blobs[0], w.device(0).state, service(0))));
  const std::string alice_directory = state(0).context.get()->identity_record_key.value();
  const std::string lo = now_rfc3339();
  auto sent = w.run(request_contact(service(0), w.device(0).state, alice_context, bob, "Bob", bob_key, ""));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("pending"), true);
  EXPECT_EQ(sent->at("sent"), true);
  auto waiting = row(bob);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->request_id, due->request_id);
  EXPECT_GE(waiting->last_sent_at, lo);
  EXPECT_EQ(waiting->updated_at, waiting->last_sent_at);
  EXPECT_EQ(seconds_between(waiting->last_sent_at, waiting->next_attempt_at), 120);
  EXPECT_EQ(waiting->last_error, "<null>");
  EXPECT_EQ(waiting->created_at, due->created_at);
  EXPECT_EQ(waiting->identity_record_key, *bob_context.identity_record_key);
  const std::string request_body = R"({"v":1,"requestId":")" + due->request_id + R"(","identityRecordKey":")" +
                                   alice_directory + R"("})";
  std::vector<SecureEvent> events = wait_for_bob(1);
  ASSERT_EQ(events.size(), 1u);
  expect_event_to_bob(events[0], "contact_request", request_body);

  // A resend: the same request id in a new event.
  auto resent = w.run(send_contact_request(service(0), w.device(0).state, bob));
  ASSERT_TRUE(resent) << resent.error();
  EXPECT_TRUE(*resent);
  events = wait_for_bob(2);
  ASSERT_EQ(events.size(), 2u);
  expect_event_to_bob(events[1], "contact_request", request_body);
  EXPECT_NE(events[1].wire_id, events[0].wire_id);

  // No row to send: false, and nothing goes out.
  incoming_row(bob, bob_key, "pending", "in-1");
  const uint64_t sent_before = sends();
  EXPECT_EQ(w.run(send_contact_request(service(0), w.device(0).state, bob + 1)).value(), false);
  EXPECT_EQ(w.run(respond_to_contact_request(service(0), w.device(0).state, bob)).value(), false);
  EXPECT_EQ(sends(), sent_before);

  // The answers: each handed over once, its row deleted.
  for (const char* status : {"accepted", "declined"}) {
    SCOPED_TRACE(status);
    sql("UPDATE local_contact_requests SET status=? WHERE direction='incoming' AND peer_user_id=?",
        {std::string(status), bob});
    const std::size_t seen = bob_events().size();
    auto answered = w.run(respond_to_contact_request(service(0), w.device(0).state, bob));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(*answered);
    EXPECT_FALSE(row(bob, "incoming"));
    events = wait_for_bob(seen + 1);
    ASSERT_EQ(events.size(), seen + 1);
    expect_event_to_bob(events.back(), std::string(status) == "accepted" ? "contact_accept" : "contact_decline",
                        R"({"v":1,"requestId":"in-1"})");
    incoming_row(bob, bob_key, "pending", "in-1");
  }
  EXPECT_TRUE(row(bob));  // the outgoing request waits for Bob's answer

  // Three unreachable users: the records of Carol's and Erin's three
  // devices and of Dave's one do not exist, and the notes on them pass 300
  // characters (names with two-byte characters, so that 300 characters are
  // more than 300 bytes; Dave's device name is long). Each lookup waits out
  // the network, so the three sends go at once: Carol's new request through
  // request_contact, Erin's saved one through send_contact_request, the
  // answer to Dave.
  const int64_t carol = bob + 7, dave = bob + 8, erin = bob + 9;
  const std::string umlauts = "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC";
  const auto device_name = [&](int i) { return "Ger\xC3\xA4t " + std::to_string(i) + " " + umlauts; };
  std::string dave_device;
  for (int i = 0; i < 24; ++i) dave_device += umlauts;
  for (int i = 0; i < 7; ++i) {
    sql("INSERT INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,device_name,record_key,"
        "first_seen_at,updated_at) VALUES(?,?,?,?,?,?,?)",
        {alice(),
         i < 3   ? carol
         : i < 6 ? erin
                 : dave,
         "device-" + std::to_string(i), i < 6 ? device_name(i) : dave_device,
         "LMK0:" + encode_base64url(filled_key(static_cast<uint8_t>(0x60 + i))), std::string(kOld), std::string(kOld)});
  }
  ASSERT_TRUE(save_outgoing_contact_request(state(0), alice_context, erin, "Erin", key_text(filled_key(0x5e)), ""));
  incoming_row(dave, key_text(filled_key(0x5d)), "accepted", "in-2");
  const std::size_t bob_seen = bob_events().size();
  ::testing::internal::CaptureStderr();
  auto [requests, unanswered] = w.run(both(both(request_contact(service(0), w.device(0).state, alice_context, carol,
                                                                "Carol", key_text(filled_key(0x5c)), ""),
                                                send_contact_request(service(0), w.device(0).state, erin)),
                                           respond_to_contact_request(service(0), w.device(0).state, dave)));
  auto& [carol_request, erin_send] = requests;
  const std::string logged = ::testing::internal::GetCapturedStderr();

  // The request's caller gets the whole text, the row its first 300
  // characters; it waits 120 seconds and was never handed over.
  ASSERT_FALSE(erin_send);
  const std::string whole = erin_send.error();
  EXPECT_GT(char_count(whole), 300u);
  EXPECT_TRUE(starts_with(whole, "Peer DHT rendezvous lookup failed: " + device_name(3) + ": ")) << whole;
  for (int i = 4; i < 6; ++i) EXPECT_NE(whole.find("; " + device_name(i) + ": "), std::string::npos) << whole;
  auto erin_row = row(erin);
  ASSERT_TRUE(erin_row);
  EXPECT_EQ(erin_row->last_error, std::string(first_scalars(whole, 300)));
  EXPECT_GT(erin_row->last_error.size(), 300u);
  EXPECT_EQ(erin_row->last_sent_at, "<null>");
  EXPECT_EQ(seconds_between(erin_row->updated_at, erin_row->next_attempt_at), 120);

  // request_contact: saved, not sent, the cut text kept the same way.
  ASSERT_TRUE(carol_request) << carol_request.error();
  EXPECT_EQ(carol_request->at("pending"), true);
  EXPECT_EQ(carol_request->at("sent"), false);
  auto carol_row = row(carol);
  ASSERT_TRUE(carol_row);
  EXPECT_EQ(char_count(carol_row->last_error), 300u);
  EXPECT_TRUE(starts_with(carol_row->last_error, "Peer DHT rendezvous lookup failed: " + device_name(0) + ": "))
      << carol_row->last_error;
  EXPECT_EQ(carol_row->last_sent_at, "<null>");
  EXPECT_EQ(seconds_between(carol_row->updated_at, carol_row->next_attempt_at), 120);

  // The answer to Dave: the whole text to the caller, the row kept with
  // the first 300 characters, 120 seconds ahead.
  ASSERT_FALSE(unanswered);
  EXPECT_GT(char_count(unanswered.error().text), 300u);
  EXPECT_TRUE(starts_with(unanswered.error().text, "Peer DHT rendezvous lookup failed: " + dave_device + ": "))
      << unanswered.error();
  auto kept = row(dave, "incoming");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "accepted");
  EXPECT_EQ(kept->last_error, std::string(first_scalars(unanswered.error().text, 300)));
  EXPECT_EQ(seconds_between(kept->updated_at, kept->next_attempt_at), 120);
  EXPECT_EQ(bob_events().size(), bob_seen);

  // The request rows' tooltips say it in one sentence; the log keeps each
  // attempt's whole text.
  auto listed = pending_contact_list(state(0));
  ASSERT_TRUE(listed) << listed.error();
  std::size_t shown = 0;
  const json users = json::parse(*listed)["users"];
  for (const json& user : users) {
    if (user["id"] != carol && user["id"] != erin) continue;
    ++shown;
    EXPECT_EQ(user.value("lastError", ""),
              "Peer DHT rendezvous lookup failed: none of this person's devices can be reached on the network now. "
              "Try again in a minute.")
        << user.dump();
  }
  EXPECT_EQ(shown, 2u) << *listed;
  EXPECT_NE(logged.find("[Secure] contact request delivery failed: " + whole + "\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[Secure] contact answer delivery failed: " + unanswered.error().text + "\n"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace messenger::trust_testing::outgoing_requests
