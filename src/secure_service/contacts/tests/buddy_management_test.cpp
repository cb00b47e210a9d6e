// The buddy-list edits on real history files: the alias and category
// limits in Unicode scalar values, mute, block and unblock keeping the
// buddy's details, blocking a pending requester, the block list's order
// and union, the golden texts of the answers, and which statements stay
// applied when a later one fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::trust_testing {
namespace {

constexpr int64_t kCarol = 44;

std::string text_of(const ManagementAnswer& answer) { return answer ? answer->dump() : "error: " + answer.error(); }

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class BuddyManagement : public BuddyTables {
 protected:
  // The buddy's details that blocking must keep.
  std::string details(int64_t peer = kPeer) {
    return buddy_column("alias", peer) + "|" + buddy_column("category", peer) + "|" + buddy_column("muted", peer);
  }
};

TEST_F(BuddyManagement, AliasAndCategoryLimits) {
  buddy(kPeer, "bob", key_);
  const std::string letters = repeated("\u00e9\u6f22", 35);  // 70 scalar values, 175 bytes
  struct Case {
    std::string alias, category, stored_alias, stored_category;
  };
  const Case cases[] = {
      {letters, "Friends", repeated("\u00e9\u6f22", 32), "Friends"},
      {" \t" + letters + "\n", " Work ", repeated("\u00e9\u6f22", 32), "Work"},
      {"   ", "   ", "", "Buddies"},
      {"\u3000\u00a0", "", "", "Buddies"},
      {"Robert", repeated("c", 40), "Robert", repeated("c", 32)},
      // A cut text is not trimmed again: its last kept character is a space.
      {repeated("a", 63) + " tail", repeated("b", 31) + " x", repeated("a", 63) + " ", repeated("b", 31) + " "},
  };
  for (const Case& c : cases) {
    auto answer = update_contact_details(s(), kPeer, c.alias, c.category);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(),
              nlohmann::json({{"ok", true}, {"alias", c.stored_alias}, {"category", c.stored_category}}).dump());
    EXPECT_EQ(buddy_column("alias", kPeer), c.stored_alias);
    EXPECT_EQ(buddy_column("category", kPeer), c.stored_category);
    EXPECT_NE(buddy_column("updated_at", kPeer), kOld);
    const std::string alias = buddy_column("alias", kPeer);
    EXPECT_EQ(buddy_display_name(alias, "bob"), c.stored_alias.empty() ? "bob" : c.stored_alias);
  }
  EXPECT_EQ(text_of(update_contact_details(s(), kPeer, " Al ", "")),
            R"({"alias":"Al","category":"Buddies","ok":true})");
}

TEST_F(BuddyManagement, RenamingNeedsAnUnblockedBuddy) {
  buddy(kPeer, "bob", key_, 1);
  exec("UPDATE local_contacts SET alias='Old',category='Work'");
  const std::string before = tables();
  for (int64_t peer : {kPeer, kCarol}) {
    auto refused = update_contact_details(s(), peer, "New", "Friends");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "That buddy is not present in the local buddy list.");
  }
  EXPECT_EQ(tables(), before);
}

