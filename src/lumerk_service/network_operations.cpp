// The messenger's three network operations: one app message to an imported
// private route, one owner-checked read of subkey 0 of a DHT record, and
// one write of subkey 0 of a record this device owns.
//
// Each runs on a copy of the service (the coroutine outlives the caller's
// object), takes the node's API through network_ready_check, makes one
// routing context for the call and closes or releases what it opened
// before it counts anything. A record read or a write of a stored record
// holds the record's lock from before its open to after its close. Keys
// are copied before every core call that consumes them. The node and
// metrics locks are held only inside network_ready_check and the metrics
// updates, never across an await.
#include <algorithm>
#include <chrono>
#include <utility>

#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_tools/async_tag_lock.h"
#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger {

struct DhtRecordLocks {
  lumerk::AsyncTagLockTable<lumerk::OpaqueRecordKey> table;
};

std::shared_ptr<DhtRecordLocks> make_dht_record_locks() { return std::make_shared<DhtRecordLocks>(); }

namespace {

using SendResult = lumerk::Result<void, NetworkError>;
using ReadResult = lumerk::Result<DhtRecordValue, NetworkError>;
using PublishResult = lumerk::Result<OwnedRecordTexts, NetworkError>;
using Variant = lumerk::LumerkAPIError::Variant;

constexpr std::chrono::nanoseconds kFlushTimeout = std::chrono::seconds(5);

// Values the coroutines below hand on, made outside them: GCC 12
// mishandles braced temporaries in coroutines and destroys temporaries of
// a co_await expression twice, so every awaited call is made first and
// awaited by name.
lumerk::Target private_route_target(const lumerk::RouteId& route_id) { return lumerk::Target{route_id}; }

DhtRecordValue accepted_value(lumerk::ValueData value) {
  return DhtRecordValue{std::move(value.data), value.writer.to_string()};
}

OwnedRecordTexts owned_record_texts(const lumerk::RecordKey& key, const lumerk::KeyPair& owner) {
  return OwnedRecordTexts{key.secret_text(), owner.secret_text()};
}

bool payload_size_valid(std::size_t size) { return size >= 1 && size <= kMaxNetworkPayload; }

void count_dht_failure(const NetworkService& service) {
  service.metrics->with([](NetworkMetrics& m) { ++m.dht_failures; });
}

// Same kind and the same key bytes.
bool same_public_key(const lumerk::PublicKey& a, const lumerk::PublicKey& b) {
  return a.kind() == b.kind() && std::ranges::equal(a.bytes(), b.bytes());
}

// The refusal of network_ready_check: no node.
NetworkError not_ready(std::string text) {
  NetworkError error(std::move(text));
  error.core = Variant::NotInitialized;
  return error;
}

// The routing context of one record read or write: "Lumerk is not ready."
// without a node, the context's refusal after its fixed phrase.
lumerk::Result<lumerk::RoutingContext, NetworkError> dht_routing_context(const NetworkService& service) {
  lumerk::Result<lumerk::LumerkAPI, std::string> ready = service.network_ready_check();
  if (!ready) return lumerk::err(not_ready(std::move(ready).error()));
  lumerk::APIResult<lumerk::RoutingContext> made = ready->routing_context();
  if (!made) return lumerk::err(NetworkError("Could not create Lumerk DHT routing context: ", made.error()));
  return std::move(*made);
}

lumerk::Awaitable<SendResult> send_app_message_run(NetworkService service, std::vector<uint8_t> route_blob,
                                                   std::vector<uint8_t> message) {
  if (route_blob.empty()) co_return lumerk::err(NetworkError("Recipient Lumerk route is empty."));
  if (!payload_size_valid(message.size()))
    co_return lumerk::err(
        NetworkError("Encrypted message payload is invalid (" + std::to_string(message.size()) + " bytes)."));
  lumerk::Result<lumerk::LumerkAPI, std::string> ready = service.network_ready_check();
  if (!ready) co_return lumerk::err(not_ready(std::move(ready).error()));
  const lumerk::LumerkAPI api = std::move(*ready);

  std::string route_digest = crypto::sha256_hex(route_blob);
  std::string payload_digest = crypto::sha256_hex(message);
  const uint64_t length = message.size();

  lumerk::APIResult<lumerk::RouteId> imported = api.import_remote_private_route(std::move(route_blob));
  if (!imported) co_return lumerk::err(NetworkError("Could not import recipient Lumerk route: ", imported.error()));
  const lumerk::RouteId route_id = *imported;

  SendResult outcome;
  lumerk::APIResult<lumerk::RoutingContext> context = api.routing_context();
  if (!context) {
    outcome = lumerk::err(NetworkError("Could not create Lumerk routing context: ", context.error()));
  } else {
    auto sending = context->app_message(private_route_target(route_id), std::move(message));
    lumerk::APIResult<void> sent = co_await std::move(sending);
    if (!sent) outcome = lumerk::err(NetworkError(kDeliveryStep, sent.error()));
  }

  lumerk::APIResult<void> released = api.release_private_route(route_id);
  if (!released) write_error_line("[Lumerk] release imported private route failed: " + released.error().to_string());

  if (outcome) {
    std::string at = now_rfc3339_millis();
    service.metrics->with([&](NetworkMetrics& m) {
      ++m.tx_app_messages;
      m.last_tx_at = std::move(at);
      m.last_tx_bytes = length;
      m.last_tx_payload_sha256 = std::move(payload_digest);
      m.last_tx_route_sha256 = std::move(route_digest);
    });
  } else {
    service.metrics->with([](NetworkMetrics& m) { ++m.tx_failures; });
  }
  co_return outcome;
}

// The record's lock, held from before its open to after its close.
using RecordLockGuard = lumerk::AsyncTagLockGuard<lumerk::OpaqueRecordKey>;

lumerk::Awaitable<RecordLockGuard> lock_record(const NetworkService& service, const lumerk::RecordKey& key) {
  return service.record_locks->table.lock_tag(lumerk::OpaqueRecordKey(key.kind(), key.value().key));
}

// What a read of subkey 0 gave, judged against the owner of the record.
ReadResult judged_value(const NetworkService& service, lumerk::APIResult<std::optional<lumerk::ValueData>> value,
                        const lumerk::PublicKey& owner) {
  if (!value) {
    count_dht_failure(service);
    return lumerk::err(NetworkError(kRecordReadStep, value.error()));
  }
  if (!value->has_value()) {
    count_dht_failure(service);
    return lumerk::err(NetworkError(std::string(kRecordNoValue)));
  }
  lumerk::ValueData& data = **value;
  if (!same_public_key(data.writer, owner)) {
    count_dht_failure(service);
    return lumerk::err(NetworkError("Peer Lumerk DHT rendezvous value was not authenticated as owner-written."));
  }
  return accepted_value(std::move(data));
}

// Open, forced read of subkey 0 and close, under the record's lock.
lumerk::Awaitable<ReadResult> read_record_locked(NetworkService service, lumerk::RoutingContext context,
                                                 lumerk::RecordKey key) {
  auto locking = lock_record(service, key);
  const RecordLockGuard guard = co_await std::move(locking);
  ReadResult outcome;
  auto opening = context.open_dht_record(key, std::nullopt);
  lumerk::APIResult<lumerk::DHTRecordDescriptor> opened = co_await std::move(opening);
  if (!opened) {
    count_dht_failure(service);
    outcome = lumerk::err(NetworkError(kRecordOpenStep, opened.error()));
  } else {
    const lumerk::PublicKey owner = opened->owner();
    auto reading = context.get_dht_value(key, 0, true);
    lumerk::APIResult<std::optional<lumerk::ValueData>> value = co_await std::move(reading);
    // Whether the close held changes nothing.
    auto closing = context.close_dht_record(key);
    (void)co_await std::move(closing);
    outcome = judged_value(service, std::move(value), owner);
  }
  co_return outcome;
}

lumerk::Awaitable<ReadResult> read_dht_record_value_run(NetworkService service, std::string record_key_text) {
  const std::string trimmed(trim_white_space(record_key_text));
  ReadResult outcome;
  std::optional<lumerk::RecordKey> key;
  std::optional<lumerk::RoutingContext> context;
  lumerk::Result<lumerk::RecordKey, NetworkError> parsed = peer_record_key_from_text(trimmed);
  if (!parsed) {
    outcome = lumerk::err(std::move(parsed).error());
  } else {
    lumerk::Result<lumerk::RoutingContext, NetworkError> made = dht_routing_context(service);
    if (!made) {
      outcome = lumerk::err(std::move(made).error());
    } else {
      key = std::move(*parsed);
      context = std::move(*made);
    }
  }

  if (context) {
    auto reading = read_record_locked(service, *context, *key);
    ReadResult read = co_await std::move(reading);
    outcome = std::move(read);
    if (outcome) {
      std::string digest = crypto::sha256_hex(outcome->data);
      std::string at = now_rfc3339_millis();
      service.metrics->with([&](NetworkMetrics& m) {
        ++m.dht_reads;
        m.last_dht_read_at = std::move(at);
        m.last_dht_record_key = trimmed;
        m.last_dht_writer = outcome->writer;
        m.last_dht_value_sha256 = std::move(digest);
      });
    }
  }
  co_return outcome;
}

// The stored texts of an owned record, read back.
struct StoredCredentials {
  lumerk::RecordKey key;
  lumerk::KeyPair owner;
};

lumerk::Result<StoredCredentials, std::string> read_stored_credentials(std::string_view record_key,
                                                                       std::string_view owner_keypair) {
  lumerk::APIResult<lumerk::RecordKey> key =
      lumerk::typed_key_from_text<lumerk::RecordKey>(trim_white_space(record_key));
  if (!key) return lumerk::err("Stored Lumerk DHT record key is invalid: " + key.error().to_string());
  lumerk::APIResult<lumerk::KeyPair> owner =
      lumerk::typed_key_from_text<lumerk::KeyPair>(trim_white_space(owner_keypair));
  if (!owner) return lumerk::err("Stored Lumerk DHT owner key is invalid: " + owner.error().to_string());
  return StoredCredentials{std::move(*key), std::move(*owner)};
}

// Set, flush and close of a record opened or created with its owner; the
// failure counted after the close, the success recorded.
lumerk::Awaitable<PublishResult> write_opened_record(NetworkService service, lumerk::RoutingContext context,
                                                     lumerk::RecordKey key, lumerk::KeyPair owner,
                                                     std::vector<uint8_t> payload) {
  OwnedRecordTexts texts = owned_record_texts(key, owner);
  std::string digest = crypto::sha256_hex(payload);

  std::optional<NetworkError> failure;
  auto setting = context.set_dht_value(key, 0, std::move(payload), std::nullopt);
  lumerk::APIResult<std::optional<lumerk::ValueData>> set = co_await std::move(setting);
  if (!set) {
    failure = NetworkError("Could not publish Lumerk DHT rendezvous value: ", set.error());
  } else if (set->has_value()) {
    failure = NetworkError("Lumerk rejected a stale rendezvous DHT write because a newer value already exists.");
  } else {
    auto flushing = context.flush_dht_record(key, kFlushTimeout);
    lumerk::APIResult<bool> flushed = co_await std::move(flushing);
    if (!flushed)
      failure = NetworkError("Could not flush Lumerk DHT rendezvous value: ", flushed.error());
    else if (!*flushed)
      failure = NetworkError("Lumerk DHT rendezvous publication did not reach the network before timeout.");
  }
  // Whether the close held changes nothing; it comes before the counting.
  auto closing = context.close_dht_record(key);
  (void)co_await std::move(closing);

  PublishResult outcome;
  if (failure) {
    count_dht_failure(service);
    outcome = lumerk::err(std::move(*failure));
  } else {
    std::string at = now_rfc3339_millis();
    service.metrics->with([&](NetworkMetrics& m) {
      ++m.dht_writes;
      m.last_dht_write_at = std::move(at);
      m.last_dht_record_key = texts.record_key;
      m.last_dht_writer.reset();
      m.last_dht_value_sha256 = std::move(digest);
    });
    outcome = std::move(texts);
  }
  co_return outcome;
}

// First publication: a new record, which nobody else can open before this
// call returns its key, so it takes no lock.
lumerk::Awaitable<PublishResult> publish_new_record(NetworkService service, lumerk::RoutingContext context,
                                                    std::vector<uint8_t> payload) {
  PublishResult outcome;
  lumerk::APIResult<lumerk::DHTSchemaDFLT> schema = lumerk::DHTSchemaDFLT::create(1);
  if (!schema) {
    outcome = lumerk::err(NetworkError("Could not create Lumerk DHT schema: ", schema.error()));
  } else {
    auto creating = context.create_dht_record(std::move(*schema), std::nullopt, lumerk::kCryptoKindLMK0);
    lumerk::APIResult<lumerk::DHTRecordDescriptor> created = co_await std::move(creating);
    std::optional<lumerk::KeyPair> owner;
    if (created) owner = created->owner_keypair();
    if (!created) {
      count_dht_failure(service);
      outcome = lumerk::err(NetworkError("Could not create Lumerk DHT rendezvous record: ", created.error()));
    } else if (!owner) {
      outcome = lumerk::err(NetworkError("Lumerk created a rendezvous record without returning its owner keypair."));
    } else {
      auto writing = write_opened_record(service, context, created->key(), std::move(*owner), std::move(payload));
      PublishResult written = co_await std::move(writing);
      outcome = std::move(written);
    }
  }
  co_return outcome;
}

// Later publications: the stored record, opened with its owner, under the
// record's lock until its close.
lumerk::Awaitable<PublishResult> publish_stored_record(NetworkService service, lumerk::RoutingContext context,
                                                       std::vector<uint8_t> payload, std::string stored_record_key,
                                                       std::string stored_owner_keypair) {
  PublishResult outcome;
  lumerk::Result<StoredCredentials, std::string> stored =
      read_stored_credentials(stored_record_key, stored_owner_keypair);
  if (!stored) {
    outcome = lumerk::err(NetworkError(std::move(stored).error()));
  } else {
    auto locking = lock_record(service, stored->key);
    const RecordLockGuard guard = co_await std::move(locking);
    auto opening = context.open_dht_record(stored->key, stored->owner);
    lumerk::APIResult<lumerk::DHTRecordDescriptor> opened = co_await std::move(opening);
    if (!opened) {
      count_dht_failure(service);
      outcome = lumerk::err(NetworkError(kOwnRecordOpenStep, opened.error()));
    } else {
      auto writing = write_opened_record(service, context, stored->key, stored->owner, std::move(payload));
      PublishResult written = co_await std::move(writing);
      outcome = std::move(written);
    }
  }
  co_return outcome;
}

lumerk::Awaitable<PublishResult> publish_own_dht_record_run(NetworkService service, std::vector<uint8_t> payload,
                                                            std::optional<std::string> stored_record_key,
                                                            std::optional<std::string> stored_owner_keypair) {
  PublishResult outcome;
  std::optional<lumerk::RoutingContext> context;
  if (!payload_size_valid(payload.size())) {
    outcome =
        lumerk::err(NetworkError("DHT rendezvous payload is invalid (" + std::to_string(payload.size()) + " bytes)."));
  } else if (stored_record_key.has_value() != stored_owner_keypair.has_value()) {
    outcome = lumerk::err(NetworkError("DHT rendezvous credentials are incomplete on this device."));
  } else {
    lumerk::Result<lumerk::RoutingContext, NetworkError> made = dht_routing_context(service);
    if (!made)
      outcome = lumerk::err(std::move(made).error());
    else
      context = std::move(*made);
  }

  if (context) {
    lumerk::Awaitable<PublishResult> publishing =
        stored_record_key ? publish_stored_record(service, *context, std::move(payload), std::move(*stored_record_key),
                                                  std::move(*stored_owner_keypair))
                          : publish_new_record(service, *context, std::move(payload));
    PublishResult published = co_await std::move(publishing);
    outcome = std::move(published);
  }
  co_return outcome;
}

}  // namespace

