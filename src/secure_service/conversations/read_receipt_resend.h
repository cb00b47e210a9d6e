// Read receipts that have not reached their peer yet: the page sends a
// conversation's receipts when it marks the conversation read, and a
// receipt keeps its row until the peer acknowledges it. What is left (the
// peer had no route then, or the route it went over was dead) goes out
// again from here, so that it reaches the peer once the peer is back even
// when no window of that conversation is open.
//
// A pass takes the signed-in identity's receipts of read messages that were
// never handed over or were handed over at least kReadReceiptResendSeconds
// ago, up to 20 conversations, and sends each conversation's receipts with
// send_pending_read_receipts. Its failures are one line on standard error.
//
// Blocking: the database reads run on the blocking pool, each on its own
// connection, closed before the sends.
#pragma once

#include <memory>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "src/secure_service/accounts/database/service_state.h"

namespace messenger {

struct NetworkService;

inline constexpr std::string_view kReadReceiptResendFailed = "[Secure] read receipt resend failed: ";
// The retry loop's cycles between two passes (2 s each).
inline constexpr unsigned kReadReceiptResendCycles = 15;

lumerk::Awaitable<void> resend_read_receipts(std::shared_ptr<MessengerServiceState> state, NetworkService network);

}  // namespace messenger
