// Reading and sending conversations through the page's command: the text
// and format checks before any identity check, the wording of a failed
// direct send, the read receipts a page fetch could not send, on a real
// history file with a signed-in account; and between whole devices on the
// simulated network (Ann on device 0, Ben on device 1, Cy on device 2 for
// the group), where each device's received messages go through its
// dispatcher and the acknowledgement follow-up: a message reaching an
// online buddy, acknowledged and read; a silent device; an offline buddy;
// a group member who is offline until the retry queue reaches her.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/conversations/retry_queue.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/message_actions.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/inbox/delivery_followups.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/secure_log_lines.h"
#include "src/secure_service/testing/table_rows.h"
#include "src/secure_service/trust/peer_security.h"
#include "src/secure_service/trust/secure_diagnostics.h"

namespace messenger::message_actions_tests {
namespace {

using log_testing::secure_lines;
using lumerk::testing::PrivateSecretService;
using nlohmann::json;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using trust_testing::kAccount;
using trust_testing::kOld;
using trust_testing::kPeer;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kGroup = 77;

// The answer's text, or "error: " and its error text.
std::string text_of(const ApiAnswer& answer) { return answer ? *answer : "error: " + answer.error(); }
std::string error_of(std::string_view text) { return "error: " + std::string(text); }

// The keys of a JSON object, in its order.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class MessageActions : public trust_testing::BuddyTables {
 protected:
  void SetUp() override {
    BuddyTables::SetUp();
    SecureContext context = *s().context.get();
    context.storage_key = crypto::SecretKey(trust_testing::filled_key(9));
    s().context.set(context);
  }

  std::string call(std::string action, std::optional<json> body, std::optional<ActionParams> params = std::nullopt) {
    return text_of(runtime_.block_on(
        desktop_api(state_, NetworkService{}, std::move(action), "POST", std::move(body), std::move(params))));
  }

  // A message of Pat's (kPeer) to the account, stored unread.
  std::string incoming(const std::string& type, int64_t target) {
    SecureContext pat = trust_testing::signed_in_context(kPeer, trust_testing::filled_key(0xfb));
    pat.username = "Pat";
    const SecureEvent event = new_message_event(pat, type, type == "dm" ? kAccount : target, "hi", std::nullopt);
    auto stored = store_local_message(s(), *s().context.get(), event, target, false);
    EXPECT_TRUE(stored) << stored.error();
    return event.wire_id;
  }

  // The group with the account and Pat as active members.
  void group_with_pat() {
    exec("INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,created_at,updated_at) "
         "VALUES(?,?,'Club',?,'owner',?,?)",
         {kAccount, kGroup, kAccount, std::string(kOld), std::string(kOld)});
    for (const auto& [id, name] : {std::pair{kAccount, "Olga"}, std::pair{kPeer, "Pat"}})
      exec("INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,"
           "updated_at) VALUES(?,?,?,?,?,?,1,?)",
           {kAccount, kGroup, id, std::string(name), key_, std::string(id == kAccount ? "owner" : "member"),
            std::string(kOld)});
  }

  int64_t messages() { return count("SELECT COUNT(*) FROM secure_messages"); }
  int64_t delivery_rows() { return count("SELECT COUNT(*) FROM secure_delivery_receipts"); }
  int64_t pending_receipts() { return count("SELECT COUNT(*) FROM secure_pending_read_receipts"); }

