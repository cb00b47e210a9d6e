#include "src/secure_service/network/publication_tasks.h"

#include <string>
#include <utility>

#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/network/identity_publication.h"

namespace messenger {
namespace {

using Bytes = std::vector<uint8_t>;

// The offline record's JSON and the two stored credentials it is written
// with.
struct OfflinePublication {
  Bytes json;
  std::string record_key;
  std::string owner_keypair;
};

// None when nobody is signed in, the key pair is not loaded, a vault entry
// cannot be read or is absent, or the record cannot be built. Blocking
// (the vault).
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
  clock.updated_at = static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000);
  clock.read_after = static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000);
  auto record = build_offline_rendezvous_record(*context, device_name(), directory->value_or(""), clock);
  if (!record) return std::nullopt;
  auto json = serialize_rendezvous_record(*record);
  if (!json) return std::nullopt;
  return OfflinePublication{Bytes(json->begin(), json->end()), std::move(**key), std::move(**owner)};
}

}  // namespace

lumerk::Awaitable<void> publish_identity_task(std::shared_ptr<MessengerServiceState> state,
                                              std::optional<std::vector<uint8_t>> route_blob, NetworkService service) {
  auto publishing = publish_identity_directory(std::move(route_blob), std::move(state), std::move(service));
  lumerk::Result<void, std::string> published = co_await std::move(publishing);
  if (!published) write_error_line(std::string(kBackgroundPublicationPending) + published.error());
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

}  // namespace messenger
