#include "src/secure_service/accounts/presence/presence.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lumerk_tools/raw_timestamp.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/formats/event_skeleton.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/identity_rows.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

using lumerk::err;

namespace {

constexpr std::string_view kPresenceReadFailed = "Could not read current local presence: ";
constexpr std::string_view kPresenceUpdateFailed = "Could not update local presence: ";

constexpr int64_t kMinIdleMinutes = 5;
constexpr int64_t kMaxIdleMinutes = 30;
// 9999-12-31T23:59:59Z, the last second a time text can show.
constexpr int64_t kLastWritableSecond = 253'402'300'799;

std::string stored_status(std::string_view status) {
  if (status == "away" || status == "invisible") return std::string(status);
  return "online";
}

// The threshold in minutes: an integer member as it is (negative too),
// anything else the default, then held within 5 to 30.
int64_t idle_threshold_minutes(const nlohmann::json& settings) {
  int64_t minutes = kDefaultIdleMinutes;
  const auto found = settings.find("idleMinutes");
  if (found != settings.end() && found->is_number_unsigned()) {
    minutes = static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), kMaxIdleMinutes));
  } else if (found != settings.end() && found->is_number_integer()) {
    minutes = found->get<int64_t>();
  }
  return std::clamp(minutes, kMinIdleMinutes, kMaxIdleMinutes);
}

}  // namespace

lumerk::Result<void, std::string> update_presence_status(MessengerServiceState& state, std::string_view status,
                                                         std::string_view away_message) {
  const std::string new_status = stored_status(status);
  const std::string new_message(first_scalars(trim_white_space(away_message), kMaxAwayMessageChars));

  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));

  auto previous = identity_rows::presence(**connection, context->user_id);
  // Without a row the previous presence is unknown, and counts as changed.
  bool changed = true;
  if (previous) {
    changed = previous->first != new_status || previous->second != new_message;
  } else if (!previous.error().is_no_rows()) {
    return err(std::string(kPresenceReadFailed) + previous.error().to_string());
  }

  auto updated = identity_rows::save_presence(**connection, context->user_id, new_status, new_message, now_rfc3339());
  if (!updated) return err(std::string(kPresenceUpdateFailed) + updated.error().to_string());

  if (changed) {
    // A new away period: every buddy may get one automatic reply again, and
    // the network service publishes the new presence at its next run.
    state.away_replied.set({});
    state.publication_marker.set(std::nullopt);
  }
  return {};
}

lumerk::Result<void, std::string> read_identity_profile(MessengerServiceState& state, int64_t last_activity_ms) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto identity = read_local_identity(state, context->user_id);
  if (!identity) return err(std::move(identity.error()));
  if (!*identity) return err(std::string(kProfileMissing));

  const nlohmann::json settings = stored_identity_settings((*identity)->settings_json);
  const auto share = settings.find("shareIdleStatus");
  const bool shares = share != settings.end() && share->is_boolean() && share->get<bool>();
  const int64_t threshold_ms = idle_threshold_minutes(settings) * 60'000;

  // The wall clock in milliseconds fits 64 signed bits until the year 292 million.
  const auto now_ms = static_cast<int64_t>(lumerk::raw_timestamp() / 1000);
  // Both are non-negative here, so the difference cannot overflow.
  const bool idle = shares && last_activity_ms >= 1 && now_ms - last_activity_ms >= threshold_ms;

  std::optional<std::string> idle_since;
  if (idle) {
    const int64_t seconds = last_activity_ms / 1000;
    idle_since = seconds <= kLastWritableSecond ? format_rfc3339_utc(seconds) : now_rfc3339();
  }
  state.idle_since.set(std::move(idle_since));
  return {};
}

SecureEvent new_away_reply_event(const SecureContext& context, int64_t buddy_user_id, std::string body) {
  SecureEvent event =
      new_event_skeleton(context.user_id, context.username, event_kind::kAwayReply, kConversationDm, buddy_user_id);
  event.body = std::move(body);
  return event;
}

}  // namespace messenger
