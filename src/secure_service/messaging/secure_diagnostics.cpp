#include "src/secure_service/messaging/secure_diagnostics.h"

#include <array>
#include <cstdint>
#include <optional>

#include "lumerk_tools/json_writer.h"
#include "src/secure_service/accounts/database/error_texts.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/statements.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kMessageCounts =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN is_self=1 THEN 1 ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN is_self=0 THEN 1 ELSE 0 END),0) FROM secure_messages WHERE account_user_id=?";
constexpr std::string_view kDeliveryCounts =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN delivered_at IS NOT NULL THEN 1 ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN delivered_at IS NULL AND failed=0 THEN 1 ELSE 0 END),0) "
    "FROM secure_delivery_receipts WHERE account_user_id=?";
constexpr std::string_view kQuarantineCount = "SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=?";
constexpr std::string_view kRendezvousCacheCount =
    "SELECT COUNT(*) FROM secure_peer_rendezvous WHERE account_user_id=?";

constexpr std::string_view kMessageCountsFailed = "Could not read secure diagnostics message counts: ";
constexpr std::string_view kDeliveryCountsFailed = "Could not read secure diagnostics delivery counts: ";
constexpr std::string_view kQuarantineCountFailed = "Could not read secure diagnostics quarantine count: ";
constexpr std::string_view kRendezvousCacheCountFailed =
    "Could not read secure diagnostics DHT rendezvous cache count: ";

using ThreeCounts = std::array<int64_t, 3>;

DbResult<ThreeCounts> three_counts_row(CachedStatement& s) {
  ThreeCounts out{};
  for (int i = 0; i < 3; ++i) {
    auto v = read_integer(s, i);
    if (!v) return err(std::move(v.error()));
    out[static_cast<std::size_t>(i)] = *v;
  }
  return out;
}

DbResult<int64_t> one_count_row(CachedStatement& s) { return read_integer(s, 0); }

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
  for (auto key : {"lastRouteRegisteredAt", "lastRendezvousPublishedAt", "ownRendezvousRecordKey",
                   "lastRouteDiscoverySource"}) {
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
  auto messages = query_row(db, kMessageCounts, {account}, three_counts_row);
  if (!messages) return err(db_errors::with_prefix(kMessageCountsFailed, messages.error()));
  auto deliveries = query_row(db, kDeliveryCounts, {account}, three_counts_row);
  if (!deliveries) return err(db_errors::with_prefix(kDeliveryCountsFailed, deliveries.error()));
  auto quarantine = query_row(db, kQuarantineCount, {account}, one_count_row);
  if (!quarantine) return err(db_errors::with_prefix(kQuarantineCountFailed, quarantine.error()));
  auto cached = query_row(db, kRendezvousCacheCount, {account}, one_count_row);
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
