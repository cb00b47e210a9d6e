// The direct conversation page on a real history file: the trust-store
// refusal, the mute flag of the buddy row, the typing table, the history
// page's own keys under the view's five, and the failures of each step.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "src/secure_service/conversations/direct_conversation.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/trust/peer_trust.h"
#include "src/secure_service/trust/tests/trust_test_support.h"

namespace messenger::direct_view_tests {
namespace {

using nlohmann::json;
using trust_testing::filled_key;
using trust_testing::kAccount;
using trust_testing::key_text;
using trust_testing::kOld;
using trust_testing::kPeer;
using trust_testing::starts_with;
using trust_testing::TrustStore;

class DirectView : public TrustStore {
 protected:
  void pin(int64_t peer, const std::string& username) {
    exec("INSERT INTO secure_peers(account_user_id,peer_user_id,username,public_key,verified,first_seen_at,"
         "updated_at) VALUES(?,?,?,?,0,?,?)",
         {kAccount, peer, username, key_text(filled_key(0x42)), std::string(kOld), std::string(kOld)});
  }
  void add_buddy(int64_t peer, int64_t muted) {
    exec("INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,muted,added_at,updated_at) "
         "VALUES(?,?,'Bruno-as-buddy',?,?,?,?)",
         {kAccount, peer, key_text(filled_key(0x42)), muted, std::string(kOld), std::string(kOld)});
  }
  // A message from the peer, stored as the dispatcher stores it.
  void receive(const std::string& wire_id, const std::string& body) {
    SecureEvent e;
    e.v = 1;
    e.kind = "message";
    e.wire_id = wire_id;
    e.sender_user_id = kPeer;
    e.sender_username = "Bruno";
    e.conversation_type = "dm";
    e.target_id = kAccount;
    e.created_at = std::string(kOld);
    e.body = body;
    auto context = s().context.get();
    ASSERT_TRUE(context);
    auto stored = store_local_message(s(), *context, e, kPeer, false);
    ASSERT_TRUE(stored) << stored.error();
  }
  void typing_entry(int64_t target, int64_t sender, std::chrono::seconds lapses_in) {
    s().typing.with([&](TypingTable& table) {
      table[TypingKey{"dm", target, sender}] = TypingEntry{"Bruno", MonotonicInstant::clock::now() + lapses_in};
    });
  }
  json view(int64_t peer = kPeer, int64_t after = 0) {
    auto page = direct_conversation_page(s(), peer, after);
    EXPECT_TRUE(page) << page.error();
    return page ? messenger::testing::page_json(*page) : json();
  }
};

TEST_F(DirectView, PeerMuteAndTyping) {
  // A buddy without a pinned key is refused.
  add_buddy(kPeer, 0);
  auto unpinned = direct_conversation_page(s(), kPeer, 0);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error(), "That contact is not present in the local trust store.");

  pin(kPeer, "Bruno");
  pin(43, "Carla");
  exec("UPDATE local_contacts SET muted=1 WHERE peer_user_id=?", {kPeer});
  struct Case {
    const char* label;
    int64_t peer;
    json mute;
  };
  const json muted = {{"forever", true}, {"muted", true}, {"mutedUntil", nullptr}};
  const json not_muted = {{"forever", false}, {"muted", false}, {"mutedUntil", nullptr}};
  for (const Case& c : {Case{"muted buddy", kPeer, muted}, Case{"no buddy row", 43, not_muted}}) {
    const json v = view(c.peer);
    EXPECT_EQ(v["mute"], c.mute) << c.label;
    EXPECT_EQ(v["ok"], true) << c.label;
    EXPECT_TRUE(v["securityWarning"].is_null()) << c.label;
    EXPECT_EQ(v["typing"], false) << c.label;
  }
  // The pinned name, not the buddy row's.
  EXPECT_EQ(view()["peer"], (json{{"id", kPeer}, {"username", "Bruno"}}));
  exec("UPDATE local_contacts SET muted=0 WHERE peer_user_id=?", {kPeer});
  EXPECT_EQ(view()["mute"], not_muted);
  exec("UPDATE local_contacts SET muted=5 WHERE peer_user_id=?", {kPeer});
  EXPECT_EQ(view()["mute"], muted);

