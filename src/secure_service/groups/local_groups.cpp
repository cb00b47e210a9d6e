#include "src/secure_service/groups/local_groups.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kReadGroupStateFailed = "Could not read local group state: ";
constexpr std::string_view kUpdateGroupMuteFailed = "Could not update local group mute: ";
constexpr RowQueryTexts kGroupMemberTexts{
    "Could not prepare local group member query: ", "Could not read local group members: ",
    "Could not read local group member: ", "Could not read local group member: "};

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
  auto row = group_rows::group_state(db, account_user_id, group_id);
  if (!row) {
    if (row.error().is_no_rows()) return err(std::string(kGroupNotFound));
    return err(db_errors::with_prefix(kReadGroupStateFailed, row.error()));
  }
  return std::move(*row);
}

lumerk::Result<std::vector<LocalGroupMember>, std::string> read_group_members(Connection& db, int64_t account_user_id,
                                                                              int64_t group_id) {
  return group_rows::active_members(db, account_user_id, group_id, kGroupMemberTexts);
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

lumerk::Result<nlohmann::json, std::string> set_group_mute(MessengerServiceState& state, int64_t group_id, bool muted) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  auto done = group_rows::set_muted(*step->connection, step->account, group_id, muted, now_rfc3339());
  if (!done) return err(db_errors::with_prefix(kUpdateGroupMuteFailed, done.error()));
  return nlohmann::json{{"muted", muted}, {"forever", muted}, {"mutedUntil", nullptr}};
}

}  // namespace messenger
