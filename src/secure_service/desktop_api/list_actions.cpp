#include "src/secure_service/desktop_api/list_actions.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/contacts/roster.h"
#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/groups/group_list.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using CallPtr = std::shared_ptr<const ActionCall>;
using JsonResult = lumerk::Result<json, std::string>;

lumerk::Awaitable<ActionOutcome> roster_action(CallPtr call) {
  auto listing = roster_with_presence(call->state, call->network);
  JsonResult roster = co_await std::move(listing);
  co_return json_outcome(std::move(roster));
}

lumerk::Awaitable<ActionOutcome> groups_action(CallPtr call) {
  auto listing = group_list(call->state, call->network);
  JsonResult groups = co_await std::move(listing);
  co_return json_outcome(std::move(groups));
}

lumerk::Awaitable<ActionOutcome> contact_requests_action(CallPtr call) {
  auto listing =
      lumerk::run_blocking("contact requests", [state = call->state] { return pending_contact_list(*state); });
  lumerk::Result<std::string, std::string> requests = co_await std::move(listing);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (requests)
    outcome = AnswerValue(AnswerText{std::move(*requests)});
  else
    outcome = err(std::move(requests.error()));
  co_return std::move(outcome).take();
}

lumerk::Awaitable<ActionOutcome> blocked_users_action(CallPtr call) {
  auto listing = lumerk::run_blocking("blocked users", [state = call->state] { return blocked_contact_list(*state); });
  JsonResult blocked = co_await std::move(listing);
  co_return json_outcome(std::move(blocked));
}

}  // namespace

std::vector<ActionRow> list_action_rows() {
  return {
      {"roster", {}, [](CallPtr call) { return roster_action(std::move(call)); }, true},
      {"groups", {}, [](CallPtr call) { return groups_action(std::move(call)); }, true},
      {"contact_requests", {}, [](CallPtr call) { return contact_requests_action(std::move(call)); }, true},
      {"blocked_users", {}, [](CallPtr call) { return blocked_users_action(std::move(call)); }, true},
  };
}

}  // namespace messenger
