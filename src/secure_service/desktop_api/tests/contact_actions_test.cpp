// The contact actions and invites. On a real history file with a signed-in
// account: the argument table of the bodies, accepting and declining
// (refusals that change nothing, a kept buddy row, a failed directory
// check), the local edits, the resend pass's queue and its log lines, and
// the invite texts that need no network. Between two users' devices on the
// simulated network: the own invite, the import of directories and
// rendezvous records read from the DHT, the whole handshake through both
// dispatchers (accepted, declined, crossed, and accepted while the
// requester's device is stopped), and the resend pass past a stopped peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/contacts/contact_answers.h"
#include "src/secure_service/contacts/contact_invites.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/contacts/outgoing_contact_requests.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/desktop_api/arguments.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::trust_testing::contact_actions {
namespace {

using lumerk::testing::PrivateSecretService;
using messenger::testing::DeviceWorld;
using messenger::testing::DeviceWorldOptions;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kOtherPeer = 43;

std::string text_of(const ApiAnswer& answer) { return answer ? *answer : "error: " + answer.error(); }
std::string error_of(std::string_view text) { return "error: " + std::string(text); }

std::string link_of(const json& invite) {
  const std::string text = invite.dump();
  return "tarnmsg://contact/" + encode_base64url(Bytes(text.begin(), text.end()));
}

class ContactActions : public BuddyTables {
 protected:
  std::string call(std::string action, std::optional<json> body) {
    return text_of(runtime_.block_on(
        desktop_api(state_, NetworkService{}, std::move(action), "POST", std::move(body), std::nullopt)));
  }
  // An incoming or outgoing request row of `peer` with its times.
  void request_at(int64_t peer, const std::string& direction, const std::string& status, const std::string& updated,
                  const std::optional<std::string>& next) {
    exec("INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
         "status,created_at,updated_at,next_attempt_at) VALUES(?,?,?,'r','Peer',?,?,?,?,?)",
         {kAccount, peer, direction, key_, status, std::string(kOld), updated,
          next ? SqlValue(*next) : SqlValue(Null{})});
  }
  // The pass's log lines, one peer id each.
  std::vector<int64_t> retry_pass_peers() {
    ::testing::internal::CaptureStderr();
    auto pass = runtime_.block_on(contact_request_retry_step(state_, NetworkService{}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pass) << pass.error();
    std::vector<int64_t> peers;
    std::size_t at = 0;
    const std::string prefix(kRetryRowPending);
    while ((at = log.find(prefix, at)) != std::string::npos) {
      at += prefix.size();
      peers.push_back(std::stoll(log.substr(at, log.find(':', at) - at)));
    }
    return peers;
  }
  std::string invite_error(const std::string& text) { return call("import_contact", json{{"invite", text}}); }
  std::string rendezvous_rows() {
    return table_rows::text(*db_,
                            "SELECT COALESCE(group_concat(peer_user_id||'/'||device_id||'/'||device_name||'/'||"
                            "record_key||'/'||app_version, ';'), '') FROM secure_peer_rendezvous",
                            {});
  }

  lumerk::Runtime runtime_{2, 2};
};

TEST_F(ContactActions, BodiesAreReadByTheGetters) {
  // Each user id form: the getter's answer, or on to the action's own
  // refusal of a peer without a pending request.
  const std::vector<std::optional<json>> ids = {json(5), json("5"), json("+5"), json(5.0), json(""), std::nullopt};
  for (const char* action : {"contact_accept", "contact_decline", "contact_block", "contact_retry",
                             "contact_local_update", "remove_buddy", "block_user", "unblock_user"}) {
    for (const auto& id : ids) {
      json body = json::object();
      if (id) body["userId"] = *id;
      SCOPED_TRACE(std::string(action) + " " + body.dump());
      auto read = required_int_field(body, "userId");
      const std::string answer = call(action, body);
      if (!read) {
        EXPECT_EQ(answer, error_of(read.error()));
      } else {
        EXPECT_EQ(*read, 5);
        EXPECT_EQ(answer.find("Missing or invalid"), std::string::npos) << answer;
      }
    }
  }
  EXPECT_EQ(call("import_contact", json{{"invite", 5}}), error_of("Missing or invalid invite."));
  EXPECT_EQ(call("import_contact", json::object()), error_of("Missing or invalid invite."));

  // The local edit takes alias and category only as strings.
  buddy(kPeer, "Bob", key_);
  struct Case {
    json body;
    std::string alias, category;
  };
  const std::vector<Case> edits = {
      {json{{"userId", kPeer}}, "", "Buddies"},
      {json{{"userId", kPeer}, {"alias", 5}, {"category", 6}}, "", "Buddies"},
      {json{{"userId", kPeer}, {"alias", " Bobby "}, {"category", ""}}, "Bobby", "Buddies"},
      {json{{"userId", kPeer}, {"alias", "B"}, {"category", "Work"}}, "B", "Work"},
  };
  for (const Case& c : edits) {
    EXPECT_EQ(call("contact_local_update", c.body),
              json({{"alias", c.alias}, {"category", c.category}, {"ok", true}}).dump())
        << c.body;
    EXPECT_EQ(buddy_column("alias", kPeer), c.alias);
    EXPECT_EQ(buddy_column("category", kPeer), c.category);
  }
}

TEST_F(ContactActions, ManagementActionsReachTheBuddyList) {
  buddy(kPeer, "Bob", key_);
  EXPECT_EQ(call("block_user", json{{"userId", kPeer}}), R"({"ok":true})");
  EXPECT_EQ(buddy_column("blocked", kPeer), "1");
  EXPECT_EQ(call("unblock_user", json{{"userId", kPeer}}), R"({"ok":true})");
  EXPECT_EQ(buddy_column("blocked", kPeer), "0");
  EXPECT_EQ(call("remove_buddy", json{{"userId", kPeer}}), R"({"ok":true})");
  EXPECT_EQ(buddy_column("blocked", kPeer), "<none>");
  request(kPeer, "incoming", "Bob", key_);
  EXPECT_EQ(call("contact_block", json{{"userId", kPeer}}), R"({"ok":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_blocked_identities WHERE peer_user_id=?", {kPeer}), 1);
  // No pending outgoing request: nothing to send.
  EXPECT_EQ(call("contact_retry", json{{"userId", kPeer}}), R"({"ok":true,"sent":false})");
}

TEST_F(ContactActions, AcceptAndDeclineRefusalsChangeNothing) {
  // A blocked requester.
  blocked_identity(kPeer, "Bob", key_);
  request(kPeer, "incoming", "Bob", key_);
  std::string before = tables();
  EXPECT_EQ(call("contact_accept", json{{"userId", kPeer}}), error_of("Unblock this identity before accepting it."));
  EXPECT_EQ(tables(), before);
  exec("DELETE FROM local_blocked_identities");

  // No pending request.
  before = tables();
  EXPECT_EQ(call("contact_accept", json{{"userId", kOtherPeer}}),
            error_of("That incoming contact request is no longer pending."));
  EXPECT_EQ(call("contact_decline", json{{"userId", kOtherPeer}}),
            error_of("That incoming contact request is no longer pending."));
  EXPECT_EQ(tables(), before);

  // A cached directory pointer whose read fails: nothing pinned.
  exec("INSERT INTO secure_peer_identity_records VALUES(?,?,'rk',?)", {kAccount, kPeer, std::string(kOld)});
  EXPECT_EQ(call("contact_accept", json{{"userId", kPeer}})
                .rfind(error_of("Could not verify the pending contact identity directory: "), 0),
            0u);
  EXPECT_EQ(tables(), before);
  exec("DELETE FROM secure_peer_identity_records");

  // Nobody signed in.
  s().context.set(std::nullopt);
  for (const char* action : {"contact_accept", "contact_decline"})
    EXPECT_EQ(call(action, json{{"userId", kPeer}}), error_of("Secure messaging is not initialized for this account."));
  EXPECT_EQ(tables(), before);
}

TEST_F(ContactActions, AcceptKeepsTheBuddyRowAndAnswersWhenTheSendFails) {
  exec("INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,alias,category,blocked,muted,"
       "added_at,updated_at) VALUES(?,?,'Old',?,'Al','Work',0,1,?,?)",
       {kAccount, kPeer, other_key_, std::string(kOld), std::string(kOld)});
  request(kPeer, "incoming", "Bob", key_);
  request(kPeer, "outgoing", "Bob", key_);
  const std::string lo = now_rfc3339();
  const std::string answer = call("contact_accept", json{{"userId", kPeer}});
  const json expected = {
      {"contact", {{"fingerprint", format_key_fingerprint(filled_key(0xfb))}, {"id", kPeer}, {"username", "Bob"}}},
      {"ok", true},
      {"responseDelivered", false}};
  EXPECT_EQ(answer, expected.dump());
  for (const auto& [column, value] : std::vector<std::pair<const char*, std::string>>{{"username", "Bob"},
                                                                                      {"public_key", key_},
                                                                                      {"alias", "Al"},
                                                                                      {"category", "Work"},
                                                                                      {"blocked", "0"},
                                                                                      {"muted", "1"},
                                                                                      {"added_at", std::string(kOld)}})
    EXPECT_EQ(buddy_column(column, kPeer), value) << column;
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers WHERE peer_user_id=? AND public_key=?", {kPeer, key_}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests WHERE direction='outgoing'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests WHERE direction='incoming' AND status='accepted' AND "
                  "updated_at>=? AND next_attempt_at IS NOT NULL",
                  {lo}),
            1);
  // Twice: no longer pending.
  EXPECT_EQ(call("contact_accept", json{{"userId", kPeer}}),
            error_of("That incoming contact request is no longer pending."));
}

