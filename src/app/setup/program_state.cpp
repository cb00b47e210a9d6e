#include "src/app/setup/program_state.h"

#include <utility>

#include "src/app/app_config.h"
#include "src/secure_service/accounts/vault/secret_service_check.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace tarnwick_app {

lumerk::Result<std::shared_ptr<messenger::MessengerServiceState>, std::string> open_program_state(
    const std::string& path) {
  auto state = messenger::init_local_schema(path);
  if (!state) return lumerk::err(std::move(state.error()));
  messenger::MessengerServiceState& s = **state;
  s.program_version = std::string(app_config::program_version());
  s.secret_service = std::make_shared<messenger::SecretServiceCheck>(s.vault_application);
  return std::move(*state);
}

}  // namespace tarnwick_app
