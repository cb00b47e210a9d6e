// The read receipts of messages read here: their send to each message's
// sender, and the pass that sends again those that have not reached their
// peer yet. The page sends a conversation's receipts when it marks the
// conversation read, and a receipt keeps its row until the peer
// acknowledges it. What is left (the peer had no route then, or the route
// it went over was dead) goes out again from here, so that it reaches the
// peer once the peer is back even when no window of that conversation is
// open.
//
// A pass takes the signed-in identity's receipts of read messages that were
// never handed over or were handed over at least kReadReceiptResendSeconds
// ago, up to 20 conversations, and sends each conversation's receipts with
// send_pending_read_receipts. Its failures are one line on standard error.
//
// Blocking: the database reads and writes run on the blocking pool, each on
// its own connection, closed before the sends; receipts are sent one after
// another, each lookup and send awaited before the next, and no lock is held
// across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "src/secure_service/messaging/local_history.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct NetworkService;

inline constexpr std::string_view kClearReadReceiptFailed = "Could not clear sent read receipt: ";
inline constexpr std::string_view kReadReceiptResendFailed = "[Secure] read receipt resend failed: ";
// The retry loop's cycles between two passes (2 s each).
inline constexpr unsigned kReadReceiptResendCycles = 15;

// Seconds a handed-over read receipt waits for the peer's acknowledgement
// before it is sent again.
inline constexpr int64_t kReadReceiptResendSeconds = 60;

// Sends each receipt to the sender of the message read, in list order, and
// notes on the pending row of each one sent the wire id it went out under
// and the time: the number sent (one handed over less than
// kReadReceiptResendSeconds ago counts as sent and is not sent again). The
// row stays until the peer acknowledges that wire id. A receipt whose
// sender cannot be resolved, has no routes or is not reached stays pending
// as it was. An empty list is 0 at once. Fails, keeping what was sent
// before, with the identity's texts, the sealing's, or "Could not clear
// sent read receipt: " and the cause.
lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> send_pending_read_receipts(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, std::string conversation_type,
    int64_t target_id, std::vector<PendingReadReceipt> receipts);

lumerk::Awaitable<void> resend_read_receipts(std::shared_ptr<MessengerServiceState> state, NetworkService network);

}  // namespace messenger