TEST_F(ContactActions, DeclineDropsTheOwnRequestOnce) {
  request(kPeer, "incoming", "Bob", key_);
  request(kPeer, "outgoing", "Bob", key_);
  EXPECT_EQ(call("contact_decline", json{{"userId", kPeer}}), R"({"ok":true,"responseDelivered":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests WHERE direction='incoming' AND status='declined'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests WHERE direction='outgoing'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contacts"), 0);
  EXPECT_EQ(call("contact_decline", json{{"userId", kPeer}}),
            error_of("That incoming contact request is no longer pending."));
}

TEST_F(ContactActions, RetryPassTakesTheTwentyOldestDueRows) {
  // 25 due outgoing rows, the newest first in insertion order; the signed-in
  // identity has no directory, so each send fails before the network and
  // logs its peer.
  for (int i = 0; i < 25; ++i)
    request_at(100 + i, "outgoing", "pending",
               "2026-01-01T00:00:" + std::string(i > 20 ? "0" : "") + std::to_string(50 - 2 * i) + "Z",
               i % 2 ? std::optional<std::string>(kOld) : std::nullopt);
  std::vector<int64_t> oldest;
  for (int i = 24; i >= 5; --i) oldest.push_back(100 + i);
  EXPECT_EQ(retry_pass_peers(), oldest);

  // Future rows, pending incoming rows and outgoing rows in other states are
  // never taken; answered incoming rows are.
  exec("DELETE FROM local_contact_requests");
  request_at(1, "outgoing", "pending", "2026-01-01T00:00:01Z", "2999-01-01T00:00:00Z");
  request_at(2, "incoming", "pending", "2026-01-01T00:00:02Z", std::nullopt);
  request_at(3, "outgoing", "accepted", "2026-01-01T00:00:03Z", std::nullopt);
  request_at(4, "outgoing", "pending", "2026-01-01T00:00:04Z", std::nullopt);
  request_at(5, "incoming", "accepted", "2026-01-01T00:00:05Z", std::nullopt);
  request_at(6, "incoming", "declined", "2026-01-01T00:00:06Z", std::string(kOld));
  EXPECT_EQ(retry_pass_peers(), (std::vector<int64_t>{4, 5, 6}));

  // Without a loaded key, or nobody signed in: success, nothing read.
  SecureContext keyless = *s().context.get();
  keyless.identity_keypair.reset();
  s().context.set(keyless);
  EXPECT_TRUE(retry_pass_peers().empty());
  s().context.set(std::nullopt);
  EXPECT_TRUE(retry_pass_peers().empty());

  // A queue that cannot be read ends the pass.
  s().context.set(signed_in_context(kAccount, filled_key(0x01)));
  exec("ALTER TABLE local_contact_requests RENAME TO moved");
  auto broken = runtime_.block_on(contact_request_retry_step(state_, NetworkService{}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Could not prepare contact-request retry queue: ", 0), 0u) << broken.error();
}

TEST_F(ContactActions, InviteTextsWithoutTheNetwork) {
  const json bob = {{"v", 1},
                    {"userId", kPeer},
                    {"username", "Bob"},
                    {"encryptionPublicKey", key_},
                    {"deviceId", "d1"},
                    {"deviceName", "Desk"},
                    {"rendezvousRecordKey", "rk-1"}};
  json own = bob;
  own["userId"] = kAccount;
  json long_name = bob;
  long_name["username"] = std::string(49, 'n');
  std::string padded = link_of(bob);
  padded += "==";
  struct Case {
    std::string text, expected;
  };
  // What is wrong and what to do, after the reader's own words.
  const std::string not_an_invite =
      "That is not a Tarnwick contact invite: an invite begins with tkm: and comes from the sender's Security & "
      "Diagnostics pane, copied whole.";
  const std::string no_pointer =
      "Contact invite Lumerk pointer is invalid: this is not a whole Tarnwick contact invite: it should be tkm: "
      "followed by the code from the sender's Security pane, copied whole.";
  const std::vector<Case> cases = {
      {"TKM:abc", not_an_invite},
      {"hello", not_an_invite},
      {"tkm:   ", no_pointer},
      {"tkm:" + std::string(513, 'k'), no_pointer},
      {padded, "Contact invite encoding is invalid."},
      {link_of(own), "Contact invite identity is invalid."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invite_error(c.text), error_of(c.expected)) << c.text;
    EXPECT_EQ(rendezvous_rows(), "");
  }
  // A code whose key does not parse says what is wrong with the paste; the
  // parser's text goes to the error log only.
  ::testing::internal::CaptureStderr();
  const std::string unreadable = invite_error("tkm:not-a-key");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unreadable, error_of("Peer Lumerk DHT record key is invalid: this is not a whole Tarnwick contact invite: "
                                 "it should be tkm: followed by the code from the sender's Security pane, copied "
                                 "whole."));
  const std::string logged_prefix = "[Secure] contact invite code refused: Peer Lumerk DHT record key is invalid: ";
  EXPECT_EQ(logged.rfind(logged_prefix, 0), 0u) << logged;
  EXPECT_GT(logged.size(), logged_prefix.size() + 1) << "the parser's cause follows: " << logged;
  EXPECT_EQ(rendezvous_rows(), "");
  // A 49-character name in a link: the pointer is saved, then the request
  // refuses the name.
  EXPECT_EQ(invite_error(" " + link_of(long_name) + "\n"), error_of("Contact invite display name is invalid."));
  EXPECT_EQ(rendezvous_rows(), "42/d1/Desk/rk-1/");
  // A good link with spaces and a newline: pointer rewritten, request saved.
  json renamed = bob;
  renamed["deviceName"] = "Laptop";
  renamed["rendezvousRecordKey"] = "rk-2";
  const std::string answer = invite_error("  " + link_of(renamed) + "\n");
  EXPECT_NE(answer.find(R"("pending":true)"), std::string::npos) << answer;
  EXPECT_EQ(rendezvous_rows(), "42/d1/Laptop/rk-2/");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests WHERE direction='outgoing' AND identity_record_key=''"),
            1);
}

