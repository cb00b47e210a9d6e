#include "src/lib/update/update_commands.h"

#include "src/lib/update/updater.h"

namespace tarnwick_app {

lumerk::Awaitable<CommandAnswer> desktop_check_update(std::shared_ptr<CommandCall> call) {
  (void)call;
  auto answering = update::check_update_answer(update::build_update_settings());
  auto answer = co_await std::move(answering);
  co_return answer;
}

}  // namespace tarnwick_app
