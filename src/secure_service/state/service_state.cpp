#include "src/secure_service/state/service_state.h"

#include "src/secure_service/store/history_database.h"

namespace messenger {

using lumerk::err;

Result<std::shared_ptr<MessengerServiceState>, std::string> init_local_schema(const std::string& path,
                                                                              std::string vault_application) {
  auto created = create_local_schema(path);
  if (!created) return err(std::move(created.error()));
  auto state = std::make_shared<MessengerServiceState>(path, std::move(vault_application));
  // Only a saving: without it every operation still opens and closes its
  // own connection as before.
  if (auto resident = open_local_database(path))
    state->resident_connection = std::shared_ptr<Connection>(std::move(*resident));
  return state;
}

}  // namespace messenger