TEST_F(BuddyManagement, MuteBlockAndUnblockKeepTheDetails) {
  buddy(kPeer, "bob", key_);
  ASSERT_TRUE(update_contact_details(s(), kPeer, "Robert", "Work"));
  EXPECT_EQ(text_of(set_conversation_mute(s(), kPeer, true)),
            R"({"forever":true,"muted":true,"mutedUntil":null,"ok":true})");
  EXPECT_EQ(buddy_column("muted", kPeer), "1");
  EXPECT_EQ(text_of(set_conversation_mute(s(), kPeer, false)),
            R"({"forever":false,"muted":false,"mutedUntil":null,"ok":true})");
  EXPECT_EQ(buddy_column("muted", kPeer), "0");
  ASSERT_TRUE(set_conversation_mute(s(), kPeer, true));
  const std::string kept = details();
  ASSERT_EQ(kept, "Robert|Work|1");

  EXPECT_EQ(text_of(block_contact(s(), kPeer)), R"({"ok":true})");
  EXPECT_EQ(buddy_column("blocked", kPeer), "1");
  EXPECT_EQ(details(), kept);
  EXPECT_TRUE(is_contact_blocked(s(), s().context.get().value(), kPeer));
  EXPECT_EQ(text_of(blocked_contact_list(s())), R"({"ok":true,"users":[{"id":42,"username":"bob"}]})");

  EXPECT_EQ(text_of(unblock_contact(s(), kPeer)), R"({"ok":true})");
  EXPECT_EQ(buddy_column("blocked", kPeer), "0");
  EXPECT_EQ(details(), kept);
  EXPECT_EQ(text_of(blocked_contact_list(s())), R"({"ok":true,"users":[]})");

  // Peers in no table: ok, nothing changes.
  const std::string before = tables();
  EXPECT_EQ(text_of(set_conversation_mute(s(), kCarol, true)),
            R"({"forever":true,"muted":true,"mutedUntil":null,"ok":true})");
  EXPECT_EQ(text_of(block_contact(s(), kCarol)), R"({"ok":true})");
  EXPECT_EQ(text_of(unblock_contact(s(), kCarol)), R"({"ok":true})");
  EXPECT_EQ(text_of(remove_contact(s(), kCarol)), R"({"ok":true})");
  EXPECT_EQ(tables(), before);
}

