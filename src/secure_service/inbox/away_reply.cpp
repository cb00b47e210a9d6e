#include "src/secure_service/inbox/away_reply.h"

#include <nlohmann/json.hpp>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/text.h"

namespace messenger {

std::optional<std::string> away_reply_text(MessengerServiceState& state, int64_t buddy_user_id) {
  auto context = active_secure_context(state);
  if (!context) return std::nullopt;
  IdentityLookup identity = read_local_identity(state, context->user_id);
  if (!identity || !*identity) return std::nullopt;
  const LocalIdentity& self = **identity;
  const std::string_view message = trim_white_space(self.away_message);
  if (self.status != presence::kAway || message.empty()) return std::nullopt;
  const nlohmann::json settings = stored_identity_settings(self.settings_json);
  const auto setting = settings.find("awayAutoReply");
  if (setting != settings.end() && setting->is_boolean() && !setting->get<bool>()) return std::nullopt;
  const bool first =
      state.away_replied.with([&](std::set<int64_t>& replied) { return replied.insert(buddy_user_id).second; });
  if (!first) return std::nullopt;
  return std::string(kAwayReplyPrefix) + std::string(message);
}

}  // namespace messenger
