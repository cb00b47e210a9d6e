#include "src/secure_service/groups/manifest_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "credential_store/testing/private_secret_service.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/groups/manifest_building.h"
#include "src/secure_service/groups/tests/groups_test_support.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::manifest_validation_tests {

using groups_testing::entry;
using groups_testing::GroupDevice;
using groups_testing::kOld;
using groups_testing::manifest_of;
using groups_testing::public_key_text;
using lumerk::testing::PrivateSecretService;

constexpr int64_t kMe = 7;
constexpr int64_t kOwner = 40;
constexpr int64_t kBob = 50;
constexpr int64_t kCarol = 51;
constexpr std::string_view kRecordKey = "LMK0:group-record";

const std::string kMyKey = public_key_text(0x11);
const std::string kOwnerKey = public_key_text(0x40);
const std::string kBobKey = public_key_text(0x50);
const std::string kCarolKey = public_key_text(0x51);

GroupDevice my_device(const std::string& vault_application) {
  return GroupDevice(kMe, "Olga", 0x11, vault_application);
}

GroupMemberManifest owner_entry(std::vector<GroupDevicePointer> devices = {}) {
  return entry(kOwner, "Owen", kOwnerKey, "owner", std::move(devices));
}
GroupMemberManifest my_entry() { return entry(kMe, "Olga", kMyKey); }
GroupMemberManifest bob_entry() { return entry(kBob, "Bob", kBobKey); }
GroupMemberManifest carol_entry() { return entry(kCarol, "Carol", kCarolKey); }

// Group 1 stored at revision 5: owner Owen, Olga and Bob.
void store_club(GroupDevice& d, int64_t left = 0) {
  d.group(1, "Club", kOwner, "member", 5, 0, left);
  d.member(1, kOwner, "Owen", kOwnerKey, "owner");
  d.member(1, kMe, "Olga", kMyKey);
  d.member(1, kBob, "Bob", kBobKey);
}

std::optional<std::string> vault_record_key(GroupDevice& d) {
  auto read = read_group_record_key(d.s(), kMe, 1);
  EXPECT_TRUE(read) << read.error();
  return read ? *read : std::nullopt;
}

// The row's times: created, updated, last synced.
std::string group_times(GroupDevice& d) {
  return d.text("SELECT created_at||'|'||updated_at||'|'||COALESCE(last_synced_at,'NULL') FROM local_groups "
                "WHERE group_id=1");
}

struct ValidationCase {
  std::string name;
  std::function<void(GroupDevice&)> setup;
  GroupManifest manifest;
  std::optional<DeclaredGroupOwner> declared;
  // true: applied; false: ignored; a text: the refusal.
  std::variant<bool, std::string> expected;
  // Checks of the database and the vault afterwards, given the tables as
  // they were before.
  std::function<void(GroupDevice&, const std::string& before)> check;
};

void unchanged(GroupDevice& d, const std::string& before) {
  EXPECT_EQ(d.tables(), before);
  EXPECT_EQ(vault_record_key(d), std::nullopt);
}

