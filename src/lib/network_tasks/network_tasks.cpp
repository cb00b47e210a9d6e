#include "src/lib/network_tasks/network_tasks.h"

#include <string>
#include <utility>

#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/desktop_api/transfer_actions.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/network/identity_publication.h"

namespace messenger {

namespace {

using Bytes = std::vector<uint8_t>;

int64_t unix_seconds_now() { return static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000); }

// The offline record's JSON and the two stored credentials it is written
// with.
struct OfflinePublication {
  Bytes json;
  std::string record_key;
  std::string owner_keypair;
};

// Quit's steps 1 to 5: none when nobody is signed in, the key pair is not
// loaded, a vault entry cannot be read or is absent, or the record cannot be
// built. Blocking (the vault).
std::optional<OfflinePublication> offline_publication(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context || !context->identity_keypair) return std::nullopt;
  VaultTextRead key = read_rendezvous_record_key(state, context->user_id, context->device_id);
  if (!key || !*key) return std::nullopt;
  VaultTextRead owner = rendezvous_owner_entry(state, context->user_id, context->device_id);
  if (!owner || !*owner) return std::nullopt;
  VaultTextRead directory = read_identity_record_key(state, context->user_id);
  if (!directory) return std::nullopt;
  RendezvousClock clock;
  clock.updated_at = unix_seconds_now();
  clock.read_after = unix_seconds_now();
  auto record = build_offline_rendezvous_record(*context, device_name(), directory->value_or(""), clock);
  if (!record) return std::nullopt;
  auto json = serialize_rendezvous_record(*record);
  if (!json) return std::nullopt;
  return OfflinePublication{Bytes(json->begin(), json->end()), std::move(**key), std::move(**owner)};
}

}  // namespace

lumerk::Awaitable<void> register_rendezvous_task(std::shared_ptr<MessengerServiceState> state,
                                                 std::vector<uint8_t> route_blob, NetworkService service) {
  // A new route replaces one peers can no longer reach: never held off.
  state->publication_marker.set(std::nullopt);
  auto publishing = publish_identity_directory(std::move(route_blob), state, std::move(service));
  lumerk::Result<void, std::string> published = co_await std::move(publishing);
  if (!published) write_error_line("[Secure] DHT rendezvous registration pending: " + published.error());
}

lumerk::Awaitable<void> publish_identity_task(std::shared_ptr<MessengerServiceState> state,
                                              std::optional<std::vector<uint8_t>> route_blob, NetworkService service) {
  auto publishing = publish_identity_directory(std::move(route_blob), std::move(state), std::move(service));
  lumerk::Result<void, std::string> published = co_await std::move(publishing);
  if (!published) write_error_line("[Secure] background identity rendezvous publication pending: " + published.error());
}

lumerk::Awaitable<void> restored_identity_publish_task(std::shared_ptr<MessengerServiceState> state,
                                                       NetworkService service) {
  auto publishing = publish_restored_identity(std::move(state), std::move(service));
  co_await std::move(publishing);
}

lumerk::Awaitable<void> quit_app(ShellHandle shell, std::shared_ptr<MessengerServiceState> state,
                                 NetworkService service) {
  auto building = lumerk::run_blocking("offline rendezvous record", [state] { return offline_publication(*state); });
  std::optional<OfflinePublication> offline = co_await std::move(building);
  if (offline) {
    // Whatever the publication reports, nothing is logged or stored.
    auto publishing = service.publish_own_dht_record(std::move(offline->json), std::move(offline->record_key),
                                                     std::move(offline->owner_keypair));
    (void)co_await std::move(publishing);
  }
  stop_network(service, std::move(shell));
}

}  // namespace messenger