  lumerk::Runtime runtime_{2, 2};
};

TEST_F(MessageActions, TextAndFormatAreCheckedBeforeTheIdentity) {
  const json bold_two = json::parse(R"({"runs":[{"start":0,"end":2,"bold":true}]})");
  const json bold_three = json::parse(R"({"runs":[{"start":0,"end":3,"bold":true}]})");
  const std::string passes = "passes";
  const struct {
    const char* name;
    std::string body;
    std::optional<json> format;  // none: absent
    std::string expected;
  } cases[] = {
      {"only spaces", "   ", std::nullopt, "Message cannot be empty."},
      {"empty", "", std::nullopt, "Message cannot be empty."},
      {"Unicode white space", "\t\xE3\x80\x80\xC2\xA0\n", std::nullopt, "Message cannot be empty."},
      {"4000 scalars", std::string(4000, 'a'), std::nullopt, passes},
      {"4001 scalars", std::string(4001, 'a'), std::nullopt, "Message is too long."},
      {"4000 scalars inside spaces", "  " + std::string(4000, 'a') + "  ", std::nullopt, passes},
      {"4000 two-byte scalars", repeated("\xC3\xA9", 4000), std::nullopt, passes},
      {"4001 two-byte scalars", repeated("\xC3\xA9", 4001), std::nullopt, "Message is too long."},
      {"format null", "hi", json(nullptr), passes},
      {"format not a format", "hi", json("bold"), "Message formatting metadata is invalid."},
      {"format of the trimmed text", "  hi  ", bold_two, passes},
      {"format past the trimmed text", "  hi  ", bold_three, "Message formatting ranges are invalid."},
      {"format of another version", "hi", json::parse(R"({"v":2,"runs":[]})"),
       "Unsupported message formatting version."},
  };
  // A direct send's failure becomes the last peer-route error; a group
  // send's leaves it alone.
  const auto run = [&](const std::string& action, const std::string& passed) {
    const bool direct = action == "send";
    for (const auto& c : cases) {
      json body = {{"body", c.body}};
      body[direct ? "peerId" : "groupId"] = direct ? kPeer : kGroup;
      if (c.format) body["format"] = *c.format;
      const std::string expected = c.expected == passes ? passed : c.expected;
      EXPECT_EQ(call(action, body), error_of(expected)) << action << ": " << c.name;
      EXPECT_EQ(s().last_peer_route_error.get(), direct ? std::optional<std::string>(expected) : std::nullopt)
          << action << ": " << c.name;
    }
  };
  // Nobody signed in: what passes the checks meets the identity's text;
  // then the key is not on this device.
  const SecureContext signed_in = *s().context.get();
  s().context.set(std::nullopt);
  run("group_send", std::string(kNotInitialized));
  run("send", std::string(kNotInitialized));
  SecureContext keyless = signed_in;
  keyless.identity_keypair.reset();
  s().context.set(keyless);
  s().last_peer_route_error.set(std::nullopt);
  run("group_send", std::string(kIdentityUnavailable));
  run("send", std::string(kIdentityUnavailable));

  // Signed in: a user id that is no buddy, a group left here and a group
  // without other members. Nothing is stored.
  s().context.set(signed_in);
  EXPECT_EQ(call("send", json{{"peerId", kPeer}, {"body", " hi "}}),
            error_of("This identity is not an accepted buddy yet."));
  EXPECT_EQ(s().last_peer_route_error.get(), std::optional<std::string>("This identity is not an accepted buddy yet."));
  exec("INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,left_locally,created_at,"
       "updated_at) VALUES(?,?,'Solo',?,'owner',1,?,?)",
       {kAccount, kGroup, kAccount, std::string(kOld), std::string(kOld)});
  exec("INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,"
       "updated_at) VALUES(?,?,?,'Olga',?,'owner',1,?)",
       {kAccount, kGroup, kAccount, key_, std::string(kOld)});
  EXPECT_EQ(call("group_send", json{{"groupId", kGroup}, {"body", "hi"}}),
            error_of("This group is no longer active on this device."));
  exec("UPDATE local_groups SET left_locally=0");
  EXPECT_EQ(call("group_send", json{{"groupId", kGroup}, {"body", "hi"}}),
            error_of("Group has no other active members."));
  EXPECT_EQ(messages(), 0);
  EXPECT_EQ(delivery_rows(), 0);
}

TEST_F(MessageActions, FailedSendsNameAnOfflineBuddy) {
  buddy(kPeer, "Bob", key_);
  exec("UPDATE local_contacts SET alias='Bobby'");
  using K = LookupKind;
  const std::string lookup = "Peer DHT rendezvous lookup failed: ";
  const std::string not_connected =
      "Peer DHT rendezvous lookup failed: Lumerk is not connected to the network. Try again once the buddy list's "
      "footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\".";
  const std::string unreached =
      "Peer DHT rendezvous lookup failed: none of this person's devices can be reached on the network now. Try "
      "again in a minute.";
  const struct {
    RouteFailure error;
    std::string answer;
  } phrases[] = {
      // The buddy away, as the route lookup found it.
      {{lookup + "Desk: DHT Rendezvous Record Is Expired", K::unreached, true}, "Bobby is offline."},
      {{"PEER HAS NO LIVE LUMERK DHT RENDEZVOUS ROUTE", K::other, true}, "Bobby is offline."},
      {{std::string(kNoCachedRendezvous), K::other, true}, "Bobby is offline."},
      {{lookup + "Desk: Peer Lumerk DHT rendezvous record has no published value.", K::unreached, true},
       "Bobby is offline."},
      {{std::string(kRecipientUnreachable), K::other, true}, "Bobby is offline."},
      {{std::string(kSenderHasNoAckRoute), K::other, true}, "Bobby is offline."},
      // Away wins over this node's own state, as one device's note did.
      {{lookup + "Desk: DHT rendezvous record is expired; Laptop: Lumerk is not ready.", K::offline, true},
       "Bobby is offline."},
      // Near misses and other failures pass unchanged.
      {{"DHT rendezvous record expired"}, "DHT rendezvous record expired"},
      {{std::string(kDeliveryFailed)}, std::string(kDeliveryFailed)},
      {{std::string(kNotAcceptedBuddy)}, std::string(kNotAcceptedBuddy)},
      // The texts that once told it, without the kind, tell nothing.
      {{lookup + "Desk: DHT rendezvous record is expired", K::unreached, false}, unreached},
      {{std::string(kRecipientUnreachable)}, std::string(kRecipientUnreachable)},
      {{std::string(kNoCachedRendezvous)}, std::string(kNoCachedRendezvous)},
      // The devices unreached, or this node offline: the action's sentence.
      {{lookup + "Desk: DHT rendezvous route is invalid", K::unreached, false}, unreached},
      {{lookup + "Desk: Could not read peer Lumerk DHT rendezvous value: TryAgain: offline, try again later",
        K::offline, false},
       not_connected},
      {{lookup + "Desk: Lumerk is not ready.", K::offline, false}, not_connected},
  };
  for (const auto& c : phrases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(send_failure_wording(s(), kPeer, c.error), c.answer) << c.error;
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s().last_peer_route_error.get(), std::optional<std::string>(c.error.text));
    // The notes a sentence replaces go to the log; a name says all.
    const bool replaced = c.answer != c.error.text && !c.answer.ends_with(" is offline.");
    EXPECT_EQ(logged, replaced ? "[Secure] send failed: " + c.error.text + "\n" : "") << c.error;
  }

