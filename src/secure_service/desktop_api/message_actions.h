// The page's reading and sending of conversations: the page of a direct or
// group conversation (whose fetch marks the incoming messages read and then
// sends their read receipts), and a text message sent to a buddy or to
// every other member of a group.
//
// A sent message's text is checked here (trimmed, 1 to 4000 scalars, its
// format); conversations/message_sending.h builds, stores and hands it
// over. A failed hand-over never fails the action; a failure to record it
// does. A direct send's failures are worded for the page (an offline buddy
// is named), and the raw text is kept as the last peer-route error.
//
// Database steps run on the blocking pool, each on its own connection; the
// context cell and the last peer-route error cell are each locked alone, and
// no lock is held across an await.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/directory/peer_lookup.h"

namespace messenger {

struct ActionRow;
struct MessengerServiceState;

inline constexpr std::string_view kMessageEmpty = "Message cannot be empty.";
inline constexpr std::string_view kMessageTooLong = "Message is too long.";
inline constexpr std::string_view kReadReceiptSendFailed = "[Secure] read receipt send pending/failed: ";
inline constexpr std::string_view kGroupReadReceiptSendFailed = "[Secure] group read receipt send pending/failed: ";
inline constexpr std::string_view kBuddyOffline = " is offline.";
// Longest last peer-route error kept, in Unicode scalar values.
inline constexpr std::size_t kMaxPeerRouteErrorChars = 600;
// Longest message text, in Unicode scalar values.
inline constexpr std::size_t kMaxMessageChars = 4000;

// The text of a send request without white space at either end: "Message
// cannot be empty." when nothing is left, "Message is too long." above 4000
// scalars.
lumerk::Result<std::string, std::string> checked_message_text(std::string_view body);

// The answer of a direct send that failed with `error`. The error's first
// 600 scalars become the last peer-route error. When the route lookup
// found the buddy away (no device cached, or a device's record expired or
// holding no value), the answer is the buddy's alias, else its user name,
// followed by " is offline." ("Buddy" when nobody is signed in or the row
// cannot be read); otherwise the action's sentence for the error
// (action_failure_sentence). Blocking.
std::string send_failure_wording(MessengerServiceState& state, int64_t peer_user_id, const RouteFailure& error);

// The rows of `messages`, `group_messages`, `send` and `group_send`.
std::vector<ActionRow> message_action_rows();

}  // namespace messenger
