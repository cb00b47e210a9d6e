// The list actions and the security commands on a real history file with a
// signed-in account and no network: `groups` as the tables hold it (its
// order, its members and every field), the three lists handed on from their
// services, every list refused while nobody is signed in; the security
// commands' group id texts (answered before any database is opened), the
// trust store's refusal, verification keeping the code, and one's own id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/security_commands.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace messenger::list_actions_tests {
namespace {

using nlohmann::json;
using trust_testing::kAccount;
using trust_testing::kOld;
using trust_testing::kPeer;

constexpr std::string_view kNotSignedIn = "Secure messaging is not initialized for this account.";

std::string text_of(const ApiAnswer& answer) { return answer ? *answer : "error: " + answer.error(); }
std::string error_of(std::string_view text) { return "error: " + std::string(text); }

class ListActions : public trust_testing::BuddyTables {
 protected:
  std::string call(std::string action) {
    return text_of(
        runtime_.block_on(desktop_api(state_, NetworkService{}, std::move(action), "GET", std::nullopt, std::nullopt)));
  }
  // A group of the account without a record key (nothing to refresh).
  void group(int64_t id, const std::string& name, int64_t owner, const std::string& role, int64_t deleted = 0,
             int64_t left = 0, int64_t muted = 0) {
    exec("INSERT INTO local_groups VALUES(?,?,?,?,?,'',1,?,?,?,?,?,NULL)",
         {kAccount, id, name, owner, role, deleted, left, muted, std::string(kOld), std::string(kOld)});
  }
  void member(int64_t group, int64_t peer, const std::string& name, int64_t active = 1) {
    exec("INSERT INTO local_group_members VALUES(?,?,?,?,?,'member',?,?)",
         {kAccount, group, peer, name, key_, active, std::string(kOld)});
  }
  void incoming_message(const std::string& wire_id, int64_t group, std::optional<std::string> read_at = {}) {
    exec("INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
         "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES(?,?,'group',?,?,'Bob',x'00',"
         "x'00',?,0,?)",
         {wire_id, kAccount, group, kPeer, std::string(kOld), read_at ? SqlValue(*read_at) : SqlValue(Null{})});
  }

  ApiAnswer run(lumerk::Awaitable<ApiAnswer> command) { return runtime_.block_on(std::move(command)); }

