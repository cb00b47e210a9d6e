// One row of the local action table: an action's name, the arguments it
// reads in order, and its handler. Each action file exports its own rows
// with their handlers; desktop_api.cpp joins them into the table.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/desktop_api/answer.h"
#include "src/secure_service/desktop_api/arguments.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// What a handler receives: the shared state, the network service, the
// action's name and its arguments as read.
struct ActionCall {
  std::shared_ptr<MessengerServiceState> state;
  NetworkService network;
  std::string action;
  ActionArguments arguments;
};

using ActionOutcome = lumerk::Result<AnswerValue, std::string>;
// A service's JSON answer or its failure text, as the action's outcome.
inline ActionOutcome json_outcome(lumerk::Result<nlohmann::json, std::string> answer) {
  if (!answer) return lumerk::err(std::move(answer.error()));
  return AnswerValue(std::move(*answer));
}
// The outcome of one awaited service step that answers JSON.
lumerk::Awaitable<ActionOutcome> json_step_outcome(lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> step);
// The same for a step that can fail to reach a peer's devices, its failure
// worded for the action `action` (action_failure_sentence).
lumerk::Awaitable<ActionOutcome> route_step_outcome(
    std::string_view action, lumerk::Awaitable<lumerk::Result<nlohmann::json, RouteFailure>> step);
// The call is shared, not copied, into the handler's coroutine.
using ActionHandler = std::function<lumerk::Awaitable<ActionOutcome>(std::shared_ptr<const ActionCall>)>;

struct ActionRow {
  std::string_view name;
  std::vector<ArgumentSpec> arguments;
  ActionHandler handler;
  // Concurrent calls of this action while one user (or nobody) is signed in
  // share one computation.
  bool single_flight = false;
};

}  // namespace messenger
