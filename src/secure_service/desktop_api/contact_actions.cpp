#include "src/secure_service/desktop_api/contact_actions.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/contacts/contact_answers.h"
#include "src/secure_service/contacts/contact_invites.h"
#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/desktop_api/failure_sentences.h"

namespace messenger {
namespace {

using CallPtr = std::shared_ptr<const ActionCall>;

int64_t user_id_of(const ActionCall& call) { return call.arguments.integer("userId").value_or(0); }

lumerk::Awaitable<ActionOutcome> contact_invite_action(CallPtr call) {
  auto reading = lumerk::run_blocking("contact invite", [state = call->state] { return own_contact_invite(*state); });
  lumerk::Result<nlohmann::json, std::string> invite = co_await std::move(reading);
  // No invite yet: the box says why, in the network's state now.
  if (!invite && invite.error() == kOwnDirectoryUnpublished)
    invite = lumerk::err(invite_wait_reason(call->network.network_state()));
  co_return json_outcome(std::move(invite));
}

// An invite that cannot be read is answered in what is wrong with the
// pasted text and what to do; a later step's failure as it is.
ActionOutcome import_outcome(std::string_view pasted, lumerk::Result<nlohmann::json, InviteImportFailure> imported) {
  if (imported) return AnswerValue(std::move(*imported));
  InviteImportFailure& failure = imported.error();
  if (failure.step == InviteImportStep::invite)
    return lumerk::err(invite_failure_sentence(pasted, std::move(failure.error)));
  return lumerk::err(std::move(failure.error.text));
}

lumerk::Awaitable<ActionOutcome> import_contact_action(CallPtr call) {
  const std::string* text = call->arguments.text("invite");
  std::string pasted = text ? *text : std::string();
  auto importing = import_contact_invite(call->state, call->network, pasted);
  lumerk::Result<nlohmann::json, InviteImportFailure> imported = co_await std::move(importing);
  co_return import_outcome(pasted, std::move(imported));
}

// Hands the call to one blocking buddy-list edit.
template <class Edit>
lumerk::Awaitable<ActionOutcome> management_action(CallPtr call, std::string_view name, Edit edit) {
  auto editing = lumerk::run_blocking(name, [call, edit] { return edit(*call->state, *call); });
  ManagementAnswer answer = co_await std::move(editing);
  co_return json_outcome(std::move(answer));
}

ManagementAnswer block_request(MessengerServiceState& state, const ActionCall& call) {
  return block_pending_request(state, user_id_of(call));
}
ManagementAnswer remove_buddy_row(MessengerServiceState& state, const ActionCall& call) {
  return remove_contact(state, user_id_of(call));
}
ManagementAnswer block_buddy(MessengerServiceState& state, const ActionCall& call) {
  return block_contact(state, user_id_of(call));
}
ManagementAnswer unblock_buddy(MessengerServiceState& state, const ActionCall& call) {
  return unblock_contact(state, user_id_of(call));
}

ManagementAnswer local_update(MessengerServiceState& state, const ActionCall& call) {
  const std::string* alias = call.arguments.text("alias");
  const std::string* category = call.arguments.text("category");
  return update_contact_details(state, user_id_of(call), alias ? *alias : std::string(),
                                category ? *category : std::string(kDefaultCategory));
}

}  // namespace

std::vector<ActionRow> contact_action_rows() {
  using K = ArgumentKind;
  const std::vector<ArgumentSpec> user_id = {{K::integer, "userId"}};
  return {
      {"contact_invite", {}, [](CallPtr call) { return contact_invite_action(std::move(call)); }},
      {"import_contact", {{K::text, "invite"}}, [](CallPtr call) { return import_contact_action(std::move(call)); }},
      {"contact_accept", user_id,
       [](CallPtr call) {
         return json_step_outcome(accept_contact_request(call->state, call->network, user_id_of(*call)));
       }},
      {"contact_decline", user_id,
       [](CallPtr call) {
         return json_step_outcome(decline_contact_request(call->state, call->network, user_id_of(*call)));
       }},
      {"contact_block", user_id,
       [](CallPtr call) { return management_action(std::move(call), "contact block", block_request); }},
      {"contact_retry", user_id,
       [](CallPtr call) {
         return route_step_outcome("contact_retry",
                                   resend_contact_request(call->state, call->network, user_id_of(*call)));
       }},
      {"contact_local_update",
       {{K::integer, "userId"}, {K::optional_text, "alias", ""}, {K::optional_text, "category", "Buddies"}},
       [](CallPtr call) { return management_action(std::move(call), "contact update", local_update); }},
      {"remove_buddy", user_id,
       [](CallPtr call) { return management_action(std::move(call), "remove buddy", remove_buddy_row); }},
      {"block_user", user_id,
       [](CallPtr call) { return management_action(std::move(call), "block user", block_buddy); }},
      {"unblock_user", user_id,
       [](CallPtr call) { return management_action(std::move(call), "unblock user", unblock_buddy); }},
  };
}

}  // namespace messenger