  lumerk::Runtime runtime_{2, 2};
};

TEST_F(ListActions, GroupsFromTheLocalTables) {
  EXPECT_EQ(call("groups"), R"({"groups":[],"ok":true})");

  group(5, "beta", kPeer, "member", 0, 0, 1);
  group(-9007199254740991, "Alpha", kAccount, "owner");
  group(6, "gone", kPeer, "member", 1);
  group(8, "left", kPeer, "member", 0, 1);
  // Another account's group on the same file.
  exec("INSERT INTO local_groups VALUES(99,4,'aardvark',99,'owner','',1,0,0,0,?,?,NULL)",
       {std::string(kOld), std::string(kOld)});
  member(5, kPeer, "Bob");
  member(5, 43, "Cy");
  member(5, 44, "Dee", 0);
  incoming_message("w-1", 5);
  incoming_message("w-2", 5);
  incoming_message("w-3", 5, std::string(kOld));
  EXPECT_EQ(call("groups"),
            R"({"groups":[)"
            R"({"id":"-9007199254740991","memberCount":0,"muteForever":false,"muteUntil":null,"muted":false,)"
            R"("name":"Alpha","ownerUserId":7,"role":"owner","unread":0},)"
            R"({"id":"5","memberCount":2,"muteForever":true,"muteUntil":null,"muted":true,)"
            R"("name":"beta","ownerUserId":42,"role":"member","unread":2}],"ok":true})");

  // The body and parameters are not read.
  EXPECT_EQ(text_of(runtime_.block_on(
                desktop_api(state_, NetworkService{}, "groups", "POST", json("x"), ActionParams{{"group", "5"}}))),
            call("groups"));
}

TEST_F(ListActions, TheThreeListsAreTheirServicesAnswers) {
  // A blocked buddy is on the block list and off the roster.
  buddy(43, "Cy", other_key_, 1);
  blocked_identity(44, "dee", other_key_);
  request(45, "incoming", "Eve", key_);
  request(46, "outgoing", "Fay", key_, "declined");
  EXPECT_EQ(call("blocked_users"), R"({"ok":true,"users":[{"id":43,"username":"Cy"},{"id":44,"username":"dee"}]})");
  const json requests = json::parse(call("contact_requests"));
  ASSERT_EQ(requests["users"].size(), 1u) << requests;
  EXPECT_EQ(requests["users"][0]["id"], 45);
  EXPECT_EQ(requests["users"][0]["direction"], "incoming");
  EXPECT_EQ(requests["users"][0]["username"], "Eve");
  EXPECT_EQ(call("roster"), R"({"ok":true,"users":[]})");

  clear_session_state(s());
  for (const char* action : {"roster", "groups", "contact_requests", "blocked_users"})
    EXPECT_EQ(call(action), error_of(kNotSignedIn)) << action;
}

TEST_F(ListActions, GroupIdTextsOfTheSecurityCommands) {
  group(12, "Club", kAccount, "owner");
  member(12, kPeer, "Bob");
  const std::string view = text_of(run(desktop_group_security(state_, "12")));
  EXPECT_EQ(json::parse(view)["members"].size(), 1u) << view;
  EXPECT_EQ(json::parse(view)["members"][0]["id"], kPeer) << view;
  EXPECT_EQ(text_of(run(desktop_group_security(state_, "+12"))), view);
  const std::string verified = text_of(run(desktop_verify_group_member(state_, "+12", kPeer)));
  EXPECT_EQ(json::parse(verified)["verified"], true) << verified;

  // A state whose database would be made in a folder that does not exist:
  // the refusals come before anything opens it.
  const std::filesystem::path never = history_.folder() / "never";
  auto elsewhere = std::make_shared<MessengerServiceState>((never / "secure-history.sqlite3").string());
  elsewhere->context.set(trust_testing::signed_in_context(kAccount, trust_testing::filled_key(0x01)));
  for (const char* text : {"12 ", " 12", "", "1.5", "a", "9223372036854775808", "+", "--1", "0x1", "1e3"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_of(run(desktop_group_security(elsewhere, text))), error_of("Invalid group ID."));
    EXPECT_EQ(text_of(run(desktop_verify_group_member(elsewhere, text, kPeer))), error_of("Invalid group ID."));
    EXPECT_EQ(text_of(run(desktop_verify_group_member(state_, text, kAccount))), error_of("Invalid group ID."));
  }
  // One's own id is refused before the member table is read.
  EXPECT_EQ(text_of(run(desktop_verify_group_member(elsewhere, "12", kAccount))),
            error_of("Your own identity does not need peer verification."));
  EXPECT_FALSE(std::filesystem::exists(never));
  // Both ends of the range are ids; an unknown group has no members.
  EXPECT_EQ(text_of(run(desktop_group_security(state_, "-9223372036854775808"))), R"({"members":[],"ok":true})");
  EXPECT_EQ(text_of(run(desktop_group_security(state_, "9223372036854775807"))), R"({"members":[],"ok":true})");
}

TEST_F(ListActions, PeerSecurityAndVerification) {
  buddy(kPeer, "Bob", key_);
  // A buddy whose key was never pinned.
  EXPECT_EQ(text_of(run(desktop_peer_security(state_, kPeer))),
            error_of("That contact is not present in the local trust store."));
  EXPECT_EQ(text_of(run(desktop_verify_peer(state_, kPeer))),
            error_of("That contact is not present in the local trust store."));
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers"), 0);

  pin(kPeer, key_);
  const json shown = json::parse(text_of(run(desktop_peer_security(state_, kPeer))));
  // Whole, in declared order.
  const nlohmann::ordered_json ordered =
      nlohmann::ordered_json::parse(text_of(run(desktop_peer_security(state_, kPeer))));
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "username", "verified", "safetyCode", "fingerprint"}));
  EXPECT_EQ(shown["peerId"], kPeer);
  EXPECT_EQ(shown["verified"], false);

  const json verified = json::parse(text_of(run(desktop_verify_peer(state_, kPeer))));
  EXPECT_EQ(verified["verified"], true);
  EXPECT_EQ(column("verified", kPeer), "1");
  const json again = json::parse(text_of(run(desktop_peer_security(state_, kPeer))));
  EXPECT_EQ(again["verified"], true);
  for (const char* key : {"safetyCode", "fingerprint", "username", "peerId"}) {
    EXPECT_EQ(verified[key], shown[key]) << key;
    EXPECT_EQ(again[key], shown[key]) << key;
  }

  // One's own id, and somebody who is not in the group.
  group(12, "Club", kAccount, "owner");
  EXPECT_EQ(text_of(run(desktop_verify_group_member(state_, "12", kAccount))),
            error_of("Your own identity does not need peer verification."));
  EXPECT_EQ(text_of(run(desktop_verify_group_member(state_, "12", 43))),
            error_of("That user is not a member of this local group."));

  clear_session_state(s());
  EXPECT_EQ(text_of(run(desktop_peer_security(state_, kPeer))), error_of(kNotSignedIn));
}

}  // namespace
}  // namespace messenger::list_actions_tests
