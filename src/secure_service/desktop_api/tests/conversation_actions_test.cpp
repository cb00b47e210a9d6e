// The conversation actions through the page's command: on a real history
// file with a signed-in account (typing's refusals, deleting own messages,
// clearing one or several conversations, the mutes), the global mute on a
// signed-up identity in a private keyring, and between two whole devices on
// the simulated network, where the peer's dispatcher takes what arrives
// (typing shown and lapsing, a deletion reaching the peer's history, an
// offline buddy, a group left).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/conversations/direct_conversation.h"
#include "src/secure_service/conversations/own_message_deletion.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/desktop_api/conversation_actions.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/table_rows.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::conversation_actions_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using trust_testing::kAccount;
using trust_testing::kOld;
using trust_testing::kPeer;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kGroup = 77;
constexpr int64_t kOtherPeer = 43;

// The answer's text, or "error: " and its error text.
std::string text_of(const ApiAnswer& answer) { return answer ? *answer : "error: " + answer.error(); }

class ConversationActions : public trust_testing::BuddyTables {
 protected:
  std::string call(std::string action, std::optional<json> body) {
    return text_of(runtime_.block_on(
        desktop_api(state_, NetworkService{}, std::move(action), "POST", std::move(body), std::nullopt)));
  }

  // A message of the account in the conversation, with one delivery row
  // per recipient: its seq.
  int64_t message(const std::string& wire_id, const std::string& type, int64_t target, bool own,
                  const std::vector<int64_t>& recipients = {}) {
    exec("INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
         "sender_username,body_nonce,body_cipher,created_at,is_self) VALUES(?,?,?,?,?,'x',x'00',x'00',?,?)",
         {wire_id, kAccount, type, target, own ? kAccount : target, std::string(kOld), int64_t{own ? 1 : 0}});
    for (int64_t r : recipients)
      exec("INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id) VALUES(?,?,?)",
           {kAccount, wire_id, r});
    return count("SELECT seq FROM secure_messages WHERE wire_id=?", {wire_id});
  }
  int64_t messages() { return count("SELECT COUNT(*) FROM secure_messages"); }
  int64_t delivery_rows() { return count("SELECT COUNT(*) FROM secure_delivery_receipts"); }
  int64_t rows_of(const std::string& wire_id) {
    return count("SELECT COUNT(*) FROM secure_messages WHERE wire_id=?", {wire_id}) +
           count("SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=?", {wire_id});
  }

  lumerk::Runtime runtime_{2, 2};
};

