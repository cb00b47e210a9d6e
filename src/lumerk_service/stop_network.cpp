#include "src/lumerk_service/stop_network.h"

#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/rendezvous_record.h"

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
  auto record = own_offline_rendezvous_record(state, *context, device_name(), directory->value_or(""), clock);
  if (!record) return std::nullopt;
  auto json = serialize_rendezvous_record(*record);
  if (!json) return std::nullopt;
  return OfflinePublication{Bytes(json->begin(), json->end()), std::move(**key), std::move(**owner)};
}

}  // namespace

void stop_network(const NetworkService& service, ShellHandle shell) {
  if (service.stopping->exchange(true)) return;
  service.set_network_state(NetworkPhase::stopping, std::string(kNetworkStopping));
  std::optional<NodeHandle> taken;
  service.node->with([&](std::optional<NodeHandle>& slot) { taken.swap(slot); });
  lumerk::spawn_unjoined("shutdown_network", shutdown_network(std::move(taken), std::move(shell), service.start_task));
}

lumerk::Awaitable<void> shutdown_network(std::optional<NodeHandle> node, ShellHandle shell,
                                         std::shared_ptr<StartTaskState> start_task) {
  if (!node && start_task) {
    // The node is still starting: the start task sees the stop and shuts
    // down what it made; the program ends after it.
    auto starting = start_task->ended();
    co_await std::move(starting);
  }
  if (node) {
    if (node->route_id) {
      lumerk::APIResult<void> released = node->api.release_private_route(*node->route_id);
      if (!released)
        write_error_line("[Lumerk] release_private_route failed during shutdown: " + released.error().to_string());
    }
    auto detaching = node->api.detach();
    lumerk::APIResult<void> detached = co_await std::move(detaching);
    if (!detached) write_error_line("[Lumerk] detach during shutdown: " + detached.error().to_string());
    lumerk::LumerkAPI api = std::move(node->api);
    node.reset();
    auto shutting = std::move(api).shutdown();
    co_await std::move(shutting);
  }
  if (shell) shell(0);
  shell = nullptr;
}

lumerk::Awaitable<void> publish_offline_rendezvous_record(std::shared_ptr<MessengerServiceState> state,
                                                          NetworkService service) {
  auto building = lumerk::run_blocking("offline rendezvous record", [state] { return offline_publication(*state); });
  std::optional<OfflinePublication> offline = co_await std::move(building);
  if (offline) {
    // Whatever the publication reports, nothing is logged or stored.
    auto publishing = service.publish_own_dht_record(std::move(offline->json), std::move(offline->record_key),
                                                     std::move(offline->owner_keypair));
    (void)co_await std::move(publishing);
  }
}

lumerk::Awaitable<void> quit_app(ShellHandle shell, std::shared_ptr<MessengerServiceState> state,
                                 NetworkService service) {
  auto announcing = publish_offline_rendezvous_record(std::move(state), service);
  co_await std::move(announcing);
  stop_network(service, std::move(shell));
}

}  // namespace messenger
