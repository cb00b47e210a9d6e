// The rows of the groups (`local_groups`) and of their members
// (`local_group_members`): each statement on them, its values bound in
// order. Failures are the statement layer's; the callers put their own
// texts before them. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

namespace manifest_effect {
struct StoreGroup;
}  // namespace manifest_effect

// One local_groups row as the group operations read it.
struct LocalGroupState {
  std::string name;
  int64_t owner_user_id = 0;
  std::string role;  // "owner" or "member": the account's own role
  std::string manifest_record_key;
  int64_t revision = 0;
  bool deleted = false;
  bool left_locally = false;
  bool muted = false;
  std::optional<std::string> last_synced_at;
  bool operator==(const LocalGroupState&) const = default;
};

// One active member of a group; the account's own row included.
struct LocalGroupMember {
  int64_t peer_user_id = 0;
  std::string username;
  std::string public_key;  // canonical: standard Base64 with padding of the 32 key bytes
  std::string role;
  bool operator==(const LocalGroupMember&) const = default;
};

}  // namespace messenger

namespace messenger::group_rows {

// The account's row of the group; NoRows for none.
DbResult<LocalGroupState> group_state(Connection& db, int64_t account, int64_t group);
// The group's owner and revision; NoRows for none.
DbResult<std::pair<int64_t, int64_t>> owner_and_revision(Connection& db, int64_t account, int64_t group);
// 1 while the group is neither deleted nor left, else 0; NoRows for none.
DbResult<int64_t> active_flag(Connection& db, int64_t account, int64_t group);
DbResult<int64_t> set_muted(Connection& db, int64_t account, int64_t group, bool muted, const std::string& now);

// A group the account's list shows (neither deleted nor left).
struct VisibleGroup {
  int64_t id = 0;
  std::string name;
  int64_t owner = 0;
  std::string role;
  bool muted = false;
};
// The ids, or the rows, of the groups the list shows, by name without regard
// to case. A failure is `texts`' prefix of its step followed by the cause.
lumerk::Result<std::vector<int64_t>, std::string> visible_group_ids(Connection& db, int64_t account,
                                                                    const RowQueryTexts& texts);
lumerk::Result<std::vector<VisibleGroup>, std::string> visible_groups(Connection& db, int64_t account,
                                                                      const RowQueryTexts& texts);

// A new group the account owns at revision 1, with no manifest record yet.
DbResult<int64_t> insert_owned_group(Connection& db, int64_t account, int64_t group, const std::string& name,
                                     const std::string& now);
DbResult<int64_t> set_revision(Connection& db, int64_t account, int64_t group, int64_t revision,
                               const std::string& now);
// The group's manifest record key and deleted flag as published, synced
// at `now`.
DbResult<int64_t> save_published_pointer(Connection& db, int64_t account, int64_t group, const std::string& record_key,
                                         bool deleted, const std::string& now);
// A group row as an accepted manifest gives it; a new row is not muted, an
// existing one keeps its mute and creation time. Synced at `now`.
DbResult<int64_t> upsert_from_manifest(Connection& db, int64_t account, const manifest_effect::StoreGroup& row,
                                       const std::string& now);
DbResult<int64_t> set_left(Connection& db, int64_t account, int64_t group, const std::string& now);
DbResult<int64_t> set_deleted(Connection& db, int64_t account, int64_t group, const std::string& now);
DbResult<int64_t> delete_group(Connection& db, int64_t account, int64_t group);

// The member rows: the owner's and a member's, new and active.
struct MemberRow {
  int64_t peer_user_id = 0;
  std::string username;
  std::string public_key;
};
DbResult<int64_t> insert_owner(Connection& db, int64_t account, int64_t group, const MemberRow& owner,
                               const std::string& now);
DbResult<int64_t> insert_member(Connection& db, int64_t account, int64_t group, const MemberRow& member,
                                const std::string& now);
// A new member, or an earlier row made an active member again with this
// name and key.
DbResult<int64_t> upsert_member(Connection& db, int64_t account, int64_t group, const MemberRow& member,
                                const std::string& now);
// A manifest's member with its role, active.
DbResult<int64_t> upsert_manifest_member(Connection& db, int64_t account, int64_t group, const MemberRow& member,
                                         const std::string& role, const std::string& now);
// Every member of the group inactive.
DbResult<int64_t> deactivate_members(Connection& db, int64_t account, int64_t group, const std::string& now);
// The member inactive when it was active; the number changed.
DbResult<int64_t> deactivate_if_active(Connection& db, int64_t account, int64_t group, int64_t peer,
                                       const std::string& now);
DbResult<int64_t> set_member_active(Connection& db, int64_t account, int64_t group, int64_t peer, bool active,
                                    const std::string& now);
// The member's `active` column; NoRows for no row.
DbResult<int64_t> member_active(Connection& db, int64_t account, int64_t group, int64_t peer);
// The active member's user name and key text; NoRows for none.
DbResult<std::pair<std::string, std::string>> active_member(Connection& db, int64_t account, int64_t group,
                                                            int64_t peer);
// The group's active members, the owner first, then by user name without
// regard to case. A failure is `texts`' prefix of its step followed by the
// cause.
lumerk::Result<std::vector<LocalGroupMember>, std::string> active_members(Connection& db, int64_t account,
                                                                          int64_t group, const RowQueryTexts& texts);
// The member's user name, key text and `active` column, whether active or
// not; NoRows for no row.
struct MemberState {
  std::string username;
  std::string public_key;
  int64_t active = 0;
};
DbResult<MemberState> member_state(Connection& db, int64_t account, int64_t group, int64_t peer);
DbResult<int64_t> delete_members(Connection& db, int64_t account, int64_t group);
// The number of the group's active members.
DbResult<int64_t> active_member_count(Connection& db, int64_t account, int64_t group);

}  // namespace messenger::group_rows
