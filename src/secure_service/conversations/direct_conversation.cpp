#include "src/secure_service/conversations/direct_conversation.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/contact_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
namespace {

using lumerk::err;

// The buddy row's mute flag; no row is not muted.
lumerk::Result<bool, std::string> read_direct_mute(MessengerServiceState& state, int64_t peer_user_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto muted = contact_rows::muted_flag(**connection, context->user_id, peer_user_id);
  if (!muted) {
    if (muted.error().is_no_rows()) return false;
    return err(db_errors::with_prefix(kReadConversationSettingsFailed, muted.error()));
  }
  return *muted != 0;
}

}  // namespace

lumerk::Result<ConversationView, std::string> direct_conversation_page(MessengerServiceState& state,
                                                                       int64_t peer_user_id, int64_t after) {
  auto pinned = lookup_pinned_peer(state, peer_user_id);
  if (!pinned) return err(std::move(pinned.error()));
  if (!*pinned) return err(std::string(kNotInTrustStore));

  auto muted = read_direct_mute(state, peer_user_id);
  if (!muted) return err(std::move(muted.error()));

  auto page = conversation_history_page(state, "dm", peer_user_id, after);
  if (!page) return err(std::move(page.error()));

  const bool typing = !active_typing_users(state.typing, "dm", peer_user_id).empty();
  nlohmann::json members(nlohmann::json::value_t::object);
  members["ok"] = true;
  members["peer"] = {{"id", peer_user_id}, {"username", std::move((*pinned)->username)}};
  members["mute"] = {{"muted", *muted}, {"forever", *muted}, {"mutedUntil", nullptr}};
  members["typing"] = typing;
  members["securityWarning"] = nullptr;
  return conversation_view(std::move(*page), members);
}

}  // namespace messenger
