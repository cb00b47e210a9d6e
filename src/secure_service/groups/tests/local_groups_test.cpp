#include "src/secure_service/groups/local_groups.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/secure_service/groups/manifest_validation.h"
#include "src/secure_service/groups/tests/groups_test_support.h"

namespace messenger::local_groups_tests {

using groups_testing::entry;
using groups_testing::GroupDevice;
using groups_testing::kOld;
using groups_testing::manifest_of;

constexpr int64_t kMe = 7;
constexpr int64_t kOwner = 40;

class LocalGroups : public ::testing::Test {
 protected:
  GroupDevice me{kMe, "Olga", 0x11, "tarnwick.messenger.test-groups"};
};

TEST_F(LocalGroups, StateReadsEveryFlagOfTheAccountsOwnRowOnly) {
  me.group(1, "Plain", kOwner, "member", 3);
  me.group(2, "Gone", kMe, "owner", 9, /*deleted=*/1, /*left=*/0, /*muted=*/1);
  me.group(3, "Left", kOwner, "member", 1, 0, /*left=*/1);
  me.exec("UPDATE local_groups SET manifest_record_key='LMK0:rk',last_synced_at='2026-02-02T00:00:00Z' "
          "WHERE group_id=1");
  // Another account's row under the same and under a new group id.
  me.group(1, "Theirs", kOwner, "member", 4, 0, 0, 0, /*account=*/8);
  me.group(4, "Theirs too", kOwner, "member", 4, 0, 0, 0, /*account=*/8);

  auto plain = read_group_state(me.s(), 1);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (LocalGroupState{"Plain", kOwner, "member", "LMK0:rk", 3, false, false, false,
                                     std::string("2026-02-02T00:00:00Z")}));
  auto gone = read_group_state(me.s(), 2);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, (LocalGroupState{"Gone", kMe, "owner", "", 9, true, false, true, std::nullopt}));
  auto left = read_group_state(me.s(), 3);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->left_locally);
  EXPECT_FALSE(left->deleted);

  for (int64_t unknown : {4, 5, 0, -1}) {
    auto missing = read_group_state(me.s(), unknown);
    ASSERT_FALSE(missing) << unknown;
    EXPECT_EQ(missing.error(), "That group does not exist on this device.");
  }
}

TEST_F(LocalGroups, MembersAreTheActiveOnesOwnerFirstThenByNameWithoutCase) {
  me.group(1, "Club", kOwner, "member", 1);
  me.member(1, kOwner, "zed", "k-owner", "owner");
  me.member(1, 50, "Bob", "k-bob");
  me.member(1, kMe, "alice", "k-me");
  me.member(1, 51, "Aaron", "k-aaron", "member", /*active=*/0);
  // Another account's member of the same group.
  me.exec("INSERT INTO local_group_members VALUES(8,1,52,'Abe','k','member',1,?)", {std::string(kOld)});

  auto members = read_group_members(me.s(), 1);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(*members, (std::vector<LocalGroupMember>{{kOwner, "zed", "k-owner", "owner"},
                                                     {kMe, "alice", "k-me", "member"},
                                                     {50, "Bob", "k-bob", "member"}}));

  me.exec("UPDATE local_group_members SET active=0");
  auto none = read_group_members(me.s(), 1);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  auto unknown = read_group_members(me.s(), 99);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->empty());
}

TEST_F(LocalGroups, MuteAnswersTheFlagAndChangesOnlyMuted) {
  me.group(1, "Club", kOwner, "member", 5);
  const std::string owner_key = groups_testing::public_key_text(0x40);
  me.member(1, kOwner, "Owen", owner_key, "owner");
  me.exec("UPDATE local_groups SET last_synced_at=?", {std::string(kOld)});
  const std::string before = me.tables();

  // No row: the answer for the value asked, and nothing written.
  auto missing = set_group_mute(me.s(), 2, true);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->dump(), R"({"forever":true,"muted":true,"mutedUntil":null})");
  EXPECT_EQ(me.tables(), before);

  const std::string rest = "SELECT name||owner_user_id||role||manifest_record_key||revision||deleted||left_locally||"
                           "created_at||last_synced_at FROM local_groups WHERE group_id=1";
  const std::string others = me.text(rest);
  const std::string members = me.text("SELECT group_concat(username||public_key||active||updated_at) FROM "
                                      "local_group_members");
  for (bool muted : {true, true, false, true}) {
    auto answer = set_group_mute(me.s(), 1, muted);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (nlohmann::json{{"forever", muted}, {"muted", muted}, {"mutedUntil", nullptr}}));
    EXPECT_EQ(me.count("SELECT muted FROM local_groups WHERE group_id=1"), muted ? 1 : 0);
    EXPECT_NE(me.text("SELECT updated_at FROM local_groups WHERE group_id=1"), kOld);
    EXPECT_EQ(me.text(rest), others);
    EXPECT_EQ(me.text("SELECT group_concat(username||public_key||active||updated_at) FROM local_group_members"),
              members);
  }

  // A later accepted manifest keeps the mute.
  auto applied = validate_group_manifest(
      me.s(), "", manifest_of(1, "Club renamed", kOwner, 6, {entry(kOwner, "Owen", owner_key, "owner")}), std::nullopt);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(*applied);
  auto state = read_group_state(me.s(), 1);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->name, "Club renamed");
  EXPECT_TRUE(state->muted);
}

TEST_F(LocalGroups, FailuresNameTheirStep) {
  // Nobody signed in: the session's text, for all three.
  std::optional<SecureContext> context = me.s().context.get();
  me.s().context.set(std::nullopt);
  const std::string not_signed_in = "Secure messaging is not initialized for this account.";
  EXPECT_EQ(read_group_state(me.s(), 1).error(), not_signed_in);
  EXPECT_EQ(read_group_members(me.s(), 1).error(), not_signed_in);
  EXPECT_EQ(set_group_mute(me.s(), 1, true).error(), not_signed_in);
  me.s().context.set(context);

  // A group name that is no text.
  me.group(1, "Club", kOwner, "member", 1);
  me.exec("UPDATE local_groups SET name=x'00'");
  auto state = read_group_state(me.s(), 1);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("Could not read local group state: ")) << state.error();

  // A member row that cannot be read drops the rows read before it.
  me.member(1, kOwner, "Owen", "k", "owner");
  me.member(1, 50, "Bob", "k");
  me.exec("UPDATE local_group_members SET public_key=x'01' WHERE peer_user_id=50");
  auto members = read_group_members(me.s(), 1);
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().starts_with("Could not read local group member: ")) << members.error();

  me.exec("DROP TABLE local_group_members");
  members = read_group_members(me.s(), 1);
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().starts_with("Could not prepare local group member query: no such table"))
      << members.error();
  me.exec("DROP TABLE local_groups");
  state = read_group_state(me.s(), 1);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("Could not read local group state: no such table")) << state.error();
  auto mute = set_group_mute(me.s(), 1, true);
  ASSERT_FALSE(mute);
  EXPECT_TRUE(mute.error().starts_with("Could not update local group mute: no such table")) << mute.error();
}

}  // namespace messenger::local_groups_tests
