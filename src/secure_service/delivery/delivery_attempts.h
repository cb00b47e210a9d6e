// The hand-off attempts on own messages' delivery rows: each attempt is
// counted on its row with the time of the next one, after delays of 3, 6,
// 12, 25, 45, 60 and 60 seconds; the eighth recorded attempt gives the row
// up. The send actions record their first hand-off here, the retry queue
// (conversations/retry_queue.h) every later one.
//
// Each step blocks on the history database (the caller runs it on the
// blocking pool); the service state's two counters are atomics, and no lock
// is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

inline constexpr std::string_view kReadRetryStateFailed = "Could not read secure delivery retry state: ";
inline constexpr std::string_view kUpdateRetryStateFailed = "Could not update secure delivery retry state: ";

// The attempt that gives a row up.
inline constexpr int64_t kFinalDeliveryAttempt = 8;
// Longest `last_error` kept, in Unicode scalar values.
inline constexpr std::size_t kMaxDeliveryErrorChars = 300;

// Seconds until the next attempt once `attempts` attempts are recorded
// (1 to 7); none from the eighth on.
std::optional<int64_t> delivery_retry_delay(int64_t attempts);

// One delivery row, named by its key.
struct DeliveryRowKey {
  int64_t account_user_id = 0;
  std::string wire_id;
  int64_t recipient_user_id = 0;
};

// What recording reads of a row before it writes.
struct DeliveryRetryState {
  int64_t attempt_count = 0;
  bool delivered = false;
  bool failed = false;
};

// Records one hand-off attempt on the row (the context's account, `wire_id`,
// `recipient_user_id`): `handed_off` with no error on success, false with
// the delivery's error text on failure. A delivered or failed row is left
// as it is. Fails with the database opening's text, "Could not read secure
// delivery retry state: " or "Could not update secure delivery retry
// state: " and the cause. Blocking.
lumerk::Result<void, std::string> record_delivery_attempt(MessengerServiceState& state, const SecureContext& context,
                                                          const std::string& wire_id, int64_t recipient_user_id,
                                                          bool handed_off, std::optional<std::string_view> error);

// The two statements of record_delivery_attempt. The read fails with "Could
// not read secure delivery retry state: " and the cause, no row included.
lumerk::Result<DeliveryRetryState, std::string> read_delivery_retry_state(Connection& connection,
                                                                          const DeliveryRowKey& row);
// The update after the read `before` (a row neither delivered nor failed
// then): the count one higher, the next time now plus its delay or the row
// failed, the hand-off result and the error cut to 300 scalars. A row
// acknowledged since the read keeps its acknowledgement. The counters grow
// only when the row was written: the retry counter from the second attempt
// on, the failed-delivery counter when this attempt gave the row up.
lumerk::Result<void, std::string> write_delivery_attempt(MessengerServiceState& state, Connection& connection,
                                                         const DeliveryRowKey& row, const DeliveryRetryState& before,
                                                         bool handed_off, std::optional<std::string_view> error);

}  // namespace messenger
