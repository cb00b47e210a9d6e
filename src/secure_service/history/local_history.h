// The encrypted local history: every chat message of the signed-in identity
// is one row of secure_messages whose body is sealed under the account's
// storage key, bound to its wire id, conversation, sender and time. Storing
// and opening rows, the history page the chat windows poll (which marks the
// conversation read and queues its read receipts), unread counts and who is
// typing.
//
// Every operation that takes the service state opens its own connection, so
// concurrent tasks meet only in the database. Lock order: the context cell
// and the typing cell, each taken alone; the typing cell is held for the
// whole of active_typing_users and never across a database call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/message_format.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/read_receipt_rows.h"

namespace messenger {

// Most messages and pending read receipts one history page holds.
inline constexpr int64_t kHistoryPageLimit = 300;
// How far after its receipt a received message's time may lie.
inline constexpr int64_t kReceivedTimeLeewaySeconds = 24 * 60 * 60;

// "wireId|type|target|sender|createdAt", the ids in decimal: what a sealed
// body is bound to.
std::string history_associated_data(std::string_view wire_id, std::string_view conversation_type, int64_t target_id,
                                    int64_t sender_user_id, std::string_view created_at);

// The time a received message is stored with: its own time as whole-second
// UTC text when it reads as RFC 3339 and lies at most 24 hours after
// `received_at` (unix seconds), else the receive time. Retention deletes by
// this text, so a sender cannot keep its rows past the user's setting.
std::string received_message_time(std::string_view created_at, int64_t received_at);

struct StoredLocalMessage {
  int64_t seq = 0;
  bool inserted = false;  // false when the wire id was stored before
  bool operator==(const StoredLocalMessage&) const = default;
};

// Seals and stores the event's body. `target_id` is the conversation's
// target as this account sees it (the sender for a received direct
// message). An own row is stored read, with the event's time; a received
// one unread, with received_message_time. A repeated wire id keeps the
// first row and returns its seq.
lumerk::Result<StoredLocalMessage, std::string> store_local_message(MessengerServiceState& state,
                                                                    const SecureContext& context,
                                                                    const SecureEvent& event, int64_t target_id,
                                                                    bool is_self);

// Opens a row's body under the context's storage key.
lumerk::Result<LocalPlaintext, std::string> decrypt_local_message(const SecureContext& context,
                                                                  std::string_view wire_id,
                                                                  std::string_view conversation_type, int64_t target_id,
                                                                  int64_t sender_user_id, std::string_view created_at,
                                                                  std::span<const uint8_t> nonce,
                                                                  std::span<const uint8_t> cipher);

// An opened body: UTF-8, then a plain body or the marker and a formatted
// record whose format passes validation (the validated format is returned).
lumerk::Result<LocalPlaintext, std::string> read_local_plaintext(std::span<const uint8_t> plaintext);

// A history page. Its messages are kept as the JSON text the chat window
// receives, written as the rows are read; the rest as values.
struct HistoryPage {
  std::optional<int64_t> first_unread_id;  // "firstUnreadId", null when absent
  std::string messages;                    // "messages": the array's JSON text
  std::size_t message_count = 0;
  std::vector<PendingReadReceipt> newly_read;  // "newlyRead"
  std::vector<DeliverySummary> receipts;       // "receipts", newest first
  int64_t unread_before = 0;                   // "unreadBefore"
};

// The page of the conversation after `after` (0 on the first load). Marks
// the conversation's unread incoming messages read and queues their read
// receipts, both in one transaction.
lumerk::Result<HistoryPage, std::string> conversation_history_page(MessengerServiceState& state,
                                                                   std::string_view conversation_type,
                                                                   int64_t target_id, int64_t after);

// The page as one compact JSON object: {"firstUnreadId", "messages",
// "newlyRead" ([{"senderUserId","wireId"}]), "receipts", "unreadBefore"}
// with the members of the object `members` (the view's own, which replace
// a page member of the same key) among them, every key in ascending byte
// order: the text nlohmann-json writes for the same object.
std::string history_page_text(const HistoryPage& page, const nlohmann::json& members);

// A chat window's page: the history page with the view's own members, as
// the JSON text the window receives, and the read receipts it queued.
struct ConversationView {
  std::string text;
  std::vector<PendingReadReceipt> newly_read;
};
ConversationView conversation_view(HistoryPage page, const nlohmann::json& members);

// Unread incoming messages of the conversation; 0 on any failure.
int64_t unread_count(MessengerServiceState& state, std::string_view conversation_type, int64_t target_id);

// Display names of who is typing in the conversation, in byte order, each
// once. Drops every lapsed entry of the table, whatever its conversation.
std::vector<std::string> active_typing_users(Cell<TypingTable>& typing, std::string_view conversation_type,
                                             int64_t target_id);

}  // namespace messenger
