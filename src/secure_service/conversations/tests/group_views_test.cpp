// The group page, the sender check and the security view on a real history
// file: Olga (7) is a member of Owen's (40) group 12 with Bob (50) and a
// former member Carol (51).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/conversations/group_views.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/groups/tests/groups_test_support.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::group_views_tests {
namespace {

using groups_testing::GroupDevice;
using groups_testing::public_key_text;
using nlohmann::json;

constexpr int64_t kMe = 7;
constexpr int64_t kOwner = 40;
constexpr int64_t kBob = 50;
constexpr int64_t kCarol = 51;
constexpr int64_t kClub = 12;

const std::string kMyKey = public_key_text(0x11);
const std::string kOwnerKey = public_key_text(0x40);
const std::string kBobKey = public_key_text(0x50);
const std::string kCarolKey = public_key_text(0x51);

class GroupViews : public ::testing::Test {
 protected:
  // Group 12 with its four member rows (Carol inactive).
  void club(int64_t deleted = 0, int64_t left = 0, int64_t muted = 0, int64_t my_row_active = 1) {
    me.group(kClub, "Club", kOwner, "member", 3, deleted, left, muted);
    me.member(kClub, kOwner, "Owen", kOwnerKey, "owner");
    me.member(kClub, kMe, "Olga", kMyKey, "member", my_row_active);
    me.member(kClub, kBob, "bob", kBobKey);
    me.member(kClub, kCarol, "Carol", kCarolKey, "member", 0);
  }
  // A message of Bob's in the group, stored as received.
  void bob_says(const std::string& text) {
    SecureContext bob;
    bob.user_id = kBob;
    bob.username = "bob";
    const SecureContext mine = *me.s().context.get();
    auto stored =
        store_local_message(me.s(), mine, new_message_event(bob, "group", kClub, text, std::nullopt), kClub, false);
    ASSERT_TRUE(stored) << stored.error();
  }
  void typing(int64_t group, int64_t sender, const std::string& name) {
    me.s().typing.with([&](TypingTable& table) {
      table[TypingKey{"group", group, sender}] =
          TypingEntry{name, std::chrono::steady_clock::now() + std::chrono::minutes(5)};
    });
  }

  GroupDevice me{kMe, "Olga", 0x11, "tarnwick.messenger.test-group-views"};
};

TEST_F(GroupViews, PageSetsGroupTypingAndMuteOverTheHistoryPage) {
  club(0, 0, /*muted=*/1);
  bob_says("hello club");
  // Bob queued and not reached, Owen reached, Olga never queued.
  ASSERT_TRUE(queue_group_bootstrap_delivery(me.s(), kClub, kBob, 3));
  ASSERT_TRUE(queue_group_bootstrap_delivery(me.s(), kClub, kOwner, 3));
  me.exec("UPDATE local_group_bootstrap_delivery SET delivered_at=? WHERE peer_user_id=?",
          {std::string(groups_testing::kOld), kOwner});
  typing(kClub, kBob, "bob");
  typing(kClub + 1, kOwner, "Owen");

  auto page_fetched = group_conversation_page(me.s(), kClub, 0);
  ASSERT_TRUE(page_fetched) << page_fetched.error();
  json page = messenger::testing::page_json(*page_fetched);
  EXPECT_EQ(page["ok"], true);
  EXPECT_EQ(page["group"].dump(), json::parse(R"({"id":"12","members":[
                {"bootstrapPending":false,"id":40,"role":"owner","username":"Owen"},
                {"bootstrapPending":true,"id":50,"role":"member","username":"bob"},
                {"bootstrapPending":false,"id":7,"role":"member","username":"Olga"}],
              "name":"Club","ownerUserId":40,"role":"member"})")
                                      .dump());
  EXPECT_EQ(page["typingUsers"], json::array({"bob"}));
  EXPECT_EQ(page["mute"], json::parse(R"({"forever":true,"muted":true,"mutedUntil":null})"));
  EXPECT_EQ(page["group"]["id"], "12");
  EXPECT_EQ(page["group"]["members"][1]["id"], kBob);
  EXPECT_EQ(page.dump().find(kBobKey), std::string::npos);

  // The history keys as the history page gives them: a second look equals
  // the history page's own answer right after it.
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["newlyRead"].size(), 1u);
  for (const char* key : {"messages", "receipts", "newlyRead", "firstUnreadId", "unreadBefore"})
    EXPECT_TRUE(page.contains(key)) << key;
  EXPECT_EQ(page.size(), 9u) << page.dump();
  auto again_fetched = group_conversation_page(me.s(), kClub, 0);
  ASSERT_TRUE(again_fetched) << again_fetched.error();
  json again = messenger::testing::page_json(*again_fetched);
  auto history_fetched = conversation_history_page(me.s(), "group", kClub, 0);
  ASSERT_TRUE(history_fetched) << history_fetched.error();
  json history = messenger::testing::page_json(*history_fetched);
  for (auto it = history.begin(); it != history.end(); ++it) EXPECT_EQ(again[it.key()], it.value()) << it.key();

  // Delivered now: no longer pending. The page after the cursor of the
  // last message lists nothing.
  me.exec("UPDATE local_group_bootstrap_delivery SET delivered_at=? WHERE peer_user_id=?",
          {std::string(groups_testing::kOld), kBob});
  me.exec("UPDATE local_groups SET muted=0");
  auto later_fetched = group_conversation_page(me.s(), kClub, page["messages"][0]["id"].get<int64_t>());
  ASSERT_TRUE(later_fetched) << later_fetched.error();
  json later = messenger::testing::page_json(*later_fetched);
  EXPECT_EQ(later["group"]["members"][1]["bootstrapPending"], false);
  EXPECT_TRUE(later["messages"].empty());
  EXPECT_EQ(later["mute"], json::parse(R"({"forever":false,"muted":false,"mutedUntil":null})"));
}

