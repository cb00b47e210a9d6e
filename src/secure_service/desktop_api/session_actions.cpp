#include "src/secure_service/desktop_api/session_actions.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/settings/history_retention.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/accounts/vault/secret_service_check.h"
#include "src/secure_service/contacts/contact_answers.h"
#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/directory/publication_tasks.h"
#include "src/secure_service/groups/bootstrap_queue.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using CallPtr = std::shared_ptr<const ActionCall>;
using SessionStep = lumerk::Result<void, std::string>;

// Signed in, the answer also carries the network's state for the buddy
// list and the Security pane, all from one reading ("network": "line",
// what to say while this device cannot reach its contacts privately, else
// null; "privateRouteActive"; "status", the tray's first line). Signed out,
// it says why the vault cannot be used when the session has no usable
// Secret Service ("secretServiceMissing"), so that the sign-in view names
// the cause before anything is tried.
void add_network_state(json& session, const NetworkService& network) {
  const NetworkState now = network.network_state();
  std::optional<std::string> line = network_state_line(now);
  session["network"] = json{{"line", line ? json(*line) : json(nullptr)},
                            {"privateRouteActive", now.private_route_active},
                            {"status", now.status}};
}

lumerk::Result<json, std::string> session_answer(MessengerServiceState& state, const NetworkService& network) {
  auto session = activate_local_identity(state);
  if (!session) return session;
  if (session->value("authenticated", false) == true) {
    add_network_state(*session, network);
  } else if (state.secret_service) {
    if (auto missing = state.secret_service->last()) (*session)["secretServiceMissing"] = std::move(*missing);
  }
  return session;
}

lumerk::Awaitable<ActionOutcome> session_action(CallPtr call) {
  auto activating = lumerk::run_blocking(
      "session", [state = call->state, network = call->network] { return session_answer(*state, network); });
  lumerk::Result<json, std::string> session = co_await std::move(activating);
  co_return json_outcome(std::move(session));
}

// The identity of that name signed in (or made, with `sign_up`) and the
// session object after its activation: the sign-in answer without the
// publication. Blocking.
lumerk::Result<json, std::string> signed_in_answer(MessengerServiceState& state, const NetworkService& network,
                                                   bool sign_up, const std::string& name) {
  // Without a usable Secret Service the vault would wait for one that never
  // answers: refused at once, with the cause.
  if (state.secret_service) {
    if (auto missing = state.secret_service->missing_text()) return err(std::move(*missing));
  }
  SessionResult secure = sign_up ? sign_up_local_identity(state, name) : sign_in_local_identity(state, name);
  if (!secure) return err(std::move(secure.error()));
  // A failed activation is the answer; the identity stays signed in.
  auto session = activate_local_identity(state);
  if (!session) return err(std::move(session.error()));
  json answer = json::object();
  answer["message"] = kIdentityReady;
  answer["ok"] = true;
  answer["secure"] = secure_status_value(*secure);
  add_network_state(*session, network);
  answer["session"] = std::move(*session);
  return answer;
}

// After the answer is made the identity's records are published in the
// background, with the route the node holds now (none without one), then,
// unless that failed, the contact rows that waited for them go.
lumerk::Awaitable<ActionOutcome> sign_in_action(CallPtr call, bool sign_up) {
  auto signing_in = lumerk::run_blocking("sign in", [state = call->state, network = call->network, sign_up,
                                                     name = call->arguments.text_or_empty("displayName")] {
    return signed_in_answer(*state, network, sign_up, name);
  });
  lumerk::Result<json, std::string> answer = co_await std::move(signing_in);
  if (answer) {
    lumerk::spawn_unjoined("identity publication",
                           sign_in_publication_task(call->state, call->network.current_route_blob(), call->network));
  }
  co_return json_outcome(std::move(answer));
}

lumerk::Awaitable<ActionOutcome> logout_action(CallPtr call) {
  auto announcing = publish_offline_rendezvous_record(call->state, call->network);
  co_await std::move(announcing);
  auto signing_out = sign_out_local_identity_task(call->state);
  SessionStep signed_out = co_await std::move(signing_out);
  ActionOutcome outcome = AnswerValue(json{{"ok", true}});
  if (!signed_out) outcome = err(std::move(signed_out.error()));
  co_return outcome;
}

