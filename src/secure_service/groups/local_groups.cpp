#include "src/secure_service/groups/local_groups.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "src/secure_service/accounts/database/error_texts.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/accounts/database/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kGroupStateQuery =
    "SELECT name,owner_user_id,role,manifest_record_key,revision,deleted,left_locally,muted,last_synced_at FROM "
    "local_groups WHERE account_user_id=? AND group_id=?";
constexpr std::string_view kGroupMembersQuery =
    "SELECT peer_user_id,username,public_key,role FROM local_group_members WHERE account_user_id=? AND group_id=? "
    "AND active=1 ORDER BY CASE role WHEN 'owner' THEN 0 ELSE 1 END, username COLLATE NOCASE";
constexpr std::string_view kSetGroupMuted =
    "UPDATE local_groups SET muted=?,updated_at=? WHERE account_user_id=? AND group_id=?";

constexpr std::string_view kReadGroupStateFailed = "Could not read local group state: ";
constexpr std::string_view kUpdateGroupMuteFailed = "Could not update local group mute: ";
constexpr RowQueryTexts kGroupMemberTexts{"Could not prepare local group member query: ",
                                          "Could not read local group members: ",
                                          "Could not read local group member: ", "Could not read local group member: "};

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

}  // namespace

lumerk::Result<GroupAccountStep, std::string> begin_group_step(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  return GroupAccountStep{context->user_id, std::move(*connection)};
}

lumerk::Result<LocalGroupState, std::string> read_group_state(Connection& db, int64_t account_user_id,
                                                              int64_t group_id) {
  auto row = query_row(db, kGroupStateQuery, {account_user_id, group_id}, group_state_row);
  if (!row) {
    if (row.error().is_no_rows()) return err(std::string(kGroupNotFound));
    return err(db_errors::with_prefix(kReadGroupStateFailed, row.error()));
  }
  return std::move(*row);
}

lumerk::Result<std::vector<LocalGroupMember>, std::string> read_group_members(Connection& db,
                                                                              int64_t account_user_id,
                                                                              int64_t group_id) {
  std::vector<LocalGroupMember> members;
  auto listed = for_each_row(db, kGroupMembersQuery, {account_user_id, group_id}, kGroupMemberTexts,
                             [&](CachedStatement& s) -> DbResult<void> {
                               auto member = group_member_row(s);
                               if (!member) return err(std::move(member.error()));
                               members.push_back(std::move(*member));
                               return {};
                             });
  if (!listed) return err(std::move(listed.error()));
  return members;
}

lumerk::Result<LocalGroupState, std::string> read_group_state(MessengerServiceState& state, int64_t group_id) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  return read_group_state(*step->connection, step->account, group_id);
}

lumerk::Result<std::vector<LocalGroupMember>, std::string> read_group_members(MessengerServiceState& state,
                                                                              int64_t group_id) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  return read_group_members(*step->connection, step->account, group_id);
}

lumerk::Result<nlohmann::json, std::string> set_group_mute(MessengerServiceState& state, int64_t group_id,
                                                           bool muted) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  auto done = execute_cached(*step->connection, kSetGroupMuted,
                             {int64_t{muted ? 1 : 0}, now_rfc3339(), step->account, group_id});
  if (!done) return err(db_errors::with_prefix(kUpdateGroupMuteFailed, done.error()));
  return nlohmann::json{{"muted", muted}, {"forever", muted}, {"mutedUntil", nullptr}};
}

}  // namespace messenger