lumerk::Result<lumerk::RecordKey, NetworkError> peer_record_key_from_text(std::string_view text) {
  lumerk::APIResult<lumerk::RecordKey> key = lumerk::typed_key_from_text<lumerk::RecordKey>(trim_white_space(text));
  if (!key) return lumerk::err(NetworkError(kRecordKeyInvalidStep, key.error()));
  return std::move(*key);
}

bool network_offline(const NetworkError& error) {
  if (error.core == Variant::NotInitialized && error.step.empty()) return true;
  return error.core == Variant::TryAgain &&
         (error.step == kRecordOpenStep || error.step == kRecordReadStep || error.step == kOwnRecordOpenStep);
}

lumerk::Awaitable<lumerk::Result<void, NetworkError>> NetworkService::send_app_message(
    std::vector<uint8_t> route_blob, std::vector<uint8_t> message) const {
  return send_app_message_run(*this, std::move(route_blob), std::move(message));
}

lumerk::Awaitable<lumerk::Result<DhtRecordValue, NetworkError>> NetworkService::read_dht_record_value(
    std::string record_key_text) const {
  return read_dht_record_value_run(*this, std::move(record_key_text));
}

lumerk::Awaitable<lumerk::Result<OwnedRecordTexts, NetworkError>> NetworkService::publish_own_dht_record(
    std::vector<uint8_t> payload, std::optional<std::string> stored_record_key,
    std::optional<std::string> stored_owner_keypair) const {
  return publish_own_dht_record_run(*this, std::move(payload), std::move(stored_record_key),
                                    std::move(stored_owner_keypair));
}

}  // namespace messenger
