#include "src/secure_service/accounts/settings/identity_settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/history_retention.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/identity_rows.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

using lumerk::err;
using nlohmann::json;

namespace {

constexpr std::string_view kSettingsEncodeFailed = "Could not encode local settings: ";
constexpr std::string_view kSettingsSaveFailed = "Could not save local settings: ";

// Opening one more array or object than this fails.
constexpr int kMaxSettingsNesting = 127;

constexpr std::array<int64_t, 9> kRetentionDays = {0, 1, 7, 14, 30, 60, 90, 180, 365};
constexpr std::array<int64_t, 4> kIdleMinutes = {5, 10, 15, 30};

// A JSON integer (not a fraction, not a text) that fits 64 signed bits.
std::optional<int64_t> integer_member(const json& settings, std::string_view key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return std::nullopt;
}

// The member when it is one of `allowed`, else `fallback`, put back as an
// integer.
template <std::size_t N>
void force_choice(json& settings, std::string_view key, const std::array<int64_t, N>& allowed, int64_t fallback) {
  const auto value = integer_member(settings, key);
  const bool offered = value && std::find(allowed.begin(), allowed.end(), *value) != allowed.end();
  settings[std::string(key)] = offered ? *value : fallback;
}

}  // namespace

json default_identity_settings() {
  // Built once: every reader copies it, and a copy is far cheaper than
  // building the object from its initializer list again.
  static const json defaults{
      {"soundsEnabled", false},         {"alertsEnabled", true},
      {"compactRoster", false},         {"muteAll", false},
      {"presenceNoticesEnabled", true}, {"awayAutoReply", true},
      {"shareIdleStatus", false},       {"idleMinutes", kDefaultIdleMinutes},
      {"messageRetentionDays", 0},      {"soundIncoming", "none"},
      {"soundOutgoing", "none"},        {"soundBuddyOnline", "none"},
      {"soundBuddyOffline", "none"},    {"volumeIncoming", 75},
      {"volumeOutgoing", 75},           {"volumeBuddyOnline", 75},
      {"volumeBuddyOffline", 75},
  };
  return defaults;
}

json normalize_identity_settings(const json& stored) {
  json settings = default_identity_settings();
  if (!stored.is_object()) return settings;
  for (const auto& [key, value] : stored.items()) settings[key] = value;
  return settings;
}

lumerk::Result<json, std::string> parse_settings_json(std::string_view stored_text) {
  bool too_deep = false;
  const json::parser_callback_t guard = [&too_deep](int depth, json::parse_event_t event, json&) {
    // `depth` counts the containers already open around the new one.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxSettingsNesting)
      too_deep = true;
    return !too_deep;
  };
  json parsed = json::parse(stored_text.begin(), stored_text.end(), guard, /*allow_exceptions=*/false);
  if (too_deep) return err(std::string("nesting deeper than 127 levels"));
  if (parsed.is_discarded()) return err(std::string("not one JSON value"));
  return parsed;
}

json stored_identity_settings(std::string_view stored_text) {
  auto parsed = parse_settings_json(stored_text);
  if (!parsed) return default_identity_settings();
  return normalize_identity_settings(*parsed);
}

lumerk::Result<json, std::string> save_identity_settings(MessengerServiceState& state, const json& body) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));

  json settings = normalize_identity_settings(body);
  force_choice(settings, "messageRetentionDays", kRetentionDays, 0);
  force_choice(settings, "idleMinutes", kIdleMinutes, kDefaultIdleMinutes);

  std::string text;
  try {
    text = settings.dump();
  } catch (const json::exception& e) {
    return err(std::string(kSettingsEncodeFailed) + e.what());
  }

  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto saved = identity_rows::save_settings(**connection, context->user_id, text, now_rfc3339());
    if (!saved) return err(std::string(kSettingsSaveFailed) + saved.error().to_string());
  }

  // A shorter retention takes effect before the answer.
  if (auto cleaned = run_history_retention_cleanup(state, true); !cleaned) {
    return err(std::move(cleaned.error()));
  }
  return json{{"ok", true}, {"settings", std::move(settings)}};
}

}  // namespace messenger
