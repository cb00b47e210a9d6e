#include "src/secure_service/groups/group_list.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/accounts/database/row_query.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/history/local_history.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using JsonResult = lumerk::Result<json, std::string>;

constexpr RowQueryTexts kGroupIdTexts{"Could not prepare local group list: ", "Could not read local groups: ",
                                      "Could not read local groups: ", "Could not read local group: "};
constexpr RowQueryTexts kGroupRowTexts{"Could not prepare refreshed local group list: ",
                                       "Could not read refreshed local groups: ",
                                       "Could not read refreshed local groups: ", "Could not read local group row: "};

// The ids of the account's current groups, in list order. Blocking.
lumerk::Result<std::vector<int64_t>, std::string> current_group_ids(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  std::vector<int64_t> ids;
  auto read = for_each_row(**connection, queries::kVisibleGroupIds, {context->user_id}, kGroupIdTexts,
                           [&](CachedStatement& row) -> DbResult<void> {
                             auto id = read_integer(row, 0);
                             if (!id) return err(std::move(id.error()));
                             ids.push_back(*id);
                             return {};
                           });
  if (!read) return err(std::move(read.error()));
  return ids;
}

struct GroupRow {
  int64_t id = 0;
  std::string name;
  int64_t owner = 0;
  std::string role;
  bool muted = false;
};

// The list as the tables hold it now. Blocking; the member and unread counts
// are read once the row loop's connection is closed.
JsonResult listed_groups(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  const int64_t account = context->user_id;
  std::vector<GroupRow> rows;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto read = for_each_row(**connection, queries::kVisibleGroups, {account}, kGroupRowTexts,
                             [&](CachedStatement& row) -> DbResult<void> {
                               GroupRow group;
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
                               rows.push_back(GroupRow{*id, std::move(*name), *owner, std::move(*role), *muted != 0});
                               return {};
                             });
    if (!read) return err(std::move(read.error()));
  }
  json groups = json::array();
  {
    auto connection = open_local_database(state.database_path);
    for (GroupRow& row : rows) {
      int64_t members = 0;
      if (connection) {
        auto counted = queries::query_integer(**connection, queries::kActiveMemberCount, {account, row.id});
        if (counted) members = *counted;
      }
      groups.push_back(json{{"id", fmt::format("{}", row.id)},
                            {"name", std::move(row.name)},
                            {"ownerUserId", row.owner},
                            {"role", std::move(row.role)},
                            {"memberCount", members},
                            {"unread", unread_count(state, kConversationGroup, row.id)},
                            {"muted", row.muted},
                            {"muteUntil", nullptr},
                            {"muteForever", row.muted}});
    }
  }
  return json{{"ok", true}, {"groups", std::move(groups)}};
}

}  // namespace

lumerk::Awaitable<JsonResult> group_list(std::shared_ptr<MessengerServiceState> state, NetworkService network) {
  auto reading = lumerk::run_blocking("group ids", [state] { return current_group_ids(*state); });
  lumerk::Result<std::vector<int64_t>, std::string> ids = co_await std::move(reading);
  lumerk::OutcomeSlot<JsonResult> outcome;
  if (!ids) {
    outcome = err(std::move(ids.error()));
  } else {
    for (int64_t id : *ids) {
      auto refreshing = read_group_manifest(state, network, id, false);
      lumerk::Result<void, std::string> refreshed = co_await std::move(refreshing);
      if (refreshed) continue;
      write_error_line(fmt::format("{}{}: {}", kGroupRefreshPending, id, refreshed.error()));
    }
    auto listing = lumerk::run_blocking("group list", [state] { return listed_groups(*state); });
    JsonResult listed = co_await std::move(listing);
    outcome = std::move(listed);
  }
  co_return std::move(outcome).take();
}

}  // namespace messenger
