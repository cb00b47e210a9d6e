#include "src/secure_service/groups/group_list.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using JsonResult = lumerk::Result<json, std::string>;

constexpr RowQueryTexts kGroupIdTexts{"Could not prepare local group list: ", "Could not read local groups: ",
                                      "Could not read local groups: ", "Could not read local group: "};
constexpr RowQueryTexts kGroupRowTexts{
    "Could not prepare refreshed local group list: ", "Could not read refreshed local groups: ",
    "Could not read refreshed local groups: ", "Could not read local group row: "};

// The ids of the account's current groups, in list order. Blocking.
lumerk::Result<std::vector<int64_t>, std::string> current_group_ids(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  return group_rows::visible_group_ids(**connection, context->user_id, kGroupIdTexts);
}

// The list as the tables hold it now. Blocking; the member and unread counts
// are read once the row loop's connection is closed.
JsonResult listed_groups(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  const int64_t account = context->user_id;
  std::vector<group_rows::VisibleGroup> rows;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto read = group_rows::visible_groups(**connection, account, kGroupRowTexts);
    if (!read) return err(std::move(read.error()));
    rows = std::move(*read);
  }
  json groups = json::array();
  {
    auto connection = open_local_database(state.database_path);
    for (group_rows::VisibleGroup& row : rows) {
      int64_t members = 0;
      if (connection) {
        auto counted = group_rows::active_member_count(**connection, account, row.id);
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
