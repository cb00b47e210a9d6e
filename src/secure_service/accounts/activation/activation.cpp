#include "src/secure_service/accounts/activation/activation.h"

#include <cstdio>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/settings/identity_settings.h"

namespace messenger {

using lumerk::err;
using nlohmann::json;

namespace {

json nullable_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Without an active identity: nobody is signed in, the default settings.
json anonymous_snapshot() {
  return json{{"authenticated", false},
              {"user", nullptr},
              {"localIdentity", nullptr},
              {"settings", default_identity_settings()}};
}

void log_line(std::string_view lead, const std::string& cause) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(lead.size()), lead.data(), cause.c_str());
}

}  // namespace

json secure_status_value(const SecureStatus& status) {
  return json{{"ready", status.ready},
              {"fingerprint", nullable_text(status.fingerprint)},
              {"deviceId", nullable_text(status.device_id)},
              {"reason", nullable_text(status.reason)},
              {"transport", status.transport},
              {"encryption", status.encryption}};
}

lumerk::Result<json, std::string> activate_local_identity(MessengerServiceState& state) {
  state.start_up_activation.wait();
  auto signed_out = read_sign_out_flag(state);
  if (!signed_out) return err(std::move(signed_out.error()));
  if (*signed_out) {
    json snapshot = anonymous_snapshot();
    snapshot["secure"] = secure_status_value(secure_status(state));
    return snapshot;
  }

  auto active = read_active_identity(state);
  if (!active) return err(std::move(active.error()));
  if (!*active) return anonymous_snapshot();
  const LocalIdentity& identity = **active;
  json settings = stored_identity_settings(identity.settings_json);

  // A context already in the slot stays, whichever identity it is of.
  const bool empty = state.context.with([](const std::optional<SecureContext>& slot) { return !slot; });
  if (empty) {
    if (auto loaded = load_identity_key(state, identity); !loaded) return err(std::move(loaded.error()));
  }

  if (auto cleaned = state.run_history_retention_cleanup(state, false); !cleaned) {
    log_line(kRetentionPending, cleaned.error());
  }

  return json{{"authenticated", true},
              {"user",
               {{"id", identity.user_id},
                {"username", identity.username},
                {"status", identity.status},
                {"awayMessage", identity.away_message}}},
              {"localIdentity", {{"id", identity.user_id}, {"username", identity.username}}},
              {"settings", std::move(settings)},
              {"secure", secure_status_value(secure_status(state))}};
}

void activate_identity_at_start_up(MessengerServiceState& state) {
  auto signed_out = read_sign_out_flag(state);
  if (!signed_out) return log_line(kActivationPending, signed_out.error());
  if (*signed_out) return;
  auto active = read_active_identity(state);
  if (!active) return log_line(kActivationPending, active.error());
  if (!*active) return;
  if (auto loaded = load_identity_key(state, **active); !loaded) log_line(kActivationPending, loaded.error());
}

std::function<void()> start_up_activation_job(std::shared_ptr<MessengerServiceState> state) {
  state->start_up_activation.close();
  // Opens the gate once the job has run, or when it goes without running.
  std::shared_ptr<void> opener(nullptr, [state](void*) { state->start_up_activation.open(); });
  return [state = std::move(state), opener = std::move(opener)]() mutable {
    activate_identity_at_start_up(*state);
    opener.reset();
  };
}

}  // namespace messenger
