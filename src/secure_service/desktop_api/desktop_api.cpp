#include "src/secure_service/desktop_api/desktop_api.h"

#include <fmt/format.h>

#include "lumerk_tools/log_unwrap.h"
#include "src/secure_service/desktop_api/contact_actions.h"
#include "src/secure_service/desktop_api/conversation_actions.h"
#include "src/secure_service/desktop_api/group_actions.h"
#include "src/secure_service/desktop_api/list_actions.h"
#include "src/secure_service/desktop_api/message_actions.h"
#include "src/secure_service/desktop_api/session_actions.h"
#include "src/secure_service/desktop_api/transfer_actions.h"

namespace messenger {
namespace {

// The computation a call shares with others: the same table, state, action
// and signed-in user (or nobody).
std::string flight_key(const void* table, const MessengerServiceState& state, std::string_view action,
                       const std::optional<int64_t>& user) {
  return fmt::format("{}/{}/{}/{}", table, static_cast<const void*>(&state), action,
                     user ? fmt::format("{}", *user) : std::string("-"));
}

// The call a handler receives: one record, shared by whoever holds it for
// the action's whole run, never copied between coroutine frames.
std::shared_ptr<const ActionCall> make_call(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                            std::string_view action, ActionArguments arguments) {
  auto call = std::make_shared<ActionCall>();
  call->state = std::move(state);
  call->network = std::move(network);
  call->action = std::string(action);
  call->arguments = std::move(arguments);
  return call;
}

lumerk::Awaitable<ApiAnswer> answered(ApiAnswer answer) { co_return answer; }

// The handler's answer, or its failure's sentence (a handler whose step
// can fail to reach a peer's devices words it: route_step_outcome).
lumerk::Awaitable<ApiAnswer> run_action(const ActionRow& row, std::shared_ptr<const ActionCall> call) {
  ActionOutcome outcome = co_await row.handler(call);
  co_return outcome ? ApiAnswer(write_answer(*outcome)) : ApiAnswer(lumerk::err(std::move(outcome.error())));
}

}  // namespace

ActionTable ActionTable::standard() {
  ActionTable table;
  for (std::vector<ActionRow> rows :
       {session_action_rows(), message_action_rows(), conversation_action_rows(), list_action_rows(),
        transfer_action_rows(), contact_action_rows(), group_action_rows()}) {
    for (ActionRow& row : rows) table.rows_.push_back(std::move(row));
  }
  for (const ActionRow& row : table.rows_) {
    if (row.handler) continue;
    lumerk::Result<void, std::string> missing = lumerk::err("no handler for the local action " + std::string(row.name));
    lumerk::unwrap_or_log(std::move(missing));
  }
  return table;
}

const ActionRow* ActionTable::find(std::string_view name) const {
  for (const ActionRow& row : rows_)
    if (row.name == name) return &row;
  return nullptr;
}

void ActionTable::install(std::string_view name, ActionHandler handler) {
  if (!handler) {
    lumerk::Result<void, std::string> empty = lumerk::err("an empty handler for the local action " + std::string(name));
    lumerk::unwrap_or_log(std::move(empty));
  }
  for (ActionRow& row : rows_) {
    if (row.name == name) {
      row.handler = std::move(handler);
      return;
    }
  }
  lumerk::Result<void, std::string> missing = lumerk::err("no local action named " + std::string(name));
  lumerk::unwrap_or_log(std::move(missing));
}

const ActionTable& standard_action_table() {
  static const ActionTable table = ActionTable::standard();
  return table;
}

lumerk::Result<PreparedAction, std::string> prepare_action(const ActionTable& table, std::string_view action,
                                                           const nlohmann::json& body, const ActionParams& params) {
  const ActionRow* row = table.find(action);
  if (!row) return lumerk::err(std::string(kUnsupportedAction) + std::string(action));
  auto arguments = read_arguments(row->arguments, body, params);
  if (!arguments) return lumerk::err(std::move(arguments.error()));
  return PreparedAction{row, std::move(*arguments)};
}

// Reads the arguments at once and hands back the action's awaitable, so no
// coroutine frame keeps locals across an early return (which GCC 12 may
// destroy twice).
lumerk::Awaitable<ApiAnswer> dispatch_action(const ActionTable& table, SingleFlight& flights,
                                             std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                             std::string action, std::optional<nlohmann::json> body,
                                             std::optional<ActionParams> params) {
  auto prepared =
      prepare_action(table, action, body ? *body : nlohmann::json::object(), params ? *params : ActionParams{});
  body.reset();
  params.reset();
  if (!prepared) return answered(lumerk::err(std::move(prepared.error())));
  const ActionRow& row = *prepared->row;
  auto call = make_call(state, std::move(network), action, std::move(prepared->arguments));
  if (!row.single_flight) return run_action(row, std::move(call));
  auto user = state->context.with(
      [](const std::optional<SecureContext>& c) { return c ? std::optional<int64_t>(c->user_id) : std::nullopt; });
  return flights.run(flight_key(&table, *state, action, user), [&row, call] { return run_action(row, call); });
}

lumerk::Awaitable<ApiAnswer> desktop_api(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                         std::string action, std::string method, std::optional<nlohmann::json> body,
                                         std::optional<ActionParams> params) {
  (void)method;
  static SingleFlight flights;
  co_return co_await dispatch_action(standard_action_table(), flights, std::move(state), std::move(network),
                                     std::move(action), std::move(body), std::move(params));
}

}  // namespace messenger