TEST_F(ConversationActions, TypingRefusalsAndConversationsWithoutRecipients) {
  const struct {
    std::optional<json> body;
    std::string expected;
  } cases[] = {
      {std::nullopt, "error: Missing or invalid type."},
      {json{{"type", "dm"}}, "error: Missing or invalid targetId."},
      // Nobody to tell: another type, a user id that is not a buddy.
      {json{{"type", "x"}, {"targetId", kPeer}, {"active", true}}, R"({"ok":true})"},
      {json{{"type", "dm"}, {"targetId", kPeer}, {"active", true}}, R"({"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("typing", c.body), c.expected) << (c.body ? c.body->dump() : "-");

  // Signed out, and signed in without the key on this device.
  SecureContext keyless = *s().context.get();
  keyless.identity_keypair.reset();
  s().context.set(keyless);
  EXPECT_EQ(call("typing", json{{"type", "x"}, {"targetId", 1}}),
            "error: Secure identity is not available on this device.");
  s().context.set(std::nullopt);
  EXPECT_EQ(call("typing", json{{"type", "x"}, {"targetId", 1}}),
            "error: Secure messaging is not initialized for this account.");
}

TEST_F(ConversationActions, DeleteTakesOnlyOwnMessagesOfTheNamedConversation) {
  const int64_t own = message("own", "dm", kPeer, true, {kPeer});
  const int64_t incoming = message("in", "dm", kPeer, false);
  const int64_t elsewhere = message("other", "dm", kOtherPeer, true, {kOtherPeer});
  const std::string refused = "error: " + std::string(kOnlyOwnMessages);
  const struct {
    json body;
    std::string expected;
  } refusals[] = {
      {{{"type", "dm"}, {"targetId", kPeer}, {"messageId", incoming}}, refused},
      // The right seq named under another conversation or type.
      {{{"type", "dm"}, {"targetId", kPeer}, {"messageId", elsewhere}}, refused},
      {{{"type", "group"}, {"targetId", kPeer}, {"messageId", own}}, refused},
      {{{"type", "dm"}, {"targetId", kPeer}, {"messageId", 999}}, refused},
      {{{"type", "dm"}, {"targetId", kPeer}}, "error: Missing or invalid messageId."},
  };
  for (const auto& c : refusals) EXPECT_EQ(call("delete_message", c.body), c.expected) << c.body;
  EXPECT_EQ(messages(), 3);
  EXPECT_EQ(delivery_rows(), 2);

  // The peer is no buddy here, so nobody is told; the message and its
  // delivery row go all the same, and the others stay.
  EXPECT_EQ(call("delete_message", json{{"type", "dm"}, {"targetId", kPeer}, {"messageId", own}}), R"({"ok":true})");
  EXPECT_EQ(rows_of("own"), 0);
  EXPECT_EQ(rows_of("in"), 1);
  EXPECT_EQ(rows_of("other"), 2);

  // Half done before (the delivery rows went, the message stayed): a
  // repeated call finishes it.
  const int64_t half = message("half", "dm", kPeer, true);
  EXPECT_EQ(call("delete_message", json{{"type", "dm"}, {"targetId", kPeer}, {"messageId", half}}), R"({"ok":true})");
  EXPECT_EQ(rows_of("half"), 0);

  s().context.set(std::nullopt);
  EXPECT_EQ(call("delete_message", json{{"type", "dm"}, {"targetId", kPeer}, {"messageId", incoming}}),
            "error: Secure messaging is not initialized for this account.");
}

TEST_F(ConversationActions, ClearChatTakesOneConversation) {
  message("a1", "dm", kPeer, true, {kPeer});
  message("a2", "dm", kPeer, false);
  message("b1", "dm", kOtherPeer, true, {kOtherPeer});
  EXPECT_EQ(call("clear_chat", json{{"type", "foo"}, {"targetId", kPeer}}), R"({"ok":true})");
  EXPECT_EQ(messages(), 3);
  EXPECT_EQ(call("clear_chat", json{{"type", "dm"}, {"targetId", kPeer}}), R"({"ok":true})");
  EXPECT_EQ(rows_of("a1") + rows_of("a2"), 0);
  EXPECT_EQ(rows_of("b1"), 2);
  EXPECT_EQ(call("clear_chat", json{{"type", "dm"}}), "error: Missing or invalid targetId.");
}

TEST_F(ConversationActions, ClearChatsIsAllOrNothing) {
  message("d1", "dm", kPeer, true, {kPeer});
  message("d2", "dm", kPeer, false);
  message("g1", "group", kGroup, true, {kPeer, kOtherPeer});
  message("keep", "dm", kOtherPeer, true, {kOtherPeer});
  const json dm = {{"type", "dm"}, {"targetId", kPeer}};
  const json group = {{"type", "group"}, {"targetId", kGroup}};
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(dm);
  const struct {
    json chats;
    std::string expected;
  } refusals[] = {
      {many, "error: Too many conversations were selected at once."},
      {json::array({dm, {{"type", "x"}, {"targetId", 5}}, group}),
       "error: Invalid conversation selected for history clearing."},
      {json::array({dm, {{"type", "group"}, {"targetId", 0}}}),
       "error: Invalid conversation selected for history clearing."},
      {json::array({dm, {{"type", "dm"}}}), "error: Conversation target is missing."},
      {json::object(), "error: Missing conversations to clear."},
  };
  for (const auto& c : refusals) EXPECT_EQ(call("clear_chats", json{{"chats", c.chats}}), c.expected);
  EXPECT_EQ(messages(), 4);
  EXPECT_EQ(delivery_rows(), 4);

  EXPECT_EQ(call("clear_chats", json{{"chats", json::array()}}), R"({"deleted":0,"ok":true})");
  EXPECT_EQ(call("clear_chats", json{{"chats", json::array({dm, group})}}), R"({"deleted":3,"ok":true})");
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(rows_of("keep"), 2);
}

TEST_F(ConversationActions, MuteModesAndTheStoreEachTypeReaches) {
  buddy(kPeer, "Bob", key_);
  exec("INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,created_at,updated_at) "
       "VALUES(?,?,'Club',?,'member',?,?)",
       {kAccount, kGroup, kPeer, std::string(kOld), std::string(kOld)});
  // The group's id is also a peer id with a buddy row: only "group" goes to
  // the group.
  buddy(kGroup, "Gus", other_key_);
  const auto muted_of = [&](const std::string& table, const std::string& id_column, int64_t id) {
    return count("SELECT muted FROM " + table + " WHERE account_user_id=? AND " + id_column + "=?", {kAccount, id});
  };
  const std::string on = R"({"forever":true,"muted":true,"mutedUntil":null)";
  const std::string off = R"({"forever":false,"muted":false,"mutedUntil":null)";
  const struct {
    json mode;  // null: absent
    bool muted;
  } modes[] = {{nullptr, false}, {"off", false}, {5, false}, {"until", true}, {"forever", true}, {"", true}};
  for (const auto& m : modes) {
    json body = {{"type", "dm"}, {"targetId", kPeer}, {"until", "2030-01-01T00:00:00Z"}};
    if (!m.mode.is_null()) body["mode"] = m.mode;
    const std::string answer = call("conversation_mute", body);
    EXPECT_EQ(answer, R"({"mute":)" + (m.muted ? on : off) + R"(,"ok":true},"ok":true})") << m.mode;
    EXPECT_EQ(muted_of("local_contacts", "peer_user_id", kPeer), m.muted ? 1 : 0) << m.mode;
  }

  EXPECT_EQ(call("conversation_mute", json{{"type", "group"}, {"targetId", kGroup}, {"mode", "forever"}}),
            R"({"mute":)" + on + R"(},"ok":true})");
  EXPECT_EQ(muted_of("local_groups", "group_id", kGroup), 1);
  EXPECT_EQ(muted_of("local_contacts", "peer_user_id", kGroup), 0);
  EXPECT_EQ(call("conversation_mute", json{{"type", "x"}, {"targetId", kGroup}, {"mode", "forever"}}),
            R"({"mute":)" + on + R"(,"ok":true},"ok":true})");
  EXPECT_EQ(muted_of("local_contacts", "peer_user_id", kGroup), 1);
  EXPECT_EQ(call("conversation_mute", json{{"type", "group"}, {"targetId", kGroup}}),
            R"({"mute":)" + off + R"(},"ok":true})");
  EXPECT_EQ(muted_of("local_groups", "group_id", kGroup), 0);
  EXPECT_EQ(muted_of("local_contacts", "peer_user_id", kGroup), 1);
}

TEST(ToggleMuteAll, StoresTheFlagAndKeepsTheOtherSettings) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  lumerk::testing::TempDir dir;
  auto made = init_local_schema((dir.path() / "secure-history.sqlite3").string());
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<MessengerServiceState> state = *made;
  lumerk::Runtime runtime{2, 2};
  const auto call = [&](std::string action, std::optional<json> body) {
    return runtime.block_on(
        desktop_api(state, NetworkService{}, std::move(action), "POST", std::move(body), std::nullopt));
  };
  // Nobody signed in: the settings cannot be saved.
  EXPECT_FALSE(call("toggle_mute_all", json{{"muteAll", true}}));

  auto signed_up = sign_up_local_identity(*state, "Ann");
  ASSERT_TRUE(signed_up) << signed_up.error();
  auto before = activate_local_identity(*state);
  ASSERT_TRUE(before) << before.error();
  json changed = (*before)["settings"];
  changed["soundsEnabled"] = !changed.value("soundsEnabled", true);
  auto saved = save_identity_settings(*state, changed);
  ASSERT_TRUE(saved) << saved.error();
  const json kept = (*saved)["settings"];

  for (const auto& [flag, stored] : std::vector<std::pair<json, bool>>{{true, true}, {nullptr, false}, {1, false}}) {
    json body = json::object();
    if (!flag.is_null()) body["muteAll"] = flag;
    auto answer = call("toggle_mute_all", body);
    ASSERT_TRUE(answer) << answer.error();
    const json parsed = json::parse(*answer);
    EXPECT_EQ(parsed["ok"], true);
    EXPECT_EQ(parsed["settings"]["muteAll"], stored) << flag;
    auto session = activate_local_identity(*state);
    ASSERT_TRUE(session) << session.error();
    json expected = kept;
    expected["muteAll"] = stored;
    EXPECT_EQ((*session)["settings"], expected) << flag;
  }
}

