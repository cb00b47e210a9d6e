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
// attempt on the row (delivery/delivery_attempts.h).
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
#include "src/secure_service/delivery/delivery_attempts.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

struct NetworkService;

inline constexpr std::string_view kRetryLoopFailed = "[Secure] delivery retry loop: ";
inline constexpr std::string_view kPrepareRetryQueueFailed = "Could not prepare secure retry queue: ";
inline constexpr std::string_view kReadRetryQueueFailed = "Could not read secure retry queue: ";
inline constexpr std::string_view kReadPendingDeliveryFailed = "Could not read pending secure delivery: ";
inline constexpr std::string_view kLoadPendingMessageFailed = "Could not load pending encrypted message: ";

// The pause between the end of one cycle and the start of the next, and
// before the first.
inline constexpr uint32_t kRetryPauseMs = 2000;
// Most rows one cycle takes.
inline constexpr int64_t kRetryBatchRows = 20;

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
