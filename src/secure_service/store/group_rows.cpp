#include "src/secure_service/store/group_rows.h"

#include <string_view>
#include <utility>

#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/store/queries.h"

namespace messenger::group_rows {
namespace {

using lumerk::err;

constexpr std::string_view kVisibleGroupIds =
    "SELECT group_id FROM local_groups WHERE account_user_id=? AND deleted=0 AND left_locally=0 ORDER BY name "
    "COLLATE NOCASE";
constexpr std::string_view kVisibleGroups =
    "SELECT group_id,name,owner_user_id,role,muted FROM local_groups WHERE account_user_id=? AND deleted=0 AND "
    "left_locally=0 ORDER BY name COLLATE NOCASE";
constexpr std::string_view kActiveMemberCount =
    "SELECT COUNT(*) FROM local_group_members WHERE account_user_id=? AND group_id=? AND active=1";
constexpr std::string_view kGroupStateQuery =
    "SELECT name,owner_user_id,role,manifest_record_key,revision,deleted,left_locally,muted,last_synced_at FROM "
    "local_groups WHERE account_user_id=? AND group_id=?";
constexpr std::string_view kGroupMembersQuery =
    "SELECT peer_user_id,username,public_key,role FROM local_group_members WHERE account_user_id=? AND group_id=? "
    "AND active=1 ORDER BY CASE role WHEN 'owner' THEN 0 ELSE 1 END, username COLLATE NOCASE";
constexpr std::string_view kActiveFlag =
    "SELECT CASE WHEN deleted=0 AND left_locally=0 THEN 1 ELSE 0 END FROM local_groups "
    "WHERE account_user_id=? AND group_id=?";
constexpr std::string_view kMemberState =
    "SELECT username,public_key,active FROM local_group_members WHERE account_user_id=? AND group_id=? AND "
    "peer_user_id=?";
constexpr std::string_view kSetGroupMuted =
    "UPDATE local_groups SET muted=?,updated_at=? WHERE account_user_id=? AND group_id=?";

DbResult<LocalGroupState> group_state_row(CachedStatement& s) {
  LocalGroupState out;
  auto name = read_text(s, 0);
  if (!name) return err(std::move(name.error()));
  out.name = std::move(*name);
  auto owner = read_integer(s, 1);
  if (!owner) return err(std::move(owner.error()));
  out.owner_user_id = *owner;
  auto role = read_text(s, 2);
  if (!role) return err(std::move(role.error()));
  out.role = std::move(*role);
  auto record_key = read_text(s, 3);
  if (!record_key) return err(std::move(record_key.error()));
  out.manifest_record_key = std::move(*record_key);
  auto revision = read_integer(s, 4);
  if (!revision) return err(std::move(revision.error()));
  out.revision = *revision;
  bool* const flags[] = {&out.deleted, &out.left_locally, &out.muted};
  for (int i = 0; i < 3; ++i) {
    auto flag = read_integer(s, 5 + i);
    if (!flag) return err(std::move(flag.error()));
    *flags[i] = *flag != 0;
  }
  auto synced = read_optional_text(s, 8);
  if (!synced) return err(std::move(synced.error()));
  out.last_synced_at = std::move(*synced);
  return out;
}

DbResult<LocalGroupMember> group_member_row(CachedStatement& s) {
  LocalGroupMember out;
  auto peer = read_integer(s, 0);
  if (!peer) return err(std::move(peer.error()));
  out.peer_user_id = *peer;
  std::string* const texts[] = {&out.username, &out.public_key, &out.role};
  for (int i = 0; i < 3; ++i) {
    auto text = read_text(s, 1 + i);
    if (!text) return err(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  return out;
}

constexpr std::string_view kSavePublishedPointer =
    "UPDATE local_groups SET manifest_record_key=?,deleted=?,updated_at=?,last_synced_at=? WHERE account_user_id=? "
    "AND group_id=?";
constexpr std::string_view kUpsertFromManifest =
    "INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,manifest_record_key,revision,deleted,"
    "left_locally,muted,created_at,updated_at,last_synced_at) VALUES(?,?,?,?,?,?,?,?,?,0,?,?,?) "
    "ON CONFLICT(account_user_id,group_id) DO UPDATE SET name=excluded.name,owner_user_id=excluded.owner_user_id,"
    "role=excluded.role,manifest_record_key=excluded.manifest_record_key,revision=excluded.revision,"
    "deleted=excluded.deleted,left_locally=excluded.left_locally,updated_at=excluded.updated_at,"
    "last_synced_at=excluded.last_synced_at";
constexpr std::string_view kDeactivateMembers =
    "UPDATE local_group_members SET active=0,updated_at=? WHERE account_user_id=? AND group_id=?";
constexpr std::string_view kUpsertManifestMember =
    "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,"
    "updated_at) VALUES(?,?,?,?,?,?,1,?) ON CONFLICT(account_user_id,group_id,peer_user_id) DO UPDATE SET "
    "username=excluded.username,public_key=excluded.public_key,role=excluded.role,active=1,"
    "updated_at=excluded.updated_at";
constexpr std::string_view kDeactivateIfActive =
    "UPDATE local_group_members SET active=0,updated_at=? WHERE account_user_id=? AND group_id=? AND peer_user_id=? "
    "AND active=1";
constexpr std::string_view kInsertGroup =
    "INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,manifest_record_key,revision,deleted,"
    "left_locally,muted,created_at,updated_at,last_synced_at) VALUES(?,?,?,?, 'owner','',1,0,0,0,?,?,NULL)";
constexpr std::string_view kSetLeft = "UPDATE local_groups SET left_locally=1,updated_at=? WHERE account_user_id=? AND "
                                      "group_id=?";
constexpr std::string_view kSetDeleted =
    "UPDATE local_groups SET deleted=1,updated_at=? WHERE account_user_id=? AND group_id=?";
constexpr std::string_view kDeleteGroup = "DELETE FROM local_groups WHERE account_user_id=? AND group_id=?";
constexpr std::string_view kInsertOwner =
    "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,updated_"
    "at) VALUES(?,?,?,?,?,'owner',1,?)";
constexpr std::string_view kInsertMember =
    "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,updated_"
    "at) VALUES(?,?,?,?,?,'member',1,?)";
constexpr std::string_view kUpsertMember =
    "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,active,updated_"
    "at) VALUES(?,?,?,?,?,'member',1,?) ON CONFLICT(account_user_id,group_id,peer_user_id) DO UPDATE SET "
    "username=excluded.username,public_key=excluded.public_key,role='member',active=1,updated_at=excluded.updated_"
    "at";
constexpr std::string_view kDeactivateMember =
    "UPDATE local_group_members SET active=0,updated_at=? WHERE account_user_id=? AND group_id=? AND peer_user_id=?";
constexpr std::string_view kReactivateMember =
    "UPDATE local_group_members SET active=1,updated_at=? WHERE account_user_id=? AND group_id=? AND peer_user_id=?";
constexpr std::string_view kDeleteMembers = "DELETE FROM local_group_members WHERE account_user_id=? AND group_id=?";

}  // namespace

DbResult<LocalGroupState> group_state(Connection& db, int64_t account, int64_t group) {
  return query_row(db, kGroupStateQuery, {account, group}, group_state_row);
}

DbResult<std::pair<int64_t, int64_t>> owner_and_revision(Connection& db, int64_t account, int64_t group) {
  return queries::group_owner_revision(db, account, group);
}

DbResult<int64_t> active_flag(Connection& db, int64_t account, int64_t group) {
  return queries::query_integer(db, kActiveFlag, {account, group});
}

DbResult<int64_t> set_muted(Connection& db, int64_t account, int64_t group, bool muted, const std::string& now) {
  return execute_cached(db, kSetGroupMuted, {int64_t{muted ? 1 : 0}, now, account, group});
}

DbResult<int64_t> insert_owned_group(Connection& db, int64_t account, int64_t group, const std::string& name,
                                     const std::string& now) {
  return execute_cached(db, kInsertGroup, {account, group, name, account, now, now});
}

DbResult<int64_t> set_revision(Connection& db, int64_t account, int64_t group, int64_t revision,
                               const std::string& now) {
  return execute_cached(db, queries::kSetGroupRevision, {revision, now, account, group});
}

DbResult<int64_t> save_published_pointer(Connection& db, int64_t account, int64_t group, const std::string& record_key,
                                         bool deleted, const std::string& now) {
  return execute_cached(db, kSavePublishedPointer, {record_key, int64_t{deleted ? 1 : 0}, now, now, account, group});
}

DbResult<int64_t> upsert_from_manifest(Connection& db, int64_t account, const manifest_effect::StoreGroup& row,
                                       const std::string& now) {
  return execute_cached(db, kUpsertFromManifest,
                        {account, row.group_id, row.name, row.owner_user_id, row.role, row.record_key, row.revision,
                         int64_t{row.deleted ? 1 : 0}, int64_t{row.left_locally ? 1 : 0}, now, now, now});
}

DbResult<int64_t> set_left(Connection& db, int64_t account, int64_t group, const std::string& now) {
  return execute_cached(db, kSetLeft, {now, account, group});
}

DbResult<int64_t> set_deleted(Connection& db, int64_t account, int64_t group, const std::string& now) {
  return execute_cached(db, kSetDeleted, {now, account, group});
}

DbResult<int64_t> delete_group(Connection& db, int64_t account, int64_t group) {
  return execute_cached(db, kDeleteGroup, {account, group});
}

DbResult<int64_t> insert_owner(Connection& db, int64_t account, int64_t group, const MemberRow& owner,
                               const std::string& now) {
  return execute_cached(db, kInsertOwner, {account, group, owner.peer_user_id, owner.username, owner.public_key, now});
}

DbResult<int64_t> insert_member(Connection& db, int64_t account, int64_t group, const MemberRow& member,
                                const std::string& now) {
  return execute_cached(db, kInsertMember,
                        {account, group, member.peer_user_id, member.username, member.public_key, now});
}

DbResult<int64_t> upsert_member(Connection& db, int64_t account, int64_t group, const MemberRow& member,
                                const std::string& now) {
  return execute_cached(db, kUpsertMember,
                        {account, group, member.peer_user_id, member.username, member.public_key, now});
}

DbResult<int64_t> upsert_manifest_member(Connection& db, int64_t account, int64_t group, const MemberRow& member,
                                         const std::string& role, const std::string& now) {
  return execute_cached(db, kUpsertManifestMember,
                        {account, group, member.peer_user_id, member.username, member.public_key, role, now});
}

DbResult<int64_t> deactivate_members(Connection& db, int64_t account, int64_t group, const std::string& now) {
  return execute_cached(db, kDeactivateMembers, {now, account, group});
}

DbResult<int64_t> deactivate_if_active(Connection& db, int64_t account, int64_t group, int64_t peer,
                                       const std::string& now) {
  return execute_cached(db, kDeactivateIfActive, {now, account, group, peer});
}

DbResult<int64_t> set_member_active(Connection& db, int64_t account, int64_t group, int64_t peer, bool active,
                                    const std::string& now) {
  return execute_cached(db, active ? kReactivateMember : kDeactivateMember, {now, account, group, peer});
}

DbResult<int64_t> member_active(Connection& db, int64_t account, int64_t group, int64_t peer) {
  return queries::query_integer(db, queries::kMemberActive, {account, group, peer});
}

DbResult<std::pair<std::string, std::string>> active_member(Connection& db, int64_t account, int64_t group,
                                                            int64_t peer) {
  return queries::query_text_text(db, queries::kActiveGroupMember, {account, group, peer});
}

lumerk::Result<std::vector<LocalGroupMember>, std::string> active_members(Connection& db, int64_t account,
                                                                          int64_t group, const RowQueryTexts& texts) {
  std::vector<LocalGroupMember> members;
  auto listed =
      for_each_row(db, kGroupMembersQuery, {account, group}, texts, [&](CachedStatement& s) -> DbResult<void> {
        auto member = group_member_row(s);
        if (!member) return err(std::move(member.error()));
        members.push_back(std::move(*member));
        return {};
      });
  if (!listed) return err(std::move(listed.error()));
  return members;
}

DbResult<MemberState> member_state(Connection& db, int64_t account, int64_t group, int64_t peer) {
  auto row = queries::query_text_text_integer(db, kMemberState, {account, group, peer});
  if (!row) return lumerk::err(std::move(row.error()));
  return MemberState{std::move(row->first), std::move(row->second), row->third};
}

DbResult<int64_t> delete_members(Connection& db, int64_t account, int64_t group) {
  return execute_cached(db, kDeleteMembers, {account, group});
}

}  // namespace messenger::group_rows

namespace messenger::group_rows {

lumerk::Result<std::vector<int64_t>, std::string> visible_group_ids(Connection& db, int64_t account,
                                                                    const RowQueryTexts& texts) {
  std::vector<int64_t> ids;
  auto read = for_each_row(db, kVisibleGroupIds, {account}, texts, [&](CachedStatement& row) -> DbResult<void> {
    auto id = read_integer(row, 0);
    if (!id) return err(std::move(id.error()));
    ids.push_back(*id);
    return {};
  });
  if (!read) return err(std::move(read.error()));
  return ids;
}

lumerk::Result<std::vector<VisibleGroup>, std::string> visible_groups(Connection& db, int64_t account,
                                                                      const RowQueryTexts& texts) {
  std::vector<VisibleGroup> groups;
  auto read = for_each_row(db, kVisibleGroups, {account}, texts, [&](CachedStatement& row) -> DbResult<void> {
    auto id = read_integer(row, 0);
    if (!id) return err(std::move(id.error()));
    auto name = read_text(row, 1);
    if (!name) return err(std::move(name.error()));
    auto owner = read_integer(row, 2);
    if (!owner) return err(std::move(owner.error()));
    auto role = read_text(row, 3);
    if (!role) return err(std::move(role.error()));
    auto muted = read_integer(row, 4);
    if (!muted) return err(std::move(muted.error()));
    groups.push_back(VisibleGroup{*id, std::move(*name), *owner, std::move(*role), *muted != 0});
    return {};
  });
  if (!read) return err(std::move(read.error()));
  return groups;
}

DbResult<int64_t> active_member_count(Connection& db, int64_t account, int64_t group) {
  return queries::query_integer(db, kActiveMemberCount, {account, group});
}

}  // namespace messenger::group_rows