  // Typing: only the peer's own current entry of this conversation counts.
  typing_entry(43, 43, std::chrono::seconds(30));
  typing_entry(kPeer, kPeer, std::chrono::seconds(-1));
  EXPECT_EQ(view()["typing"], false);
  typing_entry(kPeer, kPeer, std::chrono::seconds(30));
  EXPECT_EQ(view()["typing"], true);
  EXPECT_EQ(view(43)["typing"], true);
}

TEST_F(DirectView, HistoryPageKeysKeptInByteOrder) {
  pin(kPeer, "Bruno");
  receive("w-1", "first");
  receive("w-2", "second");
  const json v = view();
  // The history page's own keys stay, with the view's five among them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"firstUnreadId", "messages", "mute", "newlyRead", "ok", "peer", "receipts",
                                            "securityWarning", "typing", "unreadBefore"}));
  const std::string text = v.dump();
  EXPECT_EQ(text.rfind(R"({"firstUnreadId":)", 0), 0u) << text;
  EXPECT_LT(text.find(R"("securityWarning":null,"typing":false,"unreadBefore":)"), std::string::npos) << text;
  ASSERT_EQ(v["messages"].size(), 2u);
  EXPECT_EQ(v["messages"][0]["body"], "first");
  EXPECT_EQ(v["messages"][1]["body"], "second");
  ASSERT_EQ(v["newlyRead"].size(), 2u);
  EXPECT_EQ(v["newlyRead"][0], (json{{"senderUserId", kPeer}, {"wireId", "w-1"}}));
  // The page marked the conversation read; `after` limits the messages.
  EXPECT_EQ(unread_count(s(), "dm", kPeer), 0);
  const json later = view(kPeer, v["messages"][0]["id"].get<int64_t>());
  ASSERT_EQ(later["messages"].size(), 1u);
  EXPECT_EQ(later["messages"][0]["wireId"], "w-2");
}

TEST_F(DirectView, FailuresOfEachStep) {
  pin(kPeer, "Bruno");
  add_buddy(kPeer, 1);
  // A mute flag that cannot be read.
  exec("UPDATE local_contacts SET muted='yes' WHERE peer_user_id=?", {kPeer});
  auto text_flag = direct_conversation_page(s(), kPeer, 0);
  ASSERT_FALSE(text_flag);
  EXPECT_EQ(text_flag.error(), "Could not read local conversation settings: invalid column type");
  exec("UPDATE local_contacts SET muted=1 WHERE peer_user_id=?", {kPeer});
  exec("ALTER TABLE local_contacts RENAME TO local_contacts_gone");
  auto no_table = direct_conversation_page(s(), kPeer, 0);
  ASSERT_FALSE(no_table);
  EXPECT_TRUE(
      starts_with(no_table.error(), std::string(kReadConversationSettingsFailed) + "no such table: local_contacts"))
      << no_table.error();
  exec("ALTER TABLE local_contacts_gone RENAME TO local_contacts");

  // The history page's failure text comes back unchanged.
  exec("ALTER TABLE secure_messages RENAME TO secure_messages_gone");
  auto no_history = direct_conversation_page(s(), kPeer, 0);
  auto history_alone = conversation_history_page(s(), "dm", kPeer, 0);
  ASSERT_FALSE(no_history);
  ASSERT_FALSE(history_alone);
  EXPECT_EQ(no_history.error(), history_alone.error());
  exec("ALTER TABLE secure_messages_gone RENAME TO secure_messages");

  // The pin look-up's own failures: no signed-in identity, no table.
  exec("ALTER TABLE secure_peers RENAME TO secure_peers_gone");
  auto no_pins = direct_conversation_page(s(), kPeer, 0);
  ASSERT_FALSE(no_pins);
  EXPECT_TRUE(starts_with(no_pins.error(), "Could not read pinned peer identity: ")) << no_pins.error();
  s().context.set(std::nullopt);
  auto signed_out = direct_conversation_page(s(), kPeer, 0);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Secure messaging is not initialized for this account.");
}

}  // namespace
}  // namespace messenger::direct_view_tests