TEST_F(BuddyManagement, RemovalDeletesOnlyTheBuddyRow) {
  buddy(kPeer, "bob", key_);
  pin(kPeer, key_);
  request(kPeer, "outgoing", "bob", key_);
  blocked_identity(kPeer, "bob", key_);
  EXPECT_EQ(text_of(remove_contact(s(), kPeer)), R"({"ok":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contacts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_blocked_identities"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers"), 1);
}

TEST_F(BuddyManagement, BlockingAPendingRequester) {
  request(kPeer, "incoming", "Mallory", key_);
  request(kPeer, "outgoing", "Mallory", key_);
  request(kCarol, "incoming", "Carol", other_key_);
  buddy(kPeer, "Mallory", key_);
  EXPECT_EQ(text_of(block_pending_request(s(), kPeer)), R"({"ok":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests WHERE peer_user_id=?", {kPeer}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests WHERE peer_user_id=?", {kCarol}), 1);
  EXPECT_EQ(table_rows::text(*db_,
                             "SELECT group_concat(peer_user_id||'|'||username||'|'||public_key||'|'||"
                             "(created_at=updated_at AND created_at<>?)) FROM local_blocked_identities",
                             {std::string(kOld)}),
            "42|Mallory|" + key_ + "|1");
  EXPECT_EQ(buddy_column("blocked", kPeer), "1");
  // Listed once: the flagged buddy row and the blocked identity agree.
  EXPECT_EQ(text_of(blocked_contact_list(s())), R"({"ok":true,"users":[{"id":42,"username":"Mallory"}]})");

  const std::string before = tables();
  auto again = block_pending_request(s(), kPeer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That incoming contact request is no longer pending.");
  EXPECT_EQ(tables(), before);

  // Only an incoming pending row counts; unblocking forgets the identity
  // without bringing the request back.
  request(kPeer, "incoming", "Mallory", key_, "declined");
  request(kCarol + 1, "outgoing", "Dave", other_key_);
  for (int64_t peer : {kPeer, kCarol + 1})
    EXPECT_EQ(block_pending_request(s(), peer).error(), "That incoming contact request is no longer pending.");
  EXPECT_EQ(text_of(unblock_contact(s(), kPeer)), R"({"ok":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_blocked_identities"), 0);
  EXPECT_EQ(buddy_column("blocked", kPeer), "0");
  EXPECT_FALSE(is_contact_blocked(s(), s().context.get().value(), kPeer, key_));
}

TEST_F(BuddyManagement, BlockListUnionAndOrder) {
  buddy(kPeer, "Carol", key_, 1);
  buddy(kCarol, "bob", other_key_, 1);
  buddy(kCarol + 1, "Alice", other_key_);         // not blocked
  blocked_identity(kPeer, "Carol", key_);         // same pair: once
  blocked_identity(kCarol, "Bobby", other_key_);  // another name: twice
  exec("INSERT INTO local_blocked_identities VALUES(?,50,'aaron','k',?,?)",
       {kAccount + 1, std::string(kOld), std::string(kOld)});  // another account's
  EXPECT_EQ(text_of(blocked_contact_list(s())),
            R"({"ok":true,"users":[{"id":44,"username":"bob"},{"id":44,"username":"Bobby"},)"
            R"({"id":42,"username":"Carol"}]})");
}

TEST_F(BuddyManagement, FailuresAndWhatStaysApplied) {
  buddy(kPeer, "bob", key_, 1);
  blocked_identity(kPeer, "bob", key_);
  exec("CREATE TRIGGER keep_blocked BEFORE DELETE ON local_blocked_identities BEGIN SELECT RAISE(ABORT,'kept'); END");
  auto half = unblock_contact(s(), kPeer);
  ASSERT_FALSE(half);
  EXPECT_TRUE(starts_with(half.error(), "Could not unblock pending identity: ")) << half.error();
  EXPECT_NE(half.error().find("kept"), std::string::npos) << half.error();
  EXPECT_EQ(buddy_column("blocked", kPeer), "0");  // the first statement stays
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_blocked_identities"), 1);
  exec("DROP TRIGGER keep_blocked");

  // The request's statements: the insert, then the clearing with the first
  // two applied.
  request(kCarol, "incoming", "Carol", other_key_);
  exec("CREATE TRIGGER no_block BEFORE INSERT ON local_blocked_identities BEGIN SELECT RAISE(ABORT,'no'); END");
  auto unblocked = block_pending_request(s(), kCarol);
  ASSERT_FALSE(unblocked);
  EXPECT_TRUE(starts_with(unblocked.error(), "Could not block pending identity: ")) << unblocked.error();
  exec("DROP TRIGGER no_block");
  exec("CREATE TRIGGER keep_request BEFORE DELETE ON local_contact_requests BEGIN SELECT RAISE(ABORT,'no'); END");
  buddy(kCarol, "Carol", other_key_);
  auto uncleared = block_pending_request(s(), kCarol);
  ASSERT_FALSE(uncleared);
  EXPECT_TRUE(starts_with(uncleared.error(), "Could not clear blocked contact request: ")) << uncleared.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_blocked_identities WHERE peer_user_id=?", {kCarol}), 1);
  EXPECT_EQ(buddy_column("blocked", kCarol), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_contact_requests"), 1);
  exec("DROP TRIGGER keep_request");

  exec("DROP TABLE local_contact_requests");
  EXPECT_TRUE(starts_with(block_pending_request(s(), kCarol).error(), "Could not read pending contact request: "));
  exec("DROP TABLE local_blocked_identities");
  EXPECT_TRUE(starts_with(blocked_contact_list(s()).error(), "Could not prepare local block list: "));
  EXPECT_TRUE(starts_with(unblock_contact(s(), kPeer).error(), "Could not unblock pending identity: "));
  exec("DROP TABLE local_contacts");
  EXPECT_TRUE(
      starts_with(update_contact_details(s(), kPeer, "a", "b").error(), "Could not update local buddy details: "));
  EXPECT_TRUE(
      starts_with(set_conversation_mute(s(), kPeer, true).error(), "Could not update local conversation mute: "));
  EXPECT_TRUE(starts_with(remove_contact(s(), kPeer).error(), "Could not remove local contact: "));
  EXPECT_TRUE(starts_with(block_contact(s(), kPeer).error(), "Could not block local contact: "));
  EXPECT_TRUE(starts_with(unblock_contact(s(), kPeer).error(), "Could not unblock local contact: "));

  s().context.set(std::nullopt);
  for (const ManagementAnswer& answer :
       {update_contact_details(s(), kPeer, "a", "b"), set_conversation_mute(s(), kPeer, true),
        remove_contact(s(), kPeer), block_contact(s(), kPeer), unblock_contact(s(), kPeer),
        block_pending_request(s(), kPeer), blocked_contact_list(s())})
    EXPECT_EQ(text_of(answer), "error: Secure messaging is not initialized for this account.");
}

}  // namespace
}  // namespace messenger::trust_testing