// Ann (device 0) and Ben (device 1) are each other's buddies; what reaches
// Ben's node goes through his dispatcher.
class ConversationActionsOnSim : public ::testing::Test {
 protected:
  void start() { trust_testing::start_two_buddies(w, blobs, "Ann", "Ben", ann, ben); }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }

  std::string call(std::size_t i, std::string action, json body) {
    return text_of(
        w.run(desktop_api(w.device(i).state, service(i), std::move(action), "POST", std::move(body), std::nullopt)));
  }

  // Runs simulated time until device `i`'s node has received a message it
  // has not dispatched yet (or, with `expect_none`, for a while), handing
  // each new one to its dispatcher with `services`: how many arrived.
  std::size_t deliver_to(std::size_t i, bool expect_none = false, const IncomingServices& services = {}) {
    std::size_t& done = dispatched[i];
    const auto more = [&] { return w.device(i).seen->incoming_copies().size() > done; };
    if (expect_none) {
      w.cores().run_for(5'000);
    } else {
      EXPECT_TRUE(w.cores().run_until(more, 60'000)) << "device " << i;
    }
    const auto incoming = w.device(i).seen->incoming_copies();
    const std::size_t arrived = incoming.size() - done;
    for (; done < incoming.size(); ++done) (void)dispatch_incoming_app_message(state(i), incoming[done], services);
    return arrived;
  }
  std::size_t deliver_to_ben(bool expect_none = false) { return deliver_to(1, expect_none); }

  json bens_page() {
    auto page = direct_conversation_page(state(1), ann.user_id, 0);
    EXPECT_TRUE(page) << page.error();
    return page ? messenger::testing::page_json(*page) : json::object();
  }

  // The third device is started by the group's test alone.
  DeviceWorld w{DeviceWorldOptions{83, 3, 6}};
  std::vector<std::optional<Bytes>> blobs;
  SecureContext ann, ben;
  std::size_t dispatched[3] = {0, 0, 0};
};

TEST_F(ConversationActionsOnSim, TypingAndDeletionReachTheBuddysPage) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  EXPECT_EQ(call(0, "typing", json{{"type", "dm"}, {"targetId", ben.user_id}, {"active", true}}), R"({"ok":true})");
  EXPECT_EQ(deliver_to_ben(), 1u);
  EXPECT_EQ(bens_page()["typing"], true);
  // Once the entry has lapsed the page shows nobody typing.
  state(1).typing.with([](TypingTable& table) {
    for (auto& [key, entry] : table) entry.expires_at = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  });
  EXPECT_EQ(bens_page()["typing"], false);

  // Ann's own message, as Ben received it, then her deletion of it.
  const SecureEvent sent = new_message_event(ann, "dm", ben.user_id, "oops", std::nullopt);
  auto stored = store_local_message(state(0), ann, sent, ben.user_id, true);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(init_delivery_tracking(state(0), ann, sent.wire_id, ben.user_id));
  auto envelope = encode_wire_envelope(ann, ben.identity_keypair->public_key, sent);
  ASSERT_TRUE(envelope) << envelope.error();
  (void)dispatch_incoming_app_message(state(1), Bytes(envelope->begin(), envelope->end()));
  ASSERT_EQ(bens_page()["messages"].size(), 1u);

  const json remove = {{"type", "dm"}, {"targetId", ben.user_id}, {"messageId", stored->seq}};
  auto db = open_local_database(state(0).database_path);
  ASSERT_TRUE(db);
  const auto ann_rows = [&] {
    return table_rows::count(**db, "SELECT COUNT(*) FROM secure_messages", {}) +
           table_rows::count(**db, "SELECT COUNT(*) FROM secure_delivery_receipts", {});
  };
  // Without the key on this device the notice cannot be sealed: the
  // deletion fails before anything is deleted.
  SecureContext keyless = ann;
  keyless.identity_keypair.reset();
  state(0).context.set(keyless);
  EXPECT_TRUE(call(0, "delete_message", remove).starts_with("error: "));
  EXPECT_EQ(ann_rows(), 2);
  state(0).context.set(ann);

  EXPECT_EQ(call(0, "delete_message", remove), R"({"ok":true})");
  EXPECT_EQ(deliver_to_ben(), 1u);
  EXPECT_EQ(bens_page()["messages"].size(), 0u);
  EXPECT_EQ(ann_rows(), 0);
  EXPECT_EQ(call(0, "delete_message", remove), "error: Only your own messages can be deleted.");
}

TEST_F(ConversationActionsOnSim, OfflineBuddyAndLeftGroupAreToldNothing) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  auto db = open_local_database(state(0).database_path);
  ASSERT_TRUE(db);
  const SecureEvent sent = new_message_event(ann, "dm", ben.user_id, "later", std::nullopt);
  auto stored = store_local_message(state(0), ann, sent, ben.user_id, true);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(init_delivery_tracking(state(0), ann, sent.wire_id, ben.user_id));

  // A group Ann has left, with Ben still listed as an active member.
  ASSERT_TRUE(execute_cached(**db,
                             "INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,left_locally,"
                             "created_at,updated_at) VALUES(?,?,'Club',?,'member',1,?,?)",
                             {ann.user_id, kGroup, ben.user_id, std::string(kOld), std::string(kOld)}));
  for (const SecureContext* member : {&ben, &ann})
    ASSERT_TRUE(execute_cached(**db,
                               "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,"
                               "public_key,role,active,updated_at) VALUES(?,?,?,?,?,'member',1,?)",
                               {ann.user_id, kGroup, member->user_id, member->username,
                                encode_base64(member->identity_keypair->public_key), std::string(kOld)}));
  EXPECT_EQ(call(0, "typing", json{{"type", "group"}, {"targetId", kGroup}, {"active", true}}), R"({"ok":true})");
  EXPECT_EQ(deliver_to_ben(true), 0u);

  // A buddy whose devices nobody knows (Ann forgets where Ben's directory
  // is): typing and deleting answer ok and send nothing.
  ASSERT_TRUE(execute_cached(**db, "DELETE FROM secure_peer_identity_records", {}));
  ASSERT_TRUE(execute_cached(**db, "DELETE FROM secure_peer_rendezvous", {}));
  EXPECT_EQ(call(0, "typing", json{{"type", "dm"}, {"targetId", ben.user_id}, {"active", true}}), R"({"ok":true})");
  EXPECT_EQ(call(0, "delete_message", json{{"type", "dm"}, {"targetId", ben.user_id}, {"messageId", stored->seq}}),
            R"({"ok":true})");
  EXPECT_EQ(deliver_to_ben(true), 0u);
  EXPECT_EQ(table_rows::count(**db, "SELECT COUNT(*) FROM secure_messages", {}), 0);
  EXPECT_EQ(table_rows::count(**db, "SELECT COUNT(*) FROM secure_delivery_receipts", {}), 0);
}