  // The name: the user name when the alias is blank; "Buddy" without a row
  // or without anybody signed in.
  const RouteFailure offline(std::string(kRecipientUnreachable), K::other, true);
  exec("UPDATE local_contacts SET alias='   '");
  EXPECT_EQ(send_failure_wording(s(), kPeer, offline), "Bob is offline.");
  EXPECT_EQ(send_failure_wording(s(), kPeer + 1, offline), "Buddy is offline.");
  s().context.set(std::nullopt);
  EXPECT_EQ(send_failure_wording(s(), kPeer, offline), "Buddy is offline.");

  // A long text is kept to its first 600 scalars (here two bytes each).
  const RouteFailure long_text(offline.text + repeated("\xC3\xA9", 700), K::other, true);
  EXPECT_EQ(send_failure_wording(s(), kPeer, long_text), "Buddy is offline.");
  EXPECT_EQ(s().last_peer_route_error.get(),
            std::optional<std::string>(offline.text + repeated("\xC3\xA9", 600 - offline.text.size())));
}

TEST_F(MessageActions, ReceiptsThatCannotBeSentStayPending) {
  pin(kPeer, key_);
  group_with_pat();
  const std::string dm_wire = incoming("dm", kPeer);
  const std::string group_wire = incoming("group", kGroup);
  const std::string left_pending = "1 of 1 read receipts could not be sent and stay pending.\n";

  // Pat is nobody's buddy here and cannot be resolved: the direct receipt
  // stays pending, and the fetch says so in one line.
  ::testing::internal::CaptureStderr();
  const std::string direct = call("messages", std::nullopt, ActionParams{{"peer", std::to_string(kPeer)}});
  EXPECT_EQ(secure_lines(::testing::internal::GetCapturedStderr()),
            "[Secure] read receipt send pending/failed: " + left_pending);
  ASSERT_FALSE(direct.starts_with("error: ")) << direct;
  json page = json::parse(direct);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"firstUnreadId", "messages", "mute", "newlyRead", "ok", "peer",
                                                     "receipts", "securityWarning", "typing", "unreadBefore"}));
  EXPECT_EQ(page["newlyRead"], json::array({{{"senderUserId", kPeer}, {"wireId", dm_wire}}}));

  // Pat has no known device: the group's receipt stays pending too, with
  // the group's line.
  ::testing::internal::CaptureStderr();
  const std::string group =
      call("group_messages", std::nullopt, ActionParams{{"group", std::to_string(kGroup)}, {"after", "x"}});
  EXPECT_EQ(secure_lines(::testing::internal::GetCapturedStderr()),
            "[Secure] group read receipt send pending/failed: " + left_pending);
  ASSERT_FALSE(group.starts_with("error: ")) << group;
  page = json::parse(group);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"firstUnreadId", "group", "messages", "mute", "newlyRead", "ok",
                                                     "receipts", "typingUsers", "unreadBefore"}));
  EXPECT_EQ(page["newlyRead"], json::array({{{"senderUserId", kPeer}, {"wireId", group_wire}}}));
  EXPECT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(pending_receipts(), 2);

  // A page that cannot be fetched answers its own text.
  EXPECT_EQ(call("messages", std::nullopt, ActionParams{{"peer", "9"}}),
            "error: That contact is not present in the local trust store.");
}

