#include "src/secure_service/conversations/group_views.h"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>
#include <vector>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kGroupViewConversation = "group";
constexpr std::string_view kSenderGroupStateFailed = "Could not read local group state: ";

}  // namespace

lumerk::Result<ConversationView, std::string> group_conversation_page(MessengerServiceState& state, int64_t group_id,
                                                                      int64_t after) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto group = read_group_state(state, group_id);
  if (!group) return err(std::move(group.error()));
  if (group->deleted || group->left_locally) return err(std::string(kGroupInactive));
  auto pending = pending_group_bootstrap_members(state, group_id);
  if (!pending) return err(std::move(pending.error()));
  auto members = read_group_members(state, group_id);
  if (!members) return err(std::move(members.error()));

  nlohmann::json elements = nlohmann::json::array();
  bool listed = false;
  for (const LocalGroupMember& m : *members) {
    listed = listed || m.peer_user_id == context->user_id;
    elements.push_back({{"id", m.peer_user_id},
                        {"username", m.username},
                        {"role", m.role},
                        {"bootstrapPending", pending->contains(m.peer_user_id)}});
  }
  if (!listed) return err(std::string(kNoLongerGroupMember));

  auto page = conversation_history_page(state, kGroupViewConversation, group_id, after);
  if (!page) return err(std::move(page.error()));
  std::vector<std::string> typing = active_typing_users(state.typing, kGroupViewConversation, group_id);

  nlohmann::json view(nlohmann::json::value_t::object);
  view["ok"] = true;
  view["group"] = {{"id", std::to_string(group_id)},
                   {"name", std::move(group->name)},
                   {"ownerUserId", group->owner_user_id},
                   {"role", std::move(group->role)},
                   {"members", std::move(elements)}};
  view["typingUsers"] = std::move(typing);
  view["mute"] = {{"muted", group->muted}, {"forever", group->muted}, {"mutedUntil", nullptr}};
  return conversation_view(std::move(*page), view);
}

lumerk::Result<bool, std::string> read_group_sender_state(MessengerServiceState& state, const SecureContext& context,
                                                          int64_t group_id, int64_t sender_user_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto active = group_rows::active_flag(**connection, context.user_id, group_id);
  if (!active) {
    if (active.error().is_no_rows()) return false;
    return err(db_errors::with_prefix(kSenderGroupStateFailed, active.error()));
  }
  if (*active != 1) return false;
  auto member = group_rows::member_active(**connection, context.user_id, group_id, sender_user_id);
  if (!member) {
    if (member.error().is_no_rows()) return false;
    return err(db_errors::with_prefix(kReadGroupSenderStateFailed, member.error()));
  }
  return *member == 1;
}

lumerk::Result<nlohmann::json, std::string> group_security_view(MessengerServiceState& state, int64_t group_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto members = read_group_members(state, group_id);
  if (!members) return err(std::move(members.error()));

  nlohmann::json elements = nlohmann::json::array();
  for (const LocalGroupMember& m : *members) {
    if (m.peer_user_id == context->user_id) continue;
    auto pinned = pin_peer_key(state, m.peer_user_id, m.username, m.public_key);
    if (pinned) {
      elements.push_back({{"id", m.peer_user_id},
                          {"username", m.username},
                          {"verified", pinned->verified},
                          {"safetyCode", std::move(pinned->safety_code)},
                          {"fingerprint", std::move(pinned->fingerprint)}});
    } else {
      elements.push_back(
          {{"id", m.peer_user_id}, {"username", m.username}, {"verified", false}, {"missingIdentity", true}});
    }
  }
  return nlohmann::json{{"ok", true}, {"members", std::move(elements)}};
}

}  // namespace messenger
