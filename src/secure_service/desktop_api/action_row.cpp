#include "src/secure_service/desktop_api/action_row.h"

#include <utility>

namespace messenger {

lumerk::Awaitable<ActionOutcome> json_step_outcome(
    lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> step) {
  lumerk::Result<nlohmann::json, std::string> answer = co_await std::move(step);
  co_return json_outcome(std::move(answer));
}

}  // namespace messenger