lumerk::Awaitable<ActionOutcome> save_settings_action(CallPtr call) {
  const json* body = call->arguments.value("settings");
  auto saving = lumerk::run_blocking("save settings", [state = call->state, body = body ? *body : json::object()] {
    return save_identity_settings(*state, body);
  });
  lumerk::Result<json, std::string> saved = co_await std::move(saving);
  co_return json_outcome(std::move(saved));
}

// The heartbeat's first two steps: the presence, then the idle time when
// the page gave its last activity. Blocking.
SessionStep store_presence(MessengerServiceState& state, const std::string& status, const std::string& away_message,
                           std::optional<int64_t> last_activity_ms) {
  if (auto stored = update_presence_status(state, status, away_message); !stored) return stored;
  if (last_activity_ms) return read_identity_profile(state, *last_activity_ms);
  return {};
}

// What rides on a published heartbeat; each failure is one line.
lumerk::Awaitable<void> heartbeat_upkeep(std::shared_ptr<MessengerServiceState> state, NetworkService network) {
  auto cleaning =
      lumerk::run_blocking("history retention", [state] { return run_history_retention_cleanup(*state, false); });
  lumerk::Result<int64_t, std::string> cleaned = co_await std::move(cleaning);
  if (!cleaned) write_error_line(std::string(kRetentionPending) + cleaned.error());
  auto resending = resend_due_contact_rows(state, network);
  co_await std::move(resending);
  auto serving = group_bootstrap_retry_pass(state, network);
  SessionStep served = co_await std::move(serving);
  if (!served) write_error_line(std::string(kGroupBootstrapRetryPending) + served.error());
}

lumerk::Awaitable<ActionOutcome> heartbeat_action(CallPtr call) {
  auto storing = lumerk::run_blocking(
      "heartbeat presence",
      [state = call->state, status = call->arguments.text_or_empty("status"),
       away = call->arguments.text_or_empty("awayMessage"), last_activity = call->arguments.integer("lastActivityMs")] {
        return store_presence(*state, status, away, last_activity);
      });
  SessionStep stored = co_await std::move(storing);
  ActionOutcome outcome = AnswerValue(json{{"ok", true}});
  if (!stored) {
    outcome = err(std::move(stored.error()));
  } else {
    auto publishing = publish_identity_directory(call->network.current_route_blob(), call->state, call->network);
    lumerk::Result<void, NetworkError> published = co_await std::move(publishing);
    if (!published) {
      outcome = err(std::move(published.error().text));
    } else {
      auto upkeep = heartbeat_upkeep(call->state, call->network);
      co_await std::move(upkeep);
    }
  }
  co_return outcome;
}

}  // namespace

lumerk::Awaitable<void> sign_in_publication_task(std::shared_ptr<MessengerServiceState> state,
                                                 std::optional<std::vector<uint8_t>> route_blob,
                                                 NetworkService network) {
  auto publishing = publish_identity_task(state, std::move(route_blob), network);
  const bool published = co_await std::move(publishing);
  if (published) {
    auto resending = resend_due_contact_rows(std::move(state), std::move(network));
    co_await std::move(resending);
  }
}

std::vector<ActionRow> session_action_rows() {
  using K = ArgumentKind;
  const std::vector<ArgumentSpec> sign_in = {{K::sign_in_name, "displayName"}};
  return {
      {"session", {}, [](CallPtr call) { return session_action(std::move(call)); }, true},
      {"identity_sign_in", sign_in, [](CallPtr call) { return sign_in_action(std::move(call), false); }},
      {"login", sign_in, [](CallPtr call) { return sign_in_action(std::move(call), false); }},
      {"identity_sign_up", sign_in, [](CallPtr call) { return sign_in_action(std::move(call), true); }},
      {"logout", {}, [](CallPtr call) { return logout_action(std::move(call)); }},
      {"save_settings",
       {{K::whole_body, "settings"}},
       [](CallPtr call) { return save_settings_action(std::move(call)); }},
      {"heartbeat",
       {{K::optional_text, "status", "online"},
        {K::optional_text, "awayMessage", ""},
        {K::optional_json_integer, "lastActivityMs"}},
       [](CallPtr call) { return heartbeat_action(std::move(call)); }},
  };
}

}  // namespace messenger