TEST_F(GroupViews, PageRefusals) {
  const struct {
    const char* name;
    int64_t deleted, left, my_row_active;
    int64_t group;
    std::string_view error;
  } cases[] = {
      {"deleted", 1, 0, 1, kClub, "This group is no longer active on this device."},
      {"left here", 0, 1, 1, kClub, "This group is no longer active on this device."},
      {"own row inactive", 0, 0, 0, kClub, "This identity is no longer a member of the group."},
      {"unknown group", 0, 0, 1, 99, "That group does not exist on this device."},
  };
  for (const auto& c : cases) {
    me.exec("DELETE FROM local_groups");
    me.exec("DELETE FROM local_group_members");
    club(c.deleted, c.left, 0, c.my_row_active);
    bob_says("still stored");
    auto page = group_conversation_page(me.s(), c.group, 0);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error(), c.error) << c.name;
  }
  // Nobody signed in.
  me.s().context.set(std::nullopt);
  auto page = group_conversation_page(me.s(), kClub, 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "Secure messaging is not initialized for this account.");
}

TEST_F(GroupViews, SenderCheck) {
  const SecureContext mine = *me.s().context.get();
  const struct {
    const char* name;
    int64_t deleted, left;
    int64_t group, sender;
    bool member;
  } cases[] = {
      {"active member", 0, 0, kClub, kBob, true},      {"owner", 0, 0, kClub, kOwner, true},
      {"inactive member", 0, 0, kClub, kCarol, false}, {"no member row", 0, 0, kClub, 77, false},
      {"deleted group", 1, 0, kClub, kBob, false},     {"left group", 0, 1, kClub, kBob, false},
      {"unknown group", 0, 0, 99, kBob, false},
  };
  for (const auto& c : cases) {
    me.exec("DELETE FROM local_groups");
    me.exec("DELETE FROM local_group_members");
    club(c.deleted, c.left);
    auto member = read_group_sender_state(me.s(), mine, c.group, c.sender);
    ASSERT_TRUE(member) << c.name << ": " << member.error();
    EXPECT_EQ(*member, c.member) << c.name;
  }
  // Another account's rows count for nothing.
  SecureContext other = mine;
  other.user_id = 8;
  auto theirs = read_group_sender_state(me.s(), other, kClub, kBob);
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_FALSE(*theirs);

  // A deleted group is answered without reading the member table, a live
  // one with its failure's text.
  me.exec("DROP TABLE local_group_members");
  me.exec("UPDATE local_groups SET deleted=1");
  auto gone = read_group_sender_state(me.s(), mine, kClub, kBob);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  me.exec("UPDATE local_groups SET deleted=0");
  auto broken = read_group_sender_state(me.s(), mine, kClub, kBob);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Could not read local group sender state: ")) << broken.error();
  me.exec("DROP TABLE local_groups");
  auto no_table = read_group_sender_state(me.s(), mine, kClub, kBob);
  ASSERT_FALSE(no_table);
  EXPECT_TRUE(no_table.error().starts_with("Could not read local group state: ")) << no_table.error();
}

TEST_F(GroupViews, SecurityView) {
  // Only the user left in the group.
  me.group(kClub + 1, "Solo", kMe, "owner", 1);
  me.member(kClub + 1, kMe, "Olga", kMyKey, "owner");
  auto alone = group_security_view(me.s(), kClub + 1);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(*alone, json::parse(R"({"members":[],"ok":true})"));
  auto unknown = group_security_view(me.s(), 99);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, json::parse(R"({"members":[],"ok":true})"));

  // Owen verified earlier; Bob pinned earlier with another key; a member
  // whose stored key does not decode.
  club();
  me.member(kClub, 60, "Dora", "not a key");
  auto owner_pin = pin_peer_key(me.s(), kOwner, "Owen", kOwnerKey);
  ASSERT_TRUE(owner_pin) << owner_pin.error();
  me.exec("UPDATE secure_peers SET verified=1 WHERE peer_user_id=?", {kOwner});
  ASSERT_TRUE(pin_peer_key(me.s(), kBob, "bob", public_key_text(0x99)));

  auto view = group_security_view(me.s(), kClub);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["ok"], true);
  const json& members = (*view)["members"];
  ASSERT_EQ(members.size(), 3u) << view->dump();
  // Owner first, then by name without regard to case: Owen, bob, Dora.
  EXPECT_EQ(members[0], json({{"fingerprint", owner_pin->fingerprint},
                              {"id", kOwner},
                              {"safetyCode", owner_pin->safety_code},
                              {"username", "Owen"},
                              {"verified", true}}));
  EXPECT_EQ(members[1], json::parse(R"({"id":50,"missingIdentity":true,"username":"bob","verified":false})"));
  EXPECT_EQ(members[2], json::parse(R"({"id":60,"missingIdentity":true,"username":"Dora","verified":false})"));
  EXPECT_EQ(members[0].dump().find("\"fingerprint\""), 1u);  // keys in byte order

  // Carol (inactive) was not pinned; Owen's pin stays verified, Bob's key
  // stays the earlier one.
  EXPECT_EQ(me.count("SELECT COUNT(*) FROM secure_peers WHERE peer_user_id=?", {kCarol}), 0);
  EXPECT_EQ(me.text("SELECT public_key FROM secure_peers WHERE peer_user_id=?", {kBob}), public_key_text(0x99));

  me.s().context.set(std::nullopt);
  auto signed_out = group_security_view(me.s(), kClub);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Secure messaging is not initialized for this account.");
}

}  // namespace
}  // namespace messenger::group_views_tests
