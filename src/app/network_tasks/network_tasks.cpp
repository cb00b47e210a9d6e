#include "src/app/network_tasks/network_tasks.h"

#include <string>
#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/contacts/contact_answers.h"
#include "src/secure_service/desktop_api/transfer_actions.h"
#include "src/secure_service/directory/identity_publication.h"

namespace messenger {

lumerk::Awaitable<void> register_rendezvous_task(std::shared_ptr<MessengerServiceState> state,
                                                 std::vector<uint8_t> route_blob, NetworkService service) {
  // The route is registered for the identity the start-up activates: while
  // that still reads the keyring, the registration waits for it.
  if (!state->start_up_activation.is_open()) {
    auto waiting = lumerk::run_blocking("start-up activation", [state] { state->start_up_activation.wait(); });
    co_await std::move(waiting);
  }
  // A new route replaces one peers can no longer reach: never held off.
  state->publication_marker.set(std::nullopt);
  auto publishing = publish_identity_directory(std::move(route_blob), state, service);
  lumerk::Result<void, NetworkError> published = co_await std::move(publishing);
  if (!published) {
    write_error_line("[Secure] DHT rendezvous registration pending: " + published.error().text);
  } else {
    // A contact request made before this device's first publication is
    // still due: it goes now, not at the next heartbeat.
    auto resending = resend_due_contact_rows(std::move(state), std::move(service));
    co_await std::move(resending);
  }
}

lumerk::Awaitable<void> restored_identity_publish_task(std::shared_ptr<MessengerServiceState> state,
                                                       NetworkService service) {
  auto publishing = publish_restored_identity(std::move(state), std::move(service));
  co_await std::move(publishing);
}

}  // namespace messenger
