#include "src/secure_service/delivery/delivery_attempts.h"

#include <array>

#include "lumerk_tools/raw_timestamp.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"

namespace messenger {
namespace {

using lumerk::err;

// Delays after attempts 1 to 7.
constexpr std::array<int64_t, 7> kRetryDelaySeconds = {3, 6, 12, 25, 45, 60, 60};
static_assert(kRetryDelaySeconds.size() + 1 == kFinalDeliveryAttempt);

int64_t retry_clock_seconds() { return static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000); }

}  // namespace

std::optional<int64_t> delivery_retry_delay(int64_t attempts) {
  if (attempts < 1 || attempts >= kFinalDeliveryAttempt) return std::nullopt;
  return kRetryDelaySeconds[static_cast<std::size_t>(attempts - 1)];
}

lumerk::Result<DeliveryRetryState, std::string> read_delivery_retry_state(Connection& connection,
                                                                          const DeliveryRowKey& row) {
  auto read = delivery_receipt_rows::retry_state(connection, row.account_user_id, row.wire_id, row.recipient_user_id);
  if (!read) return err(db_errors::with_prefix(kReadRetryStateFailed, read.error()));
  DeliveryRetryState state;
  state.attempt_count = (*read)[0];
  state.delivered = (*read)[1] != 0;
  state.failed = (*read)[2] != 0;
  return state;
}

lumerk::Result<void, std::string> write_delivery_attempt(MessengerServiceState& state, Connection& connection,
                                                         const DeliveryRowKey& row, const DeliveryRetryState& before,
                                                         bool handed_off, std::optional<std::string_view> error) {
  const int64_t attempts = before.attempt_count + 1;
  const std::optional<int64_t> delay = delivery_retry_delay(attempts);
  SqlValue next_attempt_at = Null{};
  if (delay) next_attempt_at = format_rfc3339_utc(retry_clock_seconds() + *delay);
  SqlValue last_error = Null{};
  if (error) last_error = std::string(first_scalars(*error, kMaxDeliveryErrorChars));
  auto written = delivery_receipt_rows::record_attempt(
      connection, row.account_user_id, row.wire_id, row.recipient_user_id,
      delivery_receipt_rows::Attempt{attempts, std::move(next_attempt_at), !delay, handed_off, std::move(last_error)});
  if (!written) return err(db_errors::with_prefix(kUpdateRetryStateFailed, written.error()));
  // An acknowledgement that came after the read left nothing to count.
  if (*written > 0) {
    if (before.attempt_count > 0) state.retries.fetch_add(1);
    if (!delay && before.attempt_count < kFinalDeliveryAttempt) state.failed_deliveries.fetch_add(1);
  }
  return {};
}

lumerk::Result<void, std::string> record_delivery_attempt(MessengerServiceState& state, const SecureContext& context,
                                                          const std::string& wire_id, int64_t recipient_user_id,
                                                          bool handed_off, std::optional<std::string_view> error) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  const DeliveryRowKey row{context.user_id, wire_id, recipient_user_id};
  auto before = read_delivery_retry_state(**connection, row);
  if (!before) return err(std::move(before.error()));
  if (before->delivered || before->failed) return {};
  return write_delivery_attempt(state, **connection, row, *before, handed_off, error);
}

}  // namespace messenger
