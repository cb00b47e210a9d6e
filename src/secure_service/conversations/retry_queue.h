// The delivery retry queue: every own chat message keeps one delivery row
// per recipient, and until the recipient's device acknowledges it the
// message is handed to the network again, after delays of 3, 6, 12, 25, 45,
// 60 and 60 seconds; the eighth recorded attempt gives the row up.
//
// One background task (`retry_queue_loop`, started once at set-up) runs a
// cycle 2 seconds after the previous one ended, and every
// kReadReceiptResendCycles cycles a pass of the read receipts still to
// reach their peers (read_receipt_resend.h). A cycle takes up to 20 due
// rows of the signed-in identity in creation order, reads them all and
// closes its connection, then rebuilds each message from the encrypted
// history, resolves its recipient, seals and hands it over, and records the
// attempt. `record_delivery_attempt` is also what the send actions call
// after their own first hand-off.
//
// Every database step opens its own connection and runs on the blocking
// pool; no connection or lock is held across an await. The busy flag and the
// two counters of the service state are atomics; the context cell is locked
// alone, to copy the signed-in identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/secure_service/accounts/database/service_state.h"
#include "src/secure_service/accounts/database/statements.h"
#include "src/secure_service/formats/secure_event.h"

namespace messenger {

struct NetworkService;

inline constexpr std::string_view kRetryLoopFailed = "[Secure] delivery retry loop: ";
inline constexpr std::string_view kPrepareRetryQueueFailed = "Could not prepare secure retry queue: ";
inline constexpr std::string_view kReadRetryQueueFailed = "Could not read secure retry queue: ";
inline constexpr std::string_view kReadPendingDeliveryFailed = "Could not read pending secure delivery: ";
inline constexpr std::string_view kLoadPendingMessageFailed = "Could not load pending encrypted message: ";
inline constexpr std::string_view kReadRetryStateFailed = "Could not read secure delivery retry state: ";
inline constexpr std::string_view kUpdateRetryStateFailed = "Could not update secure delivery retry state: ";

// The pause between the end of one cycle and the start of the next, and
// before the first.
inline constexpr uint32_t kRetryPauseMs = 2000;
// Most rows one cycle takes.
inline constexpr int64_t kRetryBatchRows = 20;
// The attempt that gives a row up.
inline constexpr int64_t kFinalDeliveryAttempt = 8;
// Longest `last_error` kept, in Unicode scalar values.
inline constexpr std::size_t kMaxDeliveryErrorChars = 300;

// Seconds until the next attempt once `attempts` attempts are recorded
// (1 to 7); none from the eighth on.
std::optional<int64_t> delivery_retry_delay(int64_t attempts);

// An own message as it is sent again: the stored wire id, conversation,
// sender and creation time, the decrypted body and format, and the stored
// target id of its conversation.
struct PendingMessage {
  SecureEvent event;
  int64_t target_id = 0;
};

// The own message `wire_id` of the context's account rebuilt from the
// history. Fails with the database opening's text, "Could not load pending
// encrypted message: " and the cause (a missing row included), or the
// decryption's text. Blocking.
lumerk::Result<PendingMessage, std::string> load_pending_message(MessengerServiceState& state,
                                                                 const SecureContext& context,
                                                                 const std::string& wire_id);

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

// One cycle of the queue. It does nothing while another cycle of the same
// state runs, nobody is signed in or the identity's key pair is not on this
// device. Failures of the queue's database steps and of a recording end it
// with one line on standard error, "[Secure] delivery retry loop: " and the
// text, written after the busy flag was released; every other failure is
// recorded on its row.
lumerk::Awaitable<void> run_retry_cycle(std::shared_ptr<MessengerServiceState> state, NetworkService network);

// The retry task: 2 seconds' sleep, one cycle awaited, forever. It never
// returns; the runtime ends it at shut-down.
lumerk::Awaitable<void> retry_queue_loop(std::shared_ptr<MessengerServiceState> state, NetworkService network);

}  // namespace messenger