// Alice (device 0) and Bob (device 1), both with published directories;
// each device's dispatcher takes what reaches its node.
class ContactsOnSim : public ::testing::Test {
 protected:
  void start() {
    start_two_users(w, blobs, "Alice", "Bob");
    if (HasFatalFailure()) return;
    auto published = w.run(publish_identity_directory(blobs[0], w.device(0).state, service(0)));
    ASSERT_TRUE(published) << published.error();
    alice = *state(0).context.get();
    bob = *state(1).context.get();
  }
  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  std::string call(std::size_t i, std::string action, json body = json::object()) {
    return text_of(
        w.run(desktop_api(w.device(i).state, service(i), std::move(action), "POST", std::move(body), std::nullopt)));
  }
  // Runs simulated time until device `i` received a message it has not
  // dispatched yet, then dispatches every new one.
  void deliver_to(std::size_t i) {
    std::size_t& done = dispatched[i];
    EXPECT_TRUE(w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() > done; }, 60'000))
        << "device " << i;
    const auto incoming = w.device(i).seen->incoming_copies();
    for (; done < incoming.size(); ++done) (void)dispatch_incoming_app_message(state(i), incoming[done]);
  }
  void exec_on(std::size_t i, const std::string& sql, const SqlValues& values) {
    auto connection = open_local_database(state(i).database_path);
    ASSERT_TRUE(connection) << connection.error();
    auto done = execute_cached(**connection, sql, values);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  int64_t rows(std::size_t i, const std::string& sql, const SqlValues& values = {}) {
    return table_rows::count(state(i), sql, values);
  }
  int64_t buddies(std::size_t i) { return rows(i, "SELECT COUNT(*) FROM local_contacts WHERE blocked=0"); }
  int64_t requests(std::size_t i) { return rows(i, "SELECT COUNT(*) FROM local_contact_requests"); }
  int64_t pins(std::size_t i, int64_t peer) {
    return rows(i, "SELECT COUNT(*) FROM secure_peers WHERE peer_user_id=?", {peer});
  }
  std::string fingerprint(const SecureContext& c) { return format_key_fingerprint(c.identity_keypair->public_key); }
  // Publishes `payload` as a new record of device 1: the code naming it.
  std::string code_of(const std::string& payload, std::optional<OwnedRecordTexts> stored = std::nullopt) {
    auto written = w.run(service(1).publish_own_dht_record(
        Bytes(payload.begin(), payload.end()), stored ? std::optional(stored->record_key) : std::nullopt,
        stored ? std::optional(stored->owner_keypair) : std::nullopt));
    EXPECT_TRUE(written) << written.error();
    if (written) last_record = *written;
    return written ? "tkm:" + written->record_key : "tkm:?";
  }
  // Bob's B-side invite imported by Alice: the answer.
  std::string alice_imports_bob() {
    const json invite = json::parse(call(1, "contact_invite"));
    return call(0, "import_contact", json{{"invite", " " + invite.at("invite").get<std::string>() + "\n"}});
  }

  // Device 2 is Carol's once a test starts it (start_carol).
  void start_carol() {
    ASSERT_TRUE(w.start_device(2));
    const std::optional<Bytes> blob = w.wait_for_route(2);
    ASSERT_TRUE(blob) << "no route:" << w.readiness_text();
    auto signed_up = sign_up_local_identity(state(2), "Carol");
    ASSERT_TRUE(signed_up) << signed_up.error();
    auto published = w.run(publish_identity_directory(blob, w.device(2).state, service(2)));
    ASSERT_TRUE(published) << published.error();
    carol = *state(2).context.get();
  }
  // Device `i` started again after a stop, with its new route published as
  // the program publishes a new route.
  void restart(std::size_t i) {
    ASSERT_TRUE(w.start_device(i));
    const std::optional<Bytes> blob = w.wait_for_route(i);
    ASSERT_TRUE(blob) << "no route after the restart:" << w.readiness_text();
    EXPECT_NE(blob, blobs[i]);
    state(i).publication_marker.set(std::nullopt);
    auto published = w.run(publish_identity_directory(blob, w.device(i).state, service(i)));
    ASSERT_TRUE(published) << published.error();
  }
  // The heartbeat's resend pass on device `i`, its standard error in `log`.
  lumerk::Result<void, std::string> retry_pass(std::size_t i, std::string& log) {
    ::testing::internal::CaptureStderr();
    auto pass = w.run(contact_request_retry_step(w.device(i).state, service(i)));
    log = ::testing::internal::GetCapturedStderr();
    return pass;
  }

  DeviceWorld w{DeviceWorldOptions{41, 3, 6}};
  std::vector<std::optional<Bytes>> blobs;
  SecureContext alice, bob, carol;
  OwnedRecordTexts last_record;
  std::size_t dispatched[3] = {0, 0, 0};
};

TEST_F(ContactsOnSim, InviteAcceptedEndToEnd) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  EXPECT_EQ(
      call(1, "contact_invite"),
      json({{"fingerprint", fingerprint(bob)}, {"invite", "tkm:" + *bob.identity_record_key}, {"ok", true}}).dump());
  const json imported = json::parse(alice_imports_bob());
  EXPECT_EQ(imported.value("pending", false), true) << imported;
  EXPECT_EQ(imported.value("sent", false), true) << imported;
  deliver_to(1);
  auto listed = pending_contact_list(state(1));
  ASSERT_TRUE(listed) << listed.error();
  const json pending = json::parse(*listed);
  ASSERT_EQ(pending.at("users").size(), 1u) << pending;
  EXPECT_EQ(pending["users"][0].at("id"), alice.user_id);
  EXPECT_EQ(pending["users"][0].at("direction"), "incoming");

