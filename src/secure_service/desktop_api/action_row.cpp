#include "src/secure_service/desktop_api/action_row.h"

#include <string>
#include <utility>

#include "src/secure_service/desktop_api/failure_sentences.h"

namespace messenger {

lumerk::Awaitable<ActionOutcome> json_step_outcome(
    lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> step) {
  lumerk::Result<nlohmann::json, std::string> answer = co_await std::move(step);
  co_return json_outcome(std::move(answer));
}

lumerk::Awaitable<ActionOutcome> route_step_outcome(
    std::string_view action, lumerk::Awaitable<lumerk::Result<nlohmann::json, RouteFailure>> step) {
  const std::string name(action);
  lumerk::Result<nlohmann::json, RouteFailure> answer = co_await std::move(step);
  if (!answer) co_return lumerk::err(action_failure_sentence(name, answer.error()));
  co_return AnswerValue(std::move(*answer));
}

}  // namespace messenger
