#include "src/lib/network_tasks/network_tasks.h"

#include <string>
#include <utility>

#include "src/secure_service/network/identity_publication.h"

namespace messenger {

lumerk::Awaitable<void> register_rendezvous_task(std::shared_ptr<MessengerServiceState> state,
                                                 std::vector<uint8_t> route_blob, NetworkService service) {
  // A new route replaces one peers can no longer reach: never held off.
  state->publication_marker.set(std::nullopt);
  auto publishing = publish_identity_directory(std::move(route_blob), state, std::move(service));
  lumerk::Result<void, std::string> published = co_await std::move(publishing);
  if (!published) write_error_line("[Secure] DHT rendezvous registration pending: " + published.error());
}

lumerk::Awaitable<void> restored_identity_publish_task(std::shared_ptr<MessengerServiceState> state,
                                                       NetworkService service) {
  std::optional<std::vector<uint8_t>> route_blob = service.current_route_blob();
  auto publishing = publish_identity_directory(std::move(route_blob), std::move(state), service);
  (void)co_await std::move(publishing);
}

lumerk::Awaitable<void> quit_app(ShellHandle shell, std::shared_ptr<MessengerServiceState> state,
                                 NetworkService service) {
  auto announcing = publish_offline_rendezvous_record(std::move(state), service);
  co_await std::move(announcing);
  stop_network(service, std::move(shell));
}

}  // namespace messenger
