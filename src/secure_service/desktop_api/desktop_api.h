// The local action dispatcher: the page's one request command names a
// local action, whose arguments the dispatcher reads from the request body
// or the parameters in the order of the action table, then runs the
// action's handler and answers one JSON text or one error text.
//
// The dispatcher keeps no state of a call; concurrent reads of the lists
// and the session share one computation (single_flight.h). No lock is held
// across an await; no call is cancelled.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/desktop_api/answer.h"
#include "src/secure_service/desktop_api/arguments.h"
#include "src/secure_service/desktop_api/single_flight.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kUnsupportedAction = "Unsupported local Messenger action: ";

class ActionTable {
 public:
  // The forty-one local actions, the rows of each action file joined.
  static ActionTable standard();

  // The row named exactly `name`; none for any other text.
  const ActionRow* find(std::string_view name) const;
  std::span<const ActionRow> rows() const { return rows_; }
  // Replaces the handler of the row `name`, which must exist, with
  // `handler`, which must not be empty (tests put their own handlers in).
  void install(std::string_view name, ActionHandler handler);

 private:
  std::vector<ActionRow> rows_;
};

// The table desktop_api uses.
const ActionTable& standard_action_table();

// The part of a call before its action runs: the matched row and its
// arguments, or the first failure's text. An absent body is an empty
// object, absent parameters an empty map.
struct PreparedAction {
  const ActionRow* row;
  ActionArguments arguments;
};
lumerk::Result<PreparedAction, std::string> prepare_action(const ActionTable& table, std::string_view action,
                                                           const nlohmann::json& body, const ActionParams& params);

// One call through `table`, sharing computations through `flights`.
lumerk::Awaitable<ApiAnswer> dispatch_action(const ActionTable& table, SingleFlight& flights,
                                             std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                             std::string action, std::optional<nlohmann::json> body,
                                             std::optional<ActionParams> params);

// The page's command. `method` is accepted and never consulted.
lumerk::Awaitable<ApiAnswer> desktop_api(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                         std::string action, std::string method, std::optional<nlohmann::json> body,
                                         std::optional<ActionParams> params);

}  // namespace messenger