  const std::string accepted = call(1, "contact_accept", json{{"userId", alice.user_id}});
  EXPECT_EQ(accepted,
            json({{"contact", {{"fingerprint", fingerprint(alice)}, {"id", alice.user_id}, {"username", "Alice"}}},
                  {"ok", true},
                  {"responseDelivered", true}})
                .dump());
  deliver_to(0);
  EXPECT_EQ(buddies(0), 1);
  EXPECT_EQ(buddies(1), 1);
  EXPECT_EQ(pins(0, bob.user_id), 1);
  EXPECT_EQ(pins(1, alice.user_id), 1);
  EXPECT_EQ(requests(0), 0);
  EXPECT_EQ(requests(1), 0);
  EXPECT_EQ(call(1, "contact_accept", json{{"userId", alice.user_id}}),
            error_of("That incoming contact request is no longer pending."));
}

TEST_F(ContactsOnSim, DeclinedAndCrossedRequests) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  // Declined: Alice's outgoing row goes, nobody is a buddy.
  ASSERT_NE(alice_imports_bob().find(R"("sent":true)"), std::string::npos);
  deliver_to(1);
  EXPECT_EQ(call(1, "contact_decline", json{{"userId", alice.user_id}}), R"({"ok":true,"responseDelivered":true})");
  deliver_to(0);
  EXPECT_EQ(requests(0), 0);
  EXPECT_EQ(requests(1), 0);
  EXPECT_EQ(buddies(0) + buddies(1), 0);

  // Both import each other's invite, then Bob accepts: one pair of
  // buddies, no request rows left.
  ASSERT_NE(alice_imports_bob().find(R"("sent":true)"), std::string::npos);
  const json alices = json::parse(call(0, "contact_invite"));
  ASSERT_NE(call(1, "import_contact", json{{"invite", alices.at("invite")}}).find(R"("sent":true)"), std::string::npos);
  deliver_to(1);
  deliver_to(0);
  const json accepted = json::parse(call(1, "contact_accept", json{{"userId", alice.user_id}}));
  EXPECT_EQ(accepted.value("responseDelivered", false), true) << accepted;
  deliver_to(0);
  EXPECT_EQ(buddies(0), 1);
  EXPECT_EQ(buddies(1), 1);
  EXPECT_EQ(requests(0), 0) << "alice";
  EXPECT_EQ(requests(1), 0) << "bob";
}

