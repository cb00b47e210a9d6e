#include "src/secure_service/directory/identity_publication.h"

#include <string_view>

#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/identity_rows.h"

namespace messenger {

namespace {

using lumerk::err;
using Bytes = std::vector<uint8_t>;
using Step = lumerk::Result<void, std::string>;
using Published = lumerk::Result<void, NetworkError>;

// The monotonic now of the process's clock source (a test's manual clock).
MonotonicInstant monotonic_now() {
  return MonotonicInstant(std::chrono::nanoseconds(lumerk::clock_source().steady_ns()));
}

int64_t unix_seconds_now() { return static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000); }

// Whether this run may publish; when it may, the instant is stored first.
bool pass_throttle(MessengerServiceState& state) {
  const MonotonicInstant now = monotonic_now();
  return state.publication_marker.with([&](std::optional<MonotonicInstant>& marker) {
    if (marker && now - *marker < kPublicationThrottle) return false;
    marker = now;
    return true;
  });
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The JSON of this device's rendezvous record naming `directory_key`, with
// the presence read now; `encode_failure` prefixes an encoder's error.
lumerk::Result<std::string, std::string> rendezvous_json(MessengerServiceState& state, const SecureContext& context,
                                                         const std::string& directory_key, const Bytes& route_blob,
                                                         std::string_view encode_failure) {
  auto presence = read_own_presence(state);
  if (!presence) return err(std::move(presence.error()));
  const std::optional<std::string> idle_since = state.idle_since.get();
  RendezvousClock clock;
  clock.updated_at = unix_seconds_now();
  clock.read_after = unix_seconds_now();
  auto record = own_rendezvous_record(state, context, device_name(), directory_key, route_blob,
                                      StoredPresence{presence->first, presence->second}, idle_since, clock);
  if (!record) return err(std::move(record.error()));
  auto json = serialize_rendezvous_record(*record);
  if (!json) return err(std::string(encode_failure) + json.error().text);
  return std::move(*json);
}

// rendezvous_json on the blocking pool (the presence read opens the database).
lumerk::Awaitable<lumerk::Result<std::string, std::string>> rendezvous_json_task(
    std::shared_ptr<MessengerServiceState> state, SecureContext context, std::string directory_key, Bytes route_blob,
    std::string_view encode_failure) {
  auto call = [state, context = std::move(context), directory_key = std::move(directory_key),
               route_blob = std::move(route_blob),
               encode_failure] { return rendezvous_json(*state, context, directory_key, route_blob, encode_failure); };
  auto op = lumerk::run_blocking("rendezvous record", std::move(call));
  co_return co_await std::move(op);
}

// The rendezvous record's two vault entries, the owner's only after the
// record key's was written.
lumerk::Awaitable<Step> write_rendezvous_entries(std::shared_ptr<MessengerServiceState> state, int64_t user_id,
                                                 std::string device_id, OwnedRecordTexts texts) {
  auto call = [state, user_id, device_id = std::move(device_id), texts = std::move(texts)]() -> Step {
    VaultWrite key = write_rendezvous_record_key(*state, user_id, device_id, texts.record_key);
    if (!key) return key;
    return write_rendezvous_owner_key(*state, user_id, device_id, texts.owner_keypair);
  };
  auto op = lumerk::run_blocking("rendezvous vault entries", std::move(call));
  co_return co_await std::move(op);
}

lumerk::Awaitable<Step> write_directory_entries(std::shared_ptr<MessengerServiceState> state, int64_t user_id,
                                                OwnedRecordTexts texts) {
  auto call = [state, user_id, texts = std::move(texts)]() -> Step {
    VaultWrite key = write_identity_record_key(*state, user_id, texts.record_key);
    if (!key) return key;
    return write_identity_owner_key(*state, user_id, texts.owner_keypair);
  };
  auto op = lumerk::run_blocking("identity directory vault entries", std::move(call));
  co_return co_await std::move(op);
}

// Steps 5 to 15 of a run that got past the throttle. Every step runs only
// while no earlier one failed; the one co_return is at the end.
lumerk::Awaitable<Published> publish_records(std::shared_ptr<MessengerServiceState> state, NetworkService service,
                                             SecureContext context, Bytes route_blob) {
  std::optional<NetworkError> failure;
  OwnedRecordTexts rendezvous;
  OwnedRecordTexts directory;
  Bytes stored_directory;
  const bool rendezvous_stored = context.rendezvous_record_key && context.rendezvous_owner_keypair;

  // The first rendezvous record names the stored directory (or none).
  {
    auto building = rendezvous_json_task(state, context, context.identity_record_key.value_or(""), route_blob,
                                         "Could not encode Lumerk DHT rendezvous record: ");
    lumerk::Result<std::string, std::string> json = co_await std::move(building);
    if (!json) {
      failure = std::move(json.error());
    } else {
      std::optional<std::string> key;
      std::optional<std::string> owner;
      if (rendezvous_stored) {
        key = context.rendezvous_record_key;
        owner = context.rendezvous_owner_keypair;
      }
      auto publishing = service.publish_own_dht_record(bytes_of(*json), std::move(key), std::move(owner));
      lumerk::Result<OwnedRecordTexts, NetworkError> published = co_await std::move(publishing);
      if (!published)
        failure = std::move(published.error());
      else
        rendezvous = std::move(*published);
    }
  }
  if (!failure) {
    auto writing = write_rendezvous_entries(state, context.user_id, context.device_id, rendezvous);
    Step written = co_await std::move(writing);
    if (!written) failure = std::move(written.error());
  }
  if (!failure) {
    cache_rendezvous_credentials(*state, context.user_id, context.device_id, rendezvous.record_key,
                                 rendezvous.owner_keypair);
    state->last_rendezvous_published_at.set(now_rfc3339());
  }

  // The stored directory, when both of its credentials are stored.
  if (!failure) {
    lumerk::Result<bool, std::string> needs_stored = identity_directory_needs_stored(context);
    if (!needs_stored) {
      failure = std::move(needs_stored.error());
    } else if (*needs_stored) {
      auto reading = service.read_dht_record_value(*context.identity_record_key);
      lumerk::Result<DhtRecordValue, NetworkError> read = co_await std::move(reading);
      if (!read)
        failure = std::move(read.error());
      else
        stored_directory = std::move(read->data);
    }
  }
  if (!failure) {
    lumerk::Result<IdentityDirectory, std::string> merged =
        build_identity_directory(context, device_name(), rendezvous.record_key, stored_directory, unix_seconds_now());
    if (!merged) {
      failure = std::move(merged.error());
    } else if (auto encoded = serialize_identity_directory(*merged); !encoded) {
      failure = "Could not encode Lumerk identity directory: " + encoded.error().text;
    } else {
      auto publishing = service.publish_own_dht_record(bytes_of(*encoded), context.identity_record_key,
                                                       context.identity_owner_keypair);
      lumerk::Result<OwnedRecordTexts, NetworkError> published = co_await std::move(publishing);
      if (!published)
        failure = std::move(published.error());
      else
        directory = std::move(*published);
    }
  }
  if (!failure) {
    auto writing = write_directory_entries(state, context.user_id, directory);
    Step written = co_await std::move(writing);
    if (!written)
      failure = std::move(written.error());
    else
      cache_identity_directory_credentials(*state, context.user_id, directory.record_key, directory.owner_keypair);
  }

  // The rendezvous record again when it does not yet name this directory.
  if (!failure && context.identity_record_key != directory.record_key) {
    auto building = rendezvous_json_task(state, context, directory.record_key, route_blob,
                                         "Could not encode identity-linked Lumerk rendezvous record: ");
    lumerk::Result<std::string, std::string> json = co_await std::move(building);
    if (!json) {
      failure = std::move(json.error());
    } else {
      auto publishing =
          service.publish_own_dht_record(bytes_of(*json), rendezvous.record_key, rendezvous.owner_keypair);
      lumerk::Result<OwnedRecordTexts, NetworkError> published = co_await std::move(publishing);
      if (!published) failure = std::move(published.error());
    }
  }
  if (!failure) state->last_route_registered_at.set(now_rfc3339());

  Published outcome;
  if (failure) outcome = err(std::move(*failure));
  co_return outcome;
}

lumerk::Awaitable<Published> publish_identity_directory_run(std::optional<Bytes> route_blob,
                                                            std::shared_ptr<MessengerServiceState> state,
                                                            NetworkService service) {
  Published outcome;
  if (route_blob && !route_blob->empty()) {
    lumerk::Result<SecureContext, std::string> context = active_secure_context(*state);
    if (!context) {
      outcome = err(NetworkError(std::move(context.error())));
    } else if (context->identity_keypair && pass_throttle(*state)) {
      auto publishing = publish_records(state, std::move(service), std::move(*context), std::move(*route_blob));
      outcome = co_await std::move(publishing);
    }
  }
  co_return outcome;
}

}  // namespace

lumerk::Result<std::pair<std::string, std::string>, std::string> read_own_presence(MessengerServiceState& state) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto row = identity_rows::presence(**connection, context->user_id);
  if (!row) return err("Could not read local presence: " + row.error().to_string());
  return std::move(*row);
}

lumerk::Awaitable<lumerk::Result<void, NetworkError>> publish_identity_directory(
    std::optional<std::vector<uint8_t>> route_blob, std::shared_ptr<MessengerServiceState> state,
    NetworkService service) {
  return publish_identity_directory_run(std::move(route_blob), std::move(state), std::move(service));
}

}  // namespace messenger
