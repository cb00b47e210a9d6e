#include "src/secure_service/groups/manifest_building.h"

#include <gtest/gtest.h>

#include "credential_store/testing/private_secret_service.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/groups/tests/groups_test_support.h"

namespace messenger::manifest_building_tests {

using groups_testing::GroupDevice;
using groups_testing::public_key_text;
using lumerk::testing::PrivateSecretService;

constexpr int64_t kMe = 7;

class ManifestBuilding : public ::testing::Test {
 protected:
  GroupDevice me{kMe, "Olga", 0x11, "tarnwick.messenger.test-building"};
};

TEST_F(ManifestBuilding, OnlyTheOwnerWithItsKeyBuilds) {
  me.group(1, "Theirs", 40, "member", 2);
  me.group(2, "Odd", 40, "owner", 2);
  me.group(3, "Odd too", kMe, "member", 2);
  me.member(1, kMe, "Olga", me.key, "member");
  // An owned group without active members has no manifest.
  me.group(4, "Empty", kMe, "owner", 2);
  me.member(4, kMe, "Olga", me.key, "owner", /*active=*/0);
  const std::string before = me.tables();
  for (int64_t group : {1, 2, 3}) {
    auto built = build_group_manifest(me.s(), group, false);
    ASSERT_FALSE(built) << group;
    EXPECT_EQ(built.error(), "Only the group owner can publish the group manifest.") << group;
  }
  EXPECT_EQ(build_group_manifest(me.s(), 9, false).error(), "That group does not exist on this device.");
  EXPECT_EQ(build_group_manifest(me.s(), 4, false).error(), "Group manifest member count is invalid.");

  SecureContext keyless = *me.s().context.get();
  keyless.identity_keypair.reset();
  keyless.key_unavailable_reason = "The key could not be read.";
  me.s().context.set(keyless);
  EXPECT_EQ(build_group_manifest(me.s(), 1, false).error(), "Secure identity is not available on this device.");
  me.s().context.set(std::nullopt);
  EXPECT_EQ(build_group_manifest(me.s(), 1, false).error(), "Secure messaging is not initialized for this account.");
  EXPECT_EQ(me.tables(), before);
}

TEST_F(ManifestBuilding, EntriesComeFromTheRowsTheVaultAndThePointerCaches) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  me.group(1, "Club", kMe, "owner", 4);
  // The own row's key column is not what the entry carries.
  me.member(1, kMe, "Olga", public_key_text(0x99), "owner");
  me.member(1, 50, "Bob", public_key_text(0x50));
  me.member(1, 51, "alice", public_key_text(0x51));
  me.member(1, 52, "Aaron", public_key_text(0x52), "member", /*active=*/0);
  me.directory_pointer(50, "LMK0:dir-bob");
  me.device_pointer(50, "dev-a", "Laptop", "LMK0:rv-a", "2026-01-01T00:00:00Z");
  me.device_pointer(50, "dev-b", "Desk", "LMK0:rv-b", "2026-01-02T00:00:00Z");
  me.device_pointer(52, "dev-c", "Gone", "LMK0:rv-c", "2026-01-02T00:00:00Z");
  const std::string before = me.tables();

  // Not before this device's rendezvous record is published.
  auto unpublished = build_group_manifest(me.s(), 1, false);
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error(), "This device has not published its Lumerk rendezvous record yet.");

  ASSERT_TRUE(write_rendezvous_record_key(me.s(), kMe, "device-7", "LMK0:own-rv"));
  auto built = build_group_manifest(me.s(), 1, false);
  ASSERT_TRUE(built) << built.error();
  const GroupManifest& m = *built;
  EXPECT_EQ(m.v, 1);
  EXPECT_EQ(m.group_id, 1);
  EXPECT_EQ(m.name, "Club");
  EXPECT_EQ(m.owner_user_id, kMe);
  EXPECT_EQ(m.revision, 4);
  EXPECT_FALSE(m.deleted);
  EXPECT_EQ(m.updated_at.size(), 20u);
  EXPECT_EQ(m.updated_at.back(), 'Z');
  const std::vector<GroupMemberManifest> expected = {
      {kMe, "Olga", me.key, "owner", "", {{"device-7", device_name(), "LMK0:own-rv"}}},
      {51, "alice", public_key_text(0x51), "member", "", {}},
      {50,
       "Bob",
       public_key_text(0x50),
       "member",
       "LMK0:dir-bob",
       {{"dev-b", "Desk", "LMK0:rv-b"}, {"dev-a", "Laptop", "LMK0:rv-a"}}}};
  EXPECT_EQ(m.members, expected);

  // The directory's record key, once published; the caller's deletion flag.
  ASSERT_TRUE(write_identity_record_key(me.s(), kMe, "LMK0:own-dir"));
  auto deleted = build_group_manifest(me.s(), 1, true);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->members[0].identity_record_key, "LMK0:own-dir");
  EXPECT_EQ(me.tables(), before);

  // 21 entries are a manifest, 22 are not.
  for (int64_t id = 100; id < 118; ++id) me.member(1, id, "m" + std::to_string(id), public_key_text(0x60));
  auto full = build_group_manifest(me.s(), 1, false);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->members.size(), 21u);
  me.member(1, 118, "m118", public_key_text(0x60));
  auto over = build_group_manifest(me.s(), 1, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Group manifest member count is invalid.");
}

}  // namespace messenger::manifest_building_tests