std::vector<ValidationCase> validation_cases() {
  const DeclaredGroupOwner owner_sends{kOwner, kOwnerKey};
  const std::string bad_member = "Group manifest contains an invalid member.";
  return {
      {"an older revision is ignored", [](GroupDevice& d) { store_club(d); },
       manifest_of(1, "Club", kOwner, 4, {owner_entry(), my_entry(), carol_entry()}), std::nullopt, false, unchanged},
      {"the same revision is applied again", [](GroupDevice& d) { store_club(d); },
       manifest_of(1, " Club 2 ", kOwner, 5, {owner_entry(), my_entry(), carol_entry()}), std::nullopt, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club 2|40|member|LMK0:group-record|5|0|0|0");
         EXPECT_EQ(d.member_rows(1), "7:Olga:member:1,40:Owen:owner:1,50:Bob:member:0,51:Carol:member:1");
         const std::string times = group_times(d);
         EXPECT_TRUE(times.starts_with(std::string(kOld) + "|")) << times;
         EXPECT_EQ(times.substr(21, 20), times.substr(42, 20)) << times;
         EXPECT_EQ(vault_record_key(d), std::string(kRecordKey));
       }},
      {"a newer revision is applied", [](GroupDevice& d) { store_club(d); },
       manifest_of(1, "Club", kOwner, 6, {owner_entry(), my_entry(), bob_entry()}), std::nullopt, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club|40|member|LMK0:group-record|6|0|0|0");
         EXPECT_EQ(d.member_rows(1), "7:Olga:member:1,40:Owen:owner:1,50:Bob:member:1");
         EXPECT_EQ(vault_record_key(d), std::string(kRecordKey));
       }},
      {"a first manifest creates the group unmuted", nullptr,
       manifest_of(1, "Club", kOwner, 9, {owner_entry(), my_entry()}), std::nullopt, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club|40|member|LMK0:group-record|9|0|0|0");
         const std::string times = group_times(d);
         EXPECT_EQ(times.substr(0, 20), times.substr(21, 20)) << times;
         EXPECT_EQ(times.substr(0, 20), times.substr(42, 20)) << times;
         EXPECT_EQ(d.member_rows(1), "7:Olga:member:1,40:Owen:owner:1");
       }},
      {"a manifest without the local account leaves the group", [](GroupDevice& d) { store_club(d); },
       manifest_of(1, "Club", kOwner, 6, {owner_entry(), bob_entry(), carol_entry()}), std::nullopt, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club|40|member|LMK0:group-record|6|0|1|0");
         EXPECT_EQ(d.member_rows(1), "7:Olga:member:0,40:Owen:owner:1,50:Bob:member:1,51:Carol:member:1");
       }},
      {"listing the local account again clears left", [](GroupDevice& d) { store_club(d, /*left=*/1); },
       manifest_of(1, "Club", kOwner, 7, {owner_entry(), my_entry()}), std::nullopt, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club|40|member|LMK0:group-record|7|0|0|0");
         EXPECT_EQ(d.member_rows(1), "7:Olga:member:1,40:Owen:owner:1,50:Bob:member:0");
       }},
      {"listing it in a deleted manifest sets left", [](GroupDevice& d) { store_club(d, /*left=*/1); },
       manifest_of(1, "Club", kOwner, 7, {owner_entry(), my_entry()}, /*deleted=*/true), std::nullopt, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club|40|member|LMK0:group-record|7|1|1|0");
       }},
      {"another owner is refused", [](GroupDevice& d) { store_club(d); },
       manifest_of(1, "Club", 41, 9, {entry(41, "Oscar", kCarolKey, "owner"), my_entry()}), std::nullopt,
       std::string("Group owner identity changed; manifest update was rejected."), unchanged},
      {"a bad member after a good one keeps the good one's pin and pointer", nullptr,
       manifest_of(1, "Club", kOwner, 1,
                   {owner_entry({{" dev-o ", "Phone", "LMK0:rv-o"}}),
                    entry(kBob, "Bob", kBobKey, "member", {{"dev-b", "Desk", "LMK0:rv-b"}}, "LMK0:dir-bob"),
                    entry(kCarol, "Carol", kCarolKey, "admin")}),
       std::nullopt, bad_member,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.joined("secure_peers", "peer_user_id||username||public_key"),
                   "40Owen" + kOwnerKey + ",50Bob" + kBobKey);
         EXPECT_EQ(d.joined("secure_peer_rendezvous", "peer_user_id||device_id||device_name||record_key"),
                   "40dev-oPhoneLMK0:rv-o,50dev-bDeskLMK0:rv-b");
         EXPECT_EQ(d.joined("secure_peer_identity_records", "peer_user_id||record_key"), "50LMK0:dir-bob");
         EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_groups"), 0);
         EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_group_members"), 0);
         EXPECT_EQ(vault_record_key(d), std::nullopt);
       }},
      {"a pinned key of another member is a security alert",
       [](GroupDevice& d) {
         d.exec("INSERT INTO secure_peers VALUES(7,50,'Bob',?,0,?,?)",
                {kCarolKey, std::string(kOld), std::string(kOld)});
       },
       manifest_of(1, "Club", kOwner, 1, {owner_entry(), bob_entry(), my_entry()}), std::nullopt,
       security_alert_text("Bob"),
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.joined("secure_peers", "peer_user_id||public_key"), "40" + kOwnerKey + ",50" + kCarolKey);
         EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_groups"), 0);
         EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_group_members"), 0);
       }},
      {"a 512-byte directory key is cached, a 513-byte one is not", nullptr,
       manifest_of(1, "Club", kOwner, 1,
                   {owner_entry(), my_entry(), entry(kBob, "Bob", kBobKey, "member", {}, std::string(512, 'b')),
                    entry(kCarol, "Carol", kCarolKey, "member", {}, std::string(513, 'c'))}),
       std::nullopt, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.joined("secure_peer_identity_records", "peer_user_id||':'||length(record_key)"), "50:512");
       }},
      {"a wrong local key is refused", nullptr,
       manifest_of(1, "Club", kOwner, 1, {owner_entry(), entry(kMe, "Olga", public_key_text(0x12))}), std::nullopt,
       std::string("Group manifest contains the wrong local identity key."),
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.joined("secure_peers", "peer_user_id"), "40");
         EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_groups"), 0);
         EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_group_members"), 0);
         EXPECT_EQ(vault_record_key(d), std::nullopt);
       }},
      {"an unknown group's notice from a non-buddy is refused", nullptr,
       manifest_of(1, "Club", kOwner, 1, {owner_entry(), my_entry()}), owner_sends,
       std::string("Sender is not an accepted buddy."), unchanged},
      {"an unknown group's notice from a blocked buddy is refused",
       [](GroupDevice& d) { d.buddy(kOwner, "Owen", kOwnerKey, /*blocked=*/1); },
       manifest_of(1, "Club", kOwner, 1, {owner_entry(), my_entry()}), owner_sends,
       std::string("Sender is not an accepted buddy."), unchanged},
      {"an unknown group's notice from a buddy saved with another key is refused",
       [](GroupDevice& d) { d.buddy(kOwner, "Owen", kCarolKey); },
       manifest_of(1, "Club", kOwner, 1, {owner_entry(), my_entry()}), owner_sends,
       std::string("Sender is not an accepted buddy."), unchanged},
      {"an unknown group's notice from a buddy is applied", [](GroupDevice& d) { d.buddy(kOwner, "Owen", kOwnerKey); },
       manifest_of(1, "Club", kOwner, 1, {owner_entry(), my_entry()}), owner_sends, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club|40|member|LMK0:group-record|1|0|0|0");
         EXPECT_EQ(d.member_rows(1), "7:Olga:member:1,40:Owen:owner:1");
       }},
      {"a known group's notice needs no buddy", [](GroupDevice& d) { store_club(d); },
       manifest_of(1, "Club", kOwner, 6, {owner_entry(), my_entry()}), owner_sends, true,
       [](GroupDevice& d, const std::string&) {
         EXPECT_EQ(d.group_row(1), "Club|40|member|LMK0:group-record|6|0|0|0");
       }},
      {"a notice from someone other than the owner is refused", [](GroupDevice& d) { d.buddy(kBob, "Bob", kBobKey); },
       manifest_of(1, "Club", kOwner, 1, {owner_entry(), my_entry()}), DeclaredGroupOwner{kBob, kBobKey},
       std::string("Initial group manifest was not delivered by the declared group owner."), unchanged},
  };
}