// Ann (device 0) and Ben (device 1) are each other's buddies, with pinned
// keys and each other's directory pointers. What reaches a device goes
// through its dispatcher; a stored message is then acknowledged.
class MessageActionsOnSim : public ::testing::Test {
 protected:
  void start() {
    trust_testing::start_two_buddies(w, blobs, "Ann", "Ben", ann, ben);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < 2; ++i) {
      auto db = open_local_database(state(i).database_path);
      ASSERT_TRUE(db) << db.error();
      dbs[i] = std::move(*db);
    }
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }

  void sql(std::size_t i, std::string_view statement, const SqlValues& values = {}) {
    auto done = execute_cached(*dbs[i], statement, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << statement;
  }
  int64_t count(std::size_t i, std::string_view query, const SqlValues& values = {}) {
    return table_rows::count(*dbs[i], query, values);
  }
  std::string text(std::size_t i, std::string_view query, const SqlValues& values = {}) {
    return table_rows::text(*dbs[i], query, values);
  }

  std::string call(std::size_t i, std::string action, std::optional<json> body,
                   std::optional<ActionParams> params = std::nullopt) {
    return text_of(w.run(
        desktop_api(w.device(i).state, service(i), std::move(action), "POST", std::move(body), std::move(params))));
  }
  json answer(std::size_t i, std::string action, std::optional<json> body,
              std::optional<ActionParams> params = std::nullopt) {
    const std::string got = call(i, std::move(action), std::move(body), std::move(params));
    EXPECT_FALSE(got.starts_with("error: ")) << got;
    return got.starts_with("error: ") ? json::object() : json::parse(got);
  }
  // The `messages` page of device i's conversation with `peer`.
  json page(std::size_t i, int64_t peer) {
    return answer(i, "messages", std::nullopt, ActionParams{{"peer", std::to_string(peer)}});
  }
  // The message `wire_id` of a page.
  static json message_of(const json& page, const std::string& wire_id) {
    for (const json& m : page.value("messages", json::array()))
      if (m.value("wireId", "") == wire_id) return m;
    return json();
  }

  // Waits until device i was handed a message it has not dispatched yet.
  bool arrives(std::size_t i, uint32_t limit_ms = 60'000) {
    return w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() > handled[i]; }, limit_ms);
  }
  // Runs a while and tells whether device i was handed anything new.
  bool anything_arrives(std::size_t i) {
    w.cores().run_for(5'000);
    return w.device(i).seen->incoming_copies().size() > handled[i];
  }
  // Device i's incoming callback for what it was handed since the last
  // call: the dispatcher (with `services`), then, for a stored message
  // when `acknowledge`, the acknowledgement. How many were handed.
  std::size_t pump(std::size_t i, bool acknowledge = true, const IncomingServices& services = {}) {
    const auto got = w.device(i).seen->incoming_copies();
    const std::size_t arrived = got.size() - handled[i];
    for (; handled[i] < got.size(); ++handled[i]) {
      IncomingOutcome outcome = dispatch_incoming_app_message(state(i), got[handled[i]], services);
      const auto* delivered = std::get_if<IncomingDelivered>(&outcome);
      if (acknowledge && delivered && !delivered->proof_challenge)
        w.run(delivery_ack_task(w.device(i).state, service(i), *delivered));
    }
    return arrived;
  }

  // Publishes device i's rendezvous record with its route, written
  // `age` seconds ago (180 and more: expired).
  void publish_record(std::size_t i, const SecureContext& who, int64_t age) {
    const int64_t at = utc_now().seconds - age;
    auto record = own_rendezvous_record(state(i), who, device_name(), *who.identity_record_key, *blobs[i],
                                        StoredPresence{"online", ""}, std::nullopt, RendezvousClock{at, at});
    ASSERT_TRUE(record) << record.error();
    const std::string text = serialize_rendezvous_record(*record).value();
    auto published = w.run(service(i).publish_own_dht_record(Bytes(text.begin(), text.end()), who.rendezvous_record_key,
                                                             who.rendezvous_owner_keypair));
    ASSERT_TRUE(published) << published.error();
  }
  // Device i's last record: offline, without a route.
  void publish_offline(std::size_t i, const SecureContext& who) {
    const int64_t now = utc_now().seconds;
    auto record = own_offline_rendezvous_record(state(i), who, device_name(), *who.identity_record_key,
                                                RendezvousClock{now, now});
    ASSERT_TRUE(record) << record.error();
    const std::string text = serialize_rendezvous_record(*record).value();
    auto published = w.run(service(i).publish_own_dht_record(Bytes(text.begin(), text.end()), who.rendezvous_record_key,
                                                             who.rendezvous_owner_keypair));
    ASSERT_TRUE(published) << published.error();
  }

  // Device 0's next retry cycle with the rows of `recipient` due.
  void retry_now(int64_t recipient) {
    sql(0, "UPDATE secure_delivery_receipts SET next_attempt_at=NULL WHERE recipient_user_id=?", {recipient});
    w.run(run_retry_cycle(w.device(0).state, service(0)));
  }

  json send(std::size_t i, int64_t peer, const std::string& body) {
    return answer(i, "send", json{{"peerId", peer}, {"body", body}});
  }

  // The third device is started by the group's test alone.
  DeviceWorld w{DeviceWorldOptions{91, 3, 6}};
  std::vector<std::optional<Bytes>> blobs;
  SecureContext ann, ben;
  std::unique_ptr<Connection> dbs[3];
  std::size_t handled[3] = {0, 0, 0};
};