// Bob accepts while Alice's device is stopped: the answer cannot reach
// her, so the acceptance stands on Bob's side, `responseDelivered` false
// and his row 'accepted'. Alice's device started again, Bob's next pass
// (once the row is due) sends the answer and she gets her buddy.
TEST_F(ContactsOnSim, AcceptedWhileTheRequesterIsStopped) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  ASSERT_NE(alice_imports_bob().find(R"("sent":true)"), std::string::npos);
  deliver_to(1);

  ASSERT_TRUE(w.stop_device(0));
  const std::string accepted = call(1, "contact_accept", json{{"userId", alice.user_id}});
  EXPECT_EQ(accepted,
            json({{"contact", {{"fingerprint", fingerprint(alice)}, {"id", alice.user_id}, {"username", "Alice"}}},
                  {"ok", true},
                  {"responseDelivered", false}})
                .dump());
  const std::string answered_row =
      "SELECT COUNT(*) FROM local_contact_requests WHERE direction='incoming' AND status='accepted' AND peer_user_id=?";
  EXPECT_EQ(rows(1, answered_row, {alice.user_id}), 1);
  EXPECT_EQ(buddies(1), 1);
  EXPECT_EQ(pins(1, alice.user_id), 1);
  EXPECT_EQ(buddies(0), 0);

  restart(0);
  if (HasFatalFailure()) return;
  // The row's wait has passed.
  exec_on(1, "UPDATE local_contact_requests SET next_attempt_at=? WHERE peer_user_id=?",
          {std::string(kOld), alice.user_id});
  std::string log;
  auto pass = retry_pass(1, log);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(log.find(kRetryRowPending), std::string::npos) << log;
  EXPECT_EQ(rows(1, answered_row, {alice.user_id}), 0);
  deliver_to(0);
  EXPECT_EQ(buddies(0), 1);
  EXPECT_EQ(pins(0, bob.user_id), 1);
  EXPECT_EQ(requests(0), 0);
  EXPECT_EQ(requests(1), 0);
}

