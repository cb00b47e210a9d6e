#include "src/secure_service/trust/secure_diagnostics.h"

#include <array>
#include <cstdint>
#include <optional>

#include "lumerk_tools/json_writer.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"
#include "src/secure_service/store/peer_pointer_rows.h"
#include "src/secure_service/store/quarantine_rows.h"
#include "src/secure_service/store/statements.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kMessageCountsFailed = "Could not read secure diagnostics message counts: ";
constexpr std::string_view kDeliveryCountsFailed = "Could not read secure diagnostics delivery counts: ";
constexpr std::string_view kQuarantineCountFailed = "Could not read secure diagnostics quarantine count: ";
constexpr std::string_view kRendezvousCacheCountFailed =
    "Could not read secure diagnostics DHT rendezvous cache count: ";

void optional_text(lumerk::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string_value(*value);
  } else {
    w.null_value();
  }
}

std::string signed_out_form(const MessengerServiceState& state) {
  lumerk::JsonWriter w;
  w.begin_object();
  w.key("ready");
  w.bool_value(false);
  w.key("decryptFailures");
  w.u64_value(state.decrypt_failures.load());
  w.key("authenticatedDecrypts");
  w.u64_value(state.authenticated_decrypts.load());
  w.key("proofsPassed");
  w.u64_value(state.proofs_passed.load());
  for (auto key :
       {"lastRouteRegisteredAt", "lastRendezvousPublishedAt", "ownRendezvousRecordKey", "lastRouteDiscoverySource"}) {
    w.key(key);
    w.null_value();
  }
  w.key("cachedRendezvousRecords");
  w.i64_value(0);
  w.end_object();
  return std::move(w).text();
}

}  // namespace

lumerk::Result<std::string, std::string> build_secure_diagnostics(MessengerServiceState& state) {
  const SecureStatus status = secure_status(state);
  auto context = active_secure_context(state);
  if (!context) return signed_out_form(state);
  const int64_t account = context->user_id;

  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto messages = message_rows::counts(db, account);
  if (!messages) return err(db_errors::with_prefix(kMessageCountsFailed, messages.error()));
  auto deliveries = delivery_receipt_rows::counts(db, account);
  if (!deliveries) return err(db_errors::with_prefix(kDeliveryCountsFailed, deliveries.error()));
  auto quarantine = quarantine_rows::count(db, account);
  if (!quarantine) return err(db_errors::with_prefix(kQuarantineCountFailed, quarantine.error()));
  auto cached = peer_pointer_rows::device_count(db, account);
  if (!cached) return err(db_errors::with_prefix(kRendezvousCacheCountFailed, cached.error()));

  const auto registered_at = state.last_route_registered_at.get();
  const auto published_at = state.last_rendezvous_published_at.get();
  const auto discovery_source = state.last_route_discovery_source.get();

  // An unreadable vault or no entry both leave the key unknown.
  std::optional<std::string> own_record_key;
  if (auto read = read_rendezvous_record_key(state, account, context->device_id); read) own_record_key = *read;

  lumerk::JsonWriter w;
  w.begin_object();
  w.key("ready");
  w.bool_value(status.ready);
  optional_text(w, "fingerprint", status.fingerprint);
  optional_text(w, "deviceId", status.device_id);
  w.key("transport");
  w.string_value(status.transport);
  w.key("encryption");
  w.string_value(status.encryption);
  auto count = [&w](std::string_view key, int64_t n) {
    w.key(key);
    w.i64_value(n);
  };
  auto counter = [&w](std::string_view key, const std::atomic<uint64_t>& c) {
    w.key(key);
    w.u64_value(c.load());
  };
  count("messages", (*messages)[0]);
  count("txMessages", (*messages)[1]);
  count("rxMessages", (*messages)[2]);
  count("deliveryRows", (*deliveries)[0]);
  count("deliveredRecipients", (*deliveries)[1]);
  count("pendingDeliveries", (*deliveries)[2]);
  counter("failedDeliveries", state.failed_deliveries);
  counter("retries", state.retries);
  count("quarantine", *quarantine);
  counter("decryptFailures", state.decrypt_failures);
  counter("authenticatedDecrypts", state.authenticated_decrypts);
  counter("proofsPassed", state.proofs_passed);
  optional_text(w, "lastRouteRegisteredAt", registered_at);
  optional_text(w, "lastRendezvousPublishedAt", published_at);
  optional_text(w, "ownRendezvousRecordKey", own_record_key);
  optional_text(w, "lastRouteDiscoverySource", discovery_source);
  optional_text(w, "lastPeerRouteError", state.last_peer_route_error.get());
  count("cachedRendezvousRecords", *cached);
  w.key("trustModel");
  w.string_value(kTrustModel);
  w.end_object();
  return std::move(w).text();
}

}  // namespace messenger
