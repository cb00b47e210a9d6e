#include "src/secure_service/desktop_api/group_actions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/desktop_api/decimal_integer.h"

namespace messenger {
namespace {

using CallPtr = std::shared_ptr<const ActionCall>;

int64_t group_id_of(const ActionCall& call) { return call.arguments.integer("groupId").value_or(0); }

// The page's member ids; the lifecycle leaves out the signed-in account's
// own id, which only it knows.
std::vector<int64_t> member_ids_of(const ActionCall& call) {
  return clean_member_ids(*call.arguments.value("memberIds"), 0);
}

}  // namespace

std::vector<int64_t> clean_member_ids(const nlohmann::json& ids, int64_t own_user_id) {
  std::vector<int64_t> out;
  if (!ids.is_array()) return out;
  for (const nlohmann::json& element : ids) {
    const std::optional<int64_t> id = json_integer_or_decimal_text(element);
    if (id && *id >= 1 && *id != own_user_id) out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<ActionRow> group_action_rows(GroupIdSource ids) {
  using K = ArgumentKind;
  constexpr std::string_view missing_members = "Missing group members.";
  const std::vector<ArgumentSpec> group_id = {{K::integer, "groupId"}};
  return {
      {"group_create",
       {{K::text, "name"}, {K::array, "memberIds", missing_members}},
       [ids](CallPtr call) {
         return json_step_outcome(
             create_group(call->state, call->network, *call->arguments.text("name"), member_ids_of(*call), ids));
       }},
      {"group_add_members",
       {{K::integer, "groupId"}, {K::array, "memberIds", missing_members}},
       [](CallPtr call) {
         return json_step_outcome(
             add_group_members(call->state, call->network, group_id_of(*call), member_ids_of(*call)));
       }},
      {"group_remove_member",
       {{K::integer, "groupId"}, {K::integer, "userId"}},
       [](CallPtr call) {
         return json_step_outcome(remove_group_member(call->state, call->network, group_id_of(*call),
                                                      call->arguments.integer("userId").value_or(0)));
       }},
      {"group_leave", group_id,
       [](CallPtr call) {
         return route_step_outcome("group_leave", leave_group(call->state, call->network, group_id_of(*call)));
       }},
      {"group_delete", group_id,
       [](CallPtr call) { return json_step_outcome(delete_group(call->state, call->network, group_id_of(*call))); }},
  };
}

}  // namespace messenger