TEST(ManifestValidation, EveryCaseLeavesTheDatabaseAndVaultAsItSays) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  int index = 0;
  for (const ValidationCase& c : validation_cases()) {
    SCOPED_TRACE(c.name);
    GroupDevice d = my_device("tarnwick.messenger.test-validation-" + std::to_string(index++));
    if (c.setup) c.setup(d);
    const std::string before = d.tables();
    auto got = validate_group_manifest(d.s(), kRecordKey, c.manifest, c.declared);
    if (const bool* applied = std::get_if<bool>(&c.expected)) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *applied);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
    c.check(d, before);
  }
}

TEST(ManifestValidation, AFailedMemberWriteLeavesTheGroupAndMemberRowsAsTheyWere) {
  GroupDevice d = my_device("tarnwick.messenger.test-validation");
  store_club(d);
  d.exec("UPDATE local_groups SET muted=1");
  // The second member written is Carol's, a new row.
  d.exec("CREATE TRIGGER fail_carol BEFORE INSERT ON local_group_members WHEN NEW.peer_user_id=51 "
         "BEGIN SELECT RAISE(ABORT, 'injected member failure'); END");
  const std::string rows = "SELECT (SELECT group_concat(name||revision||left_locally||muted||updated_at) FROM "
                           "local_groups)||'/'||(SELECT group_concat(peer_user_id||active||updated_at) FROM "
                           "local_group_members)";
  const std::string before = d.text(rows);
  auto got = validate_group_manifest(
      d.s(), "", manifest_of(1, "Renamed", kOwner, 6, {owner_entry(), carol_entry(), my_entry(), bob_entry()}),
      std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Could not save local group member: injected member failure")) << got.error();
  EXPECT_EQ(d.text(rows), before);
  auto members = read_group_members(d.s(), 1);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(members->size(), 3u);

  // Without the fault the same manifest goes through.
  d.exec("DROP TRIGGER fail_carol");
  got = validate_group_manifest(
      d.s(), "", manifest_of(1, "Renamed", kOwner, 6, {owner_entry(), carol_entry(), my_entry(), bob_entry()}),
      std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(d.group_row(1), "Renamed|40|member||6|0|0|1");
}

TEST(ManifestValidation, RefusalsBeforeTheMemberPassWriteNothing) {
  GroupDevice d = my_device("tarnwick.messenger.test-validation");
  store_club(d);
  const std::string before = d.tables();
  GroupManifest good = manifest_of(1, "Club", kOwner, 9, {owner_entry(), my_entry()});
  std::vector<GroupMemberManifest> twenty_two(22, bob_entry());
  twenty_two[0] = owner_entry();
  const struct {
    GroupManifest manifest;
    std::string error;
  } cases[] = {
      {[&] {
         auto m = good;
         m.v = 2;
         return m;
       }(),
       "Group manifest metadata is invalid."},
      {[&] {
         auto m = good;
         m.group_id = 0;
         return m;
       }(),
       "Group manifest metadata is invalid."},
      {[&] {
         auto m = good;
         m.owner_user_id = 0;
         return m;
       }(),
       "Group manifest metadata is invalid."},
      {[&] {
         auto m = good;
         m.name = "   ";
         return m;
       }(),
       "Group manifest contents are invalid."},
      {[&] {
         auto m = good;
         m.name = std::string(80, 'n') + " ";
         return m;
       }(),
       "Group manifest contents are invalid."},
      {[&] {
         auto m = good;
         m.members = twenty_two;
         return m;
       }(),
       "Group manifest contents are invalid."},
      {[&] {
         auto m = good;
         m.members.clear();
         return m;
       }(),
       "Group manifest does not contain its owner identity."},
      {[&] {
         auto m = good;
         m.members[0].role = "member";
         return m;
       }(),
       "Group manifest does not contain its owner identity."},
      {[&] {
         auto m = good;
         m.members[0].encryption_public_key = "not a key";
         return m;
       }(),
       "Secure public key is invalid."},
      {[&] {
         auto m = good;
         m.members[1].role = "Owner";
         return m;
       }(),
       "Group manifest contains an invalid member."},
      {[&] {
         auto m = good;
         m.members[1].username = " ";
         return m;
       }(),
       "Group manifest contains an invalid member."},
  };
  for (const auto& c : cases) {
    auto got = validate_group_manifest(d.s(), "", c.manifest, std::nullopt);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // The owner's pin is the one write the member pass made before Olga's
  // entry was refused.
  d.exec("DELETE FROM secure_peers");
  EXPECT_EQ(d.tables(), before);

  // 78 characters between two spaces pass and are stored trimmed.
  GroupManifest spaced = good;
  spaced.name = " " + std::string(78, 'n') + " ";
  auto got = validate_group_manifest(d.s(), "", spaced, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_group_state(d.s(), 1)->name, std::string(78, 'n'));

  d.s().context.set(std::nullopt);
  EXPECT_EQ(validate_group_manifest(d.s(), "", good, std::nullopt).error(),
            "Secure messaging is not initialized for this account.");
}

TEST(ManifestValidation, AManifestBuiltByTheOwnerIsAppliedByAMemberAsIs) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  GroupDevice owner(kOwner, "Owen", 0x40, "tarnwick.messenger.test-owner");
  GroupDevice me = my_device("tarnwick.messenger.test-member");
  owner.group(1, "Club", kOwner, "owner", 3);
  owner.member(1, kOwner, "Owen", kOwnerKey, "owner");
  owner.member(1, kMe, "Olga", kMyKey);
  owner.member(1, kBob, "Bob", kBobKey);
  owner.member(1, kCarol, "Carol", kCarolKey, "member", /*active=*/0);
  owner.directory_pointer(kBob, "LMK0:dir-bob");
  owner.device_pointer(kBob, "dev-b", "Desk", "LMK0:rv-b", "2026-01-02T00:00:00Z");
  ASSERT_TRUE(write_rendezvous_record_key(owner.s(), kOwner, "device-40", "LMK0:rv-owen"));
  ASSERT_TRUE(write_identity_record_key(owner.s(), kOwner, "LMK0:dir-owen"));
  me.buddy(kOwner, "Owen", kOwnerKey);

  auto built = build_group_manifest(owner.s(), 1, false);
  ASSERT_TRUE(built) << built.error();
  auto text = serialize_group_manifest(*built);
  ASSERT_TRUE(text);
  auto received = parse_group_manifest(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  ASSERT_TRUE(received);
  // Names and keys as another writer might space them.
  for (GroupMemberManifest& m : received->members) {
    m.username = "  " + m.username + " ";
    m.encryption_public_key = " " + m.encryption_public_key + "\n";
  }
  received->name = " Club ";

  auto applied = validate_group_manifest(me.s(), "LMK0:club", *received, DeclaredGroupOwner{kOwner, kOwnerKey});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(*applied);

  auto theirs = read_group_members(owner.s(), 1);
  auto mine = read_group_members(me.s(), 1);
  ASSERT_TRUE(theirs && mine);
  EXPECT_EQ(*mine, *theirs);
  auto their_group = read_group_state(owner.s(), 1);
  auto my_group = read_group_state(me.s(), 1);
  ASSERT_TRUE(their_group && my_group);
  EXPECT_EQ(my_group->name, their_group->name);
  EXPECT_EQ(my_group->owner_user_id, kOwner);
  EXPECT_EQ(my_group->revision, their_group->revision);
  EXPECT_EQ(my_group->role, "member");
  EXPECT_EQ(my_group->manifest_record_key, "LMK0:club");
  EXPECT_EQ(read_group_record_key(me.s(), kMe, 1).value(), "LMK0:club");
  // What the member learnt of the others' devices and directories.
  auto owen_devices = cached_peer_rendezvous(me.s(), kOwner);
  ASSERT_TRUE(owen_devices) << owen_devices.error();
  EXPECT_EQ(*owen_devices, (std::vector<CachedRendezvousPointer>{{"device-40", device_name(), "LMK0:rv-owen"}}));
  auto bob_devices = cached_peer_rendezvous(me.s(), kBob);
  ASSERT_TRUE(bob_devices) << bob_devices.error();
  EXPECT_EQ(*bob_devices, (std::vector<CachedRendezvousPointer>{{"dev-b", "Desk", "LMK0:rv-b"}}));
  EXPECT_EQ(me.joined("secure_peer_identity_records", "peer_user_id||record_key"), "40LMK0:dir-owen,50LMK0:dir-bob");
  EXPECT_EQ(me.joined("secure_peers", "peer_user_id||username||public_key"), "40Owen" + kOwnerKey + ",50Bob" + kBobKey);
}

}  // namespace messenger::manifest_validation_tests