TEST_F(ConversationActionsOnSim, GroupTypingReachesEachMemberWithARoute) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(w.start_device(2));
  auto cy_blob = w.wait_for_route(2);
  ASSERT_TRUE(cy_blob) << "no route:" << w.readiness_text();
  auto signed_up = sign_up_local_identity(state(2), "Cy");
  ASSERT_TRUE(signed_up) << signed_up.error();
  auto published = w.run(publish_identity_directory(cy_blob, w.device(2).state, service(2)));
  ASSERT_TRUE(published) << published.error();
  const SecureContext cy = *state(2).context.get();
  const std::string ann_key = encode_base64(ann.identity_keypair->public_key);
  ASSERT_TRUE(pin_peer_key(state(2), ann.user_id, "Ann", ann_key));

  // Ann's group of three with no record of its own (nothing to refresh),
  // and Pat, a member whose devices nobody knows.
  auto db = open_local_database(state(0).database_path);
  ASSERT_TRUE(db);
  const auto sql = [&](std::string_view statement, const SqlValues& values) {
    auto done = execute_cached(**db, statement, values);
    ASSERT_TRUE(done) << done.error().to_string();
  };
  sql("INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,created_at,updated_at) "
      "VALUES(?,?,'Club',?,'owner',?,?)",
      {ann.user_id, kGroup, ann.user_id, std::string(kOld), std::string(kOld)});
  const std::string pat_key = trust_testing::key_text(trust_testing::filled_key(0x77));
  const struct {
    int64_t id;
    std::string name, key, role;
  } members[] = {{ann.user_id, "Ann", ann_key, "owner"},
                 {ben.user_id, "Ben", encode_base64(ben.identity_keypair->public_key), "member"},
                 {cy.user_id, "Cy", encode_base64(cy.identity_keypair->public_key), "member"},
                 {9001, "Pat", pat_key, "member"}};
  for (const auto& m : members)
    sql("INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,"
        "updated_at) VALUES(?,?,?,?,?,?,1,?)",
        {ann.user_id, kGroup, m.id, m.name, m.key, m.role, std::string(kOld)});
  sql("INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?)",
      {ann.user_id, cy.user_id, *cy.identity_record_key, now_rfc3339()});

  EXPECT_EQ(call(0, "typing", json{{"type", "group"}, {"targetId", kGroup}, {"active", true}}), R"({"ok":true})");
  // Whether Ann is an active member is the members' group service's to
  // say; here she is.
  IncomingServices members_know_ann;
  members_know_ann.read_group_sender_state = [](MessengerServiceState&, const SecureContext&, int64_t,
                                                int64_t) -> lumerk::Result<bool, std::string> { return true; };
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(deliver_to(i, false, members_know_ann), 1u) << i;
    EXPECT_EQ(active_typing_users(state(i).typing, "group", kGroup), std::vector<std::string>{"Ann"}) << i;
  }
}

}  // namespace
}  // namespace messenger::conversation_actions_tests