// The heartbeat's pass with two due requests of Alice's, the older to Bob,
// whose device is stopped, the other to Carol, reachable: Bob's send
// fails, one pending line names him, and Carol's row is handled after it
// (her device gets the request again).
TEST_F(ContactsOnSim, RetryPassGoesOnPastAStoppedPeer) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  start_carol();
  if (HasFatalFailure()) return;
  ASSERT_NE(alice_imports_bob().find(R"("sent":true)"), std::string::npos);
  const json carols = json::parse(call(2, "contact_invite"));
  ASSERT_NE(call(0, "import_contact", json{{"invite", carols.at("invite")}}).find(R"("sent":true)"), std::string::npos);
  ASSERT_TRUE(w.cores().run_until([&] { return !w.device(2).seen->incoming_copies().empty(); }, 60'000));
  const std::size_t at_carol = w.device(2).seen->incoming_copies().size();

  ASSERT_TRUE(w.stop_device(1));
  const std::string due = "UPDATE local_contact_requests SET next_attempt_at=?, updated_at=? WHERE peer_user_id=?";
  exec_on(0, due, {std::string(kOld), std::string("2020-01-01T00:00:01Z"), bob.user_id});
  exec_on(0, due, {std::string(kOld), std::string("2020-01-01T00:00:02Z"), carol.user_id});
  std::string log;
  auto pass = retry_pass(0, log);
  ASSERT_TRUE(pass) << pass.error();
  const std::string pending = std::string(kRetryRowPending) + std::to_string(bob.user_id) + ": ";
  const std::size_t line = log.find(kRetryRowPending);
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.compare(line, pending.size(), pending), 0) << log;
  EXPECT_EQ(log.find(kRetryRowPending, line + 1), std::string::npos) << log;
  ASSERT_TRUE(w.cores().run_until([&] { return w.device(2).seen->incoming_copies().size() > at_carol; }, 60'000))
      << "Carol's device got no request again";
  EXPECT_EQ(rows(0, "SELECT COUNT(*) FROM local_contact_requests WHERE peer_user_id=? AND last_error IS NOT NULL",
                 {bob.user_id}),
            1);
  EXPECT_EQ(rows(0,
                 "SELECT COUNT(*) FROM local_contact_requests WHERE peer_user_id=? AND last_sent_at>? AND "
                 "last_error IS NULL",
                 {carol.user_id, std::string("2020-01-01T00:00:02Z")}),
            1);
}

TEST_F(ContactsOnSim, OwnInviteAndImportsReadFromTheNetwork) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_two_users(w, blobs, "Alice", "Bob");
  if (HasFatalFailure()) return;
  alice = *state(0).context.get();
  bob = *state(1).context.get();

  // Alice's own invite: no key pair, not published.
  SecureContext keyless = alice;
  keyless.identity_keypair.reset();
  keyless.key_unavailable_reason = "The key is elsewhere.";
  state(0).context.set(keyless);
  EXPECT_EQ(call(0, "contact_invite"), error_of("The key is elsewhere."));
  keyless.key_unavailable_reason.reset();
  state(0).context.set(keyless);
  EXPECT_EQ(call(0, "contact_invite"), error_of("Secure identity is not available on this device."));
  state(0).context.set(alice);
  EXPECT_EQ(call(0, "contact_invite"),
            error_of("Lumerk identity directory is not published yet. Lumerk is ready and publishing it; the invite "
                     "appears here in a moment."));
  ASSERT_TRUE(w.run(publish_identity_directory(blobs[0], w.device(0).state, service(0))));
  alice = *state(0).context.get();

  const std::string key = encode_base64(filled_key(0x44));
  const auto directory = [&](int64_t user, const std::string& name, const json& devices) {
    return json{{"v", 1},
                {"kind", "identity_directory"},
                {"userId", user},
                {"username", name},
                {"encryptionPublicKey", key},
                {"devices", devices},
                {"updatedAt", now_rfc3339()}}
        .dump();
  };
  const auto pointers = [&](int64_t peer) {
    return std::to_string(rows(0, "SELECT COUNT(*) FROM secure_peer_identity_records WHERE peer_user_id=?", {peer})) +
           "/" + std::to_string(rows(0, "SELECT COUNT(*) FROM secure_peer_rendezvous WHERE peer_user_id=?", {peer}));
  };
  const json device = {{"deviceId", "d1"}, {"deviceName", "Desk"}, {"recordKey", "rk-1"}};

  // The own identity by its directory, its rendezvous record and a link.
  EXPECT_EQ(call(0, "import_contact", json{{"invite", "tkm:" + *alice.identity_record_key}}),
            error_of("Contact invite identity directory is invalid."));
  EXPECT_EQ(call(0, "import_contact", json{{"invite", "tkm:" + *alice.rendezvous_record_key}}),
            error_of("Contact invite identity is invalid."));
  const json own_link = {{"v", 1},
                         {"userId", alice.user_id},
                         {"username", "Alice"},
                         {"encryptionPublicKey", encode_base64(alice.identity_keypair->public_key)},
                         {"deviceId", alice.device_id},
                         {"deviceName", "Desk"},
                         {"rendezvousRecordKey", *alice.rendezvous_record_key}};
  EXPECT_EQ(call(0, "import_contact", json{{"invite", link_of(own_link)}}),
            error_of("Contact invite identity is invalid."));
  EXPECT_EQ(pointers(alice.user_id), "0/0");
  // A 49-character name: refused before any row.
  EXPECT_EQ(
      call(0, "import_contact", json{{"invite", code_of(directory(900, std::string(49, 'n'), json::array({device})))}}),
      error_of("Contact invite display name is invalid."));
  EXPECT_EQ(pointers(900), "0/0");

  // Two devices, one without a record key: one device pointer; a second
  // import of the rewritten directory updates it.
  const std::string code =
      code_of(directory(900, "Carl", {device, {{"deviceId", "d2"}, {"deviceName", "Phone"}, {"recordKey", " "}}}));
  const std::string first = call(0, "import_contact", json{{"invite", code}});
  EXPECT_NE(first.find(R"("pending":true)"), std::string::npos) << first;
  EXPECT_EQ(pointers(900), "1/1");
  json moved = device;
  moved["recordKey"] = "rk-2";
  ASSERT_EQ(code_of(directory(900, "Carl", json::array({moved})), last_record), code);
  EXPECT_NE(call(0, "import_contact", json{{"invite", code}}).find(R"("pending":true)"), std::string::npos);
  EXPECT_EQ(pointers(900), "1/1");
  EXPECT_EQ(rows(0, "SELECT COUNT(*) FROM secure_peer_rendezvous WHERE peer_user_id=900 AND record_key='rk-2'"), 1);
  EXPECT_EQ(rows(0, "SELECT COUNT(*) FROM secure_peer_identity_records WHERE peer_user_id=900 AND record_key=?",
                 {code.substr(4)}),
            1);

  // Bob's own rendezvous record: the device under the code and the
  // directory key his record names.
  const std::string bobs_record = "tkm:" + *bob.rendezvous_record_key;
  const std::string by_record = call(0, "import_contact", json{{"invite", bobs_record}});
  EXPECT_NE(by_record.find(R"("pending":true)"), std::string::npos) << by_record;
  EXPECT_EQ(rows(0, "SELECT COUNT(*) FROM secure_peer_identity_records WHERE peer_user_id=? AND record_key=?",
                 {bob.user_id, *bob.identity_record_key}),
            1);
  EXPECT_EQ(rows(0,
                 "SELECT COUNT(*) FROM secure_peer_rendezvous WHERE peer_user_id=? AND device_id=? AND "
                 "record_key=?",
                 {bob.user_id, bob.device_id, bobs_record.substr(4)}),
            1);

  // A record naming its directory key with blanks: stored as received.
  json record = {{"v", 1},
                 {"userId", 901},
                 {"username", "Dora"},
                 {"deviceId", "dd"},
                 {"deviceName", "Tab"},
                 {"encryptionPublicKey", key},
                 {"identityDirectoryRecordKey", " dir-901 "},
                 {"routeBlob", ""},
                 {"appVersion", "1"},
                 {"status", "online"},
                 {"awayMessage", ""},
                 {"idleSince", ""},
                 {"updatedAt", now_rfc3339()},
                 {"expiresAt", now_rfc3339()}};
  const std::string record_code = code_of(record.dump());
  const std::string dora = call(0, "import_contact", json{{"invite", record_code}});
  EXPECT_NE(dora.find(R"("pending":true)"), std::string::npos) << dora;
  EXPECT_EQ(rows(0, "SELECT COUNT(*) FROM secure_peer_identity_records WHERE peer_user_id=901 AND "
                    "record_key=' dir-901 '"),
            1);
  EXPECT_EQ(rows(0, "SELECT COUNT(*) FROM secure_peer_rendezvous WHERE peer_user_id=901 AND record_key=?",
                 {record_code.substr(4)}),
            1);

  // A failed read of a key too short for a record: the sentence for a
  // code that is not whole, where the core refused the key's length.
  auto failed = w.run(service(0).read_dht_record_value("not-a-record"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("key length"), std::string::npos) << failed.error();
  EXPECT_EQ(failed.error().step, kRecordOpenStep) << failed.error();
  EXPECT_EQ(failed.error().core, lumerk::LumerkAPIError::Variant::Generic) << failed.error();
  EXPECT_EQ(call(0, "import_contact", json{{"invite", "tkm:not-a-record"}}),
            error_of("Peer Lumerk DHT record key is invalid: this is not a whole Tarnwick contact invite: it should "
                     "be tkm: followed by the code from the sender's Security pane, copied whole."));
}

}  // namespace
}  // namespace messenger::trust_testing::contact_actions