TEST_F(MessageActionsOnSim, AMessageToAnOnlineBuddyIsStoredAcknowledgedAndRead) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  const json sent = send(0, ben.user_id, "  hello Ben \n");
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"id", "ok", "pendingDelivery", "rendezvousRecords",
                                                     "routeDiscoverySource", "wireId"}));
  EXPECT_EQ(sent["ok"], true);
  EXPECT_EQ(sent["pendingDelivery"], true);
  EXPECT_EQ(sent["routeDiscoverySource"], "LUMERK DHT");
  EXPECT_EQ(sent["rendezvousRecords"], 1);
  const std::string wire_id = sent.value("wireId", "");
  // The first attempt is recorded as handed over, with a next time.
  EXPECT_EQ(text(0,
                 "SELECT attempt_count||'|'||last_handoff_ok||'|'||(next_attempt_at IS NOT NULL) FROM "
                 "secure_delivery_receipts WHERE wire_id=? AND recipient_user_id=?",
                 {wire_id, ben.user_id}),
            "1|1|1");
  json own = message_of(page(0, ben.user_id), wire_id);
  EXPECT_EQ(own["id"], sent["id"]);
  EXPECT_EQ(own["body"], "hello Ben");
  EXPECT_TRUE(own["deliveredAt"].is_null()) << own;

  // Ben's device stores the trimmed text and acknowledges it; Ann's next
  // page shows it delivered.
  ASSERT_TRUE(arrives(1)) << w.readiness_text();
  EXPECT_EQ(pump(1), 1u);
  EXPECT_EQ(
      count(1, "SELECT COUNT(*) FROM secure_messages WHERE wire_id=? AND is_self=0 AND read_at IS NULL", {wire_id}), 1);
  ASSERT_TRUE(arrives(0));
  pump(0);
  own = message_of(page(0, ben.user_id), wire_id);
  EXPECT_TRUE(own["deliveredAt"].is_string()) << own;
  EXPECT_TRUE(own["readAt"].is_null()) << own;

  // Ben opens the conversation: the message is read and its receipt reaches
  // Ann, whose page then shows it read. Ben's device keeps the receipt until
  // Ann's acknowledgement of it arrives.
  json bens = page(1, ann.user_id);
  ASSERT_EQ(bens["messages"].size(), 1u);
  EXPECT_EQ(bens["messages"][0]["body"], "hello Ben");
  EXPECT_EQ(bens["newlyRead"], json::array({{{"senderUserId", ann.user_id}, {"wireId", wire_id}}}));
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_pending_read_receipts WHERE receipt_wire_id IS NOT NULL"), 1);
  ASSERT_TRUE(arrives(0));
  pump(0);
  EXPECT_TRUE(message_of(page(0, ben.user_id), wire_id)["readAt"].is_string());
  ASSERT_TRUE(arrives(1));
  pump(1);
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_pending_read_receipts"), 0);

  // While Ann's record has expired her receipt cannot be sent: it stays
  // pending and each fetch says so in one line. So it does while her device
  // has quit (its last record names no route); it goes out with a later
  // fetch once she is back.
  const std::string later = send(0, ben.user_id, "later").value("wireId", "");
  ASSERT_TRUE(arrives(1));
  pump(1);
  ASSERT_TRUE(arrives(0));
  pump(0);
  const std::string pending_line = std::string(kReadReceiptSendFailed) +
                                   "1 of 1 read receipts could not be sent and stay pending.\n";
  publish_record(0, ann, 600);
  if (HasFatalFailure()) return;
  ::testing::internal::CaptureStderr();
  bens = page(1, ann.user_id);
  EXPECT_EQ(secure_lines(::testing::internal::GetCapturedStderr()), pending_line);
  EXPECT_EQ(bens["newlyRead"], json::array({{{"senderUserId", ann.user_id}, {"wireId", later}}}));
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_pending_read_receipts WHERE wire_id=?", {later}), 1);
  EXPECT_FALSE(anything_arrives(0));
  ASSERT_TRUE(w.stop_device(0));
  ::testing::internal::CaptureStderr();
  bens = page(1, ann.user_id);
  EXPECT_EQ(secure_lines(::testing::internal::GetCapturedStderr()), pending_line);
  EXPECT_EQ(bens["newlyRead"], json::array({{{"senderUserId", ann.user_id}, {"wireId", later}}}));
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_pending_read_receipts WHERE wire_id=?", {later}), 1);
  // Started again on its folder, with a new route in its records.
  ASSERT_TRUE(w.start_device(0));
  const std::optional<Bytes> route = w.wait_for_route(0);
  ASSERT_TRUE(route) << "no route after the restart:" << w.readiness_text();
  state(0).publication_marker.set(std::nullopt);
  auto republished = w.run(publish_identity_directory(route, w.device(0).state, service(0)));
  ASSERT_TRUE(republished) << republished.error();
  // A receipt whose row cannot be marked handed over after it went out
  // writes one line and stays pending as it was too.
  sql(1, "CREATE TRIGGER keep_receipts BEFORE UPDATE ON secure_pending_read_receipts BEGIN "
         "SELECT RAISE(ABORT, 'receipts kept'); END");
  ::testing::internal::CaptureStderr();
  bens = page(1, ann.user_id);
  const std::string line = secure_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(line.starts_with(std::string(kReadReceiptSendFailed) + "Could not clear sent read receipt: ")) << line;
  EXPECT_NE(line.find("receipts kept"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(count(1,
                  "SELECT COUNT(*) FROM secure_pending_read_receipts WHERE wire_id=? AND receipt_wire_id IS "
                  "NULL",
                  {later}),
            1);
  sql(1, "DROP TRIGGER keep_receipts");
  // The copies that went out meanwhile reached Ann; her acknowledgements
  // name wire ids Ben's device never noted, and change nothing there.
  if (arrives(0)) pump(0);
  if (arrives(1)) pump(1);
  ::testing::internal::CaptureStderr();
  bens = page(1, ann.user_id);
  EXPECT_EQ(secure_lines(::testing::internal::GetCapturedStderr()), "");
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_pending_read_receipts WHERE receipt_wire_id IS NOT NULL"), 1);
  ASSERT_TRUE(arrives(0));
  pump(0);
  EXPECT_TRUE(message_of(page(0, ben.user_id), later)["readAt"].is_string());
  ASSERT_TRUE(arrives(1));
  pump(1);
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_pending_read_receipts"), 0);
}

TEST_F(MessageActionsOnSim, SilentAndOfflineBuddies) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const std::string rows_query = "SELECT (SELECT COUNT(*) FROM secure_messages)||'|'||(SELECT COUNT(*) FROM "
                                 "secure_delivery_receipts)";

  // Ben's device is cut off: his record still names a live route, so the
  // message is stored and waits for its next attempt.
  w.cut_off_device(1);
  const json silent = send(0, ben.user_id, "are you there?");
  EXPECT_EQ(silent["pendingDelivery"], true);
  const std::string wire_id = silent.value("wireId", "");
  EXPECT_EQ(text(0,
                 "SELECT attempt_count||'|'||(next_attempt_at IS NOT NULL)||'|'||(delivered_at IS NULL) FROM "
                 "secure_delivery_receipts WHERE wire_id=?",
                 {wire_id}),
            "1|1|1");
  EXPECT_FALSE(anything_arrives(1));
  // Back again, the retry queue's next hand-over reaches him. The cut may
  // have cost Ben's device the route his record names (a route test lost
  // in it has the route given up, and a copy sent before his first hop
  // reached him again is lost on the way): his device then hands over its
  // next route, which he publishes as the program does, and the retry
  // after that reaches him.
  w.reconnect_device(1);
  retry_now(ben.user_id);
  if (!arrives(1, 20'000)) {
    trust_testing::publish_next_route(w, blobs, 1);
    if (HasFatalFailure()) return;
    retry_now(ben.user_id);
    ASSERT_TRUE(arrives(1)) << w.readiness_text();
  }
  pump(1, false);
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_messages WHERE wire_id=?", {wire_id}), 1);

  // Ben's record has expired: the send names him and stores nothing, and
  // the diagnostics keep the lookup's own text.
  publish_record(1, ben, 600);
  if (HasFatalFailure()) return;
  const std::string stored_before = text(0, rows_query);
  const struct {
    const char* alias;
    std::string answer;
  } names[] = {{"", "Ben is offline."}, {"Benny", "Benny is offline."}, {"  ", "Ben is offline."}};
  for (const auto& n : names) {
    sql(0, "UPDATE local_contacts SET alias=?", {std::string(n.alias)});
    EXPECT_EQ(call(0, "send", json{{"peerId", ben.user_id}, {"body", "hello?"}}), error_of(n.answer)) << n.alias;
  }
  EXPECT_EQ(text(0, rows_query), stored_before);
  const std::optional<std::string> route_error = state(0).last_peer_route_error.get();
  ASSERT_TRUE(route_error);
  EXPECT_TRUE(route_error->starts_with(kRendezvousLookupFailed)) << *route_error;
  EXPECT_NE(route_error->find("DHT rendezvous record is expired"), std::string::npos) << *route_error;
  auto diagnostics = build_secure_diagnostics(state(0));
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  EXPECT_EQ(json::parse(*diagnostics)["lastPeerRouteError"], *route_error);

  // Someone who is no buddy: the buddy gate's text, unchanged.
  EXPECT_EQ(call(0, "send", json{{"peerId", ben.user_id + 1000}, {"body", "hi"}}),
            error_of("This identity is not an accepted buddy yet."));
  EXPECT_EQ(state(0).last_peer_route_error.get(),
            std::optional<std::string>("This identity is not an accepted buddy yet."));
  EXPECT_EQ(text(0, rows_query), stored_before);

  // This device cut off: once its core knows, the record's read is the
  // core's offline refusal, and the send says this device is not connected,
  // not that Ben is away.
  w.cut_off_device(0);
  ASSERT_TRUE(w.cores().run_until(
      [&] { return !w.device(0).core->attachment_manager()->get_lumerk_state().public_internet_ready; }, 600'000, 1000))
      << "device 0 never noticed it was cut off";
  sql(0, "UPDATE local_contacts SET alias=''", {});
  EXPECT_EQ(call(0, "send", json{{"peerId", ben.user_id}, {"body", "hello?"}}),
            error_of("Peer DHT rendezvous lookup failed: Lumerk is not connected to the network. Try again once the "
                     "buddy list's footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\"."));
  const std::optional<std::string> offline_error = state(0).last_peer_route_error.get();
  ASSERT_TRUE(offline_error);
  EXPECT_NE(offline_error->find("offline, try again later"), std::string::npos) << *offline_error;
  EXPECT_EQ(text(0, rows_query), stored_before);
}

TEST_F(MessageActionsOnSim, AGroupMemberOfflineIsReachedByTheRetryQueue) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(w.start_device(2));
  blobs.push_back(w.wait_for_route(2));
  ASSERT_TRUE(blobs[2]) << "no route:" << w.readiness_text();
  auto signed_up = sign_up_local_identity(state(2), "Cy");
  ASSERT_TRUE(signed_up) << signed_up.error();
  auto published = w.run(publish_identity_directory(blobs[2], w.device(2).state, service(2)));
  ASSERT_TRUE(published) << published.error();
  SecureContext cy = *state(2).context.get();
  auto cy_db = open_local_database(state(2).database_path);
  ASSERT_TRUE(cy_db) << cy_db.error();
  dbs[2] = std::move(*cy_db);
  const std::string ann_key = encode_base64(ann.identity_keypair->public_key);
  ASSERT_TRUE(pin_peer_key(state(1), ann.user_id, "Ann", ann_key));
  ASSERT_TRUE(pin_peer_key(state(2), ann.user_id, "Ann", ann_key));

  // Ann's group of three, without a record of its own (nothing to
  // refresh); she knows where Cy's directory is.
  sql(0,
      "INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,created_at,updated_at) "
      "VALUES(?,?,'Club',?,'owner',?,?)",
      {ann.user_id, kGroup, ann.user_id, std::string(kOld), std::string(kOld)});
  for (const SecureContext* m : {&ann, &ben, &cy})
    sql(0,
        "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,"
        "updated_at) VALUES(?,?,?,?,?,?,1,?)",
        {ann.user_id, kGroup, m->user_id, m->username, encode_base64(m->identity_keypair->public_key),
         std::string(m == &ann ? "owner" : "member"), std::string(kOld)});
  sql(0, "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?)",
      {ann.user_id, cy.user_id, *cy.identity_record_key, now_rfc3339()});
  // Whether Ann is an active member is the members' group service's to
  // say; here she is.
  IncomingServices members_know_ann;
  members_know_ann.read_group_sender_state = [](MessengerServiceState&, const SecureContext&, int64_t,
                                                int64_t) -> lumerk::Result<bool, std::string> { return true; };

  // Cy's device has gone offline: its last record has no route.
  publish_offline(2, cy);
  if (HasFatalFailure()) return;
  const json sent = answer(0, "group_send", json{{"groupId", kGroup}, {"body", " hi club "}});
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"id", "ok", "pendingDelivery", "wireId"}));
  EXPECT_EQ(sent["pendingDelivery"], true);
  const std::string wire_id = sent.value("wireId", "");
  const auto row = [&](int64_t recipient) {
    return text(0,
                "SELECT attempt_count||'|'||last_handoff_ok||'|'||COALESCE(last_error,'-')||'|'||"
                "(next_attempt_at IS NOT NULL) FROM secure_delivery_receipts WHERE wire_id=? AND recipient_user_id=?",
                {wire_id, recipient});
  };
  EXPECT_EQ(row(ben.user_id), "1|1|-|1");
  EXPECT_EQ(row(cy.user_id), "1|0|Recipient is not currently reachable over Lumerk.|1");
  ASSERT_TRUE(arrives(1)) << w.readiness_text();
  pump(1, false, members_know_ann);
  const std::string stored_query =
      "SELECT conversation_type||'|'||target_id FROM secure_messages WHERE wire_id=? AND is_self=0";
  EXPECT_EQ(text(1, stored_query, {wire_id}), "group|" + std::to_string(kGroup));

  // Cy is back; the queue's next attempt reaches her.
  publish_record(2, cy, 0);
  if (HasFatalFailure()) return;
  retry_now(cy.user_id);
  EXPECT_EQ(row(cy.user_id).substr(0, 6), "2|1|-|");
  ASSERT_TRUE(arrives(2)) << w.readiness_text();
  pump(2, false, members_know_ann);
  EXPECT_EQ(text(2, stored_query, {wire_id}), "group|" + std::to_string(kGroup));
  auto cy_page = conversation_history_page(state(2), "group", kGroup, 0);
  ASSERT_TRUE(cy_page) << cy_page.error();
  json cy_listed = messenger::testing::page_json(*cy_page);
  ASSERT_EQ(cy_listed["messages"].size(), 1u);
  EXPECT_EQ(cy_listed["messages"][0]["body"], "hi club");

  // A group where nobody else is left: its text, nothing stored.
  sql(0, "UPDATE local_group_members SET active=0 WHERE peer_user_id<>?", {ann.user_id});
  const int64_t before = count(0, "SELECT COUNT(*) FROM secure_messages");
  EXPECT_EQ(call(0, "group_send", json{{"groupId", kGroup}, {"body", "anyone?"}}),
            error_of("Group has no other active members."));
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_messages"), before);
}

}  // namespace
}  // namespace messenger::message_actions_tests
