#include "src/secure_service/directory/publication_tasks.h"

#include <string>
#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/directory/identity_publication.h"

namespace messenger {

lumerk::Awaitable<bool> publish_identity_task(std::shared_ptr<MessengerServiceState> state,
                                              std::optional<std::vector<uint8_t>> route_blob, NetworkService service) {
  auto publishing = publish_identity_directory(std::move(route_blob), std::move(state), std::move(service));
  lumerk::Result<void, NetworkError> published = co_await std::move(publishing);
  if (!published) write_error_line(std::string(kBackgroundPublicationPending) + published.error().text);
  co_return published.has_value();
}

}  // namespace messenger
