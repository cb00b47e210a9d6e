// Delivery and receipt state of own messages: the delivery row of each
// recipient of a new message, what recipients report back
// (delivery acknowledgements and read receipts) recorded on the message's
// delivery rows, the delivery summary each own message shows in the chat
// window, the summaries of a conversation's newest own messages, and the
// clearing of one or several conversations' local history.
//
// Each operation that takes the service state opens its own connection;
// those given a connection use it and its statement cache. Lock order: the
// context cell only, taken alone to copy the signed-in identity.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

// Most own messages `conversation_receipts` lists, and most conversations
// one `clear_conversations` call takes.
inline constexpr int64_t kReceiptListLimit = 300;
inline constexpr std::size_t kMaxClearedConversations = 500;

// The delivery summary of one own message, condensed from its rows.
struct DeliverySummary {
  int64_t id = 0;  // the message's seq, as the caller gave it
  int64_t recipient_count = 0;
  int64_t delivered_count = 0;
  int64_t read_count = 0;
  std::optional<std::string> delivered_at;  // the latest, once every row is delivered
  std::optional<std::string> read_at;       // the latest, once every row is read
  bool delivery_failed = false;
  bool retrying = false;
  bool operator==(const DeliverySummary&) const = default;
};

// {"id","recipientCount","deliveredCount","readCount","deliveredAt",
// "readAt","deliveryFailed","retrying"}; absent times as null.
nlohmann::json delivery_summary_json(const DeliverySummary& summary);
// Sets those keys on the JSON object `object`, replacing any already there.
void add_delivery_summary_keys(const DeliverySummary& summary, nlohmann::json& object);

// The delivery rows a query left-joins to a message's row in m.seq order
// (delivery_receipt_rows::kJoinedRowColumns), so that they follow each
// other; a message without rows gives one row of nulls. A `DeliveryTally`
// adds them up, from column `first` on, into the summary
// `message_delivery_state` gives.
class DeliveryTally {
 public:
  // Adds the join row's delivery row, if it has one; the failure
  // `message_delivery_state` would give when its columns cannot be read.
  lumerk::Result<void, std::string> add(CachedStatement& statement, int first);
  DeliverySummary summary(int64_t id) const;

 private:
  int64_t total_ = 0, delivered_ = 0, read_ = 0, failed_ = 0, max_attempts_ = 0, max_handoff_ok_ = 0;
  std::optional<std::string> last_delivered_at_, last_read_at_;
};

// The delivery row of one recipient of a new message, due at once; an
// existing row stays as it is.
lumerk::Result<void, std::string> init_delivery_tracking(MessengerServiceState& state, const SecureContext& context,
                                                         const std::string& wire_id, int64_t recipient_user_id);

// A recipient's delivery acknowledgement of the own message `wire_id`: sets
// `delivered_at` to now and ends its resends. A wire id that is not an own
// message of the account, or a sender that is no recipient of it, changes
// nothing and succeeds. An acknowledgement of a read receipt this account
// handed over (its receipt wire id, from the message's sender) removes the
// receipt's pending row.
lumerk::Result<void, std::string> save_delivery_ack(MessengerServiceState& state, const SecureContext& context,
                                                    const std::string& wire_id, int64_t recipient_user_id);

// The same for a read receipt: sets `read_at` to now, and `delivered_at`
// too when no acknowledgement came first.
lumerk::Result<void, std::string> save_read_receipt(MessengerServiceState& state, const SecureContext& context,
                                                    const std::string& wire_id, int64_t recipient_user_id);

// The summary of the own message `wire_id` from one aggregate query over
// its delivery rows. A message without rows (one that is never resent,
// such as an automatic reply) shows as sent: not retrying.
lumerk::Result<DeliverySummary, std::string> message_delivery_state(Connection& connection, int64_t account_user_id,
                                                                    const std::string& wire_id, int64_t id);

// The summary of one message of `delivery_states_in_range`, or the failure
// `message_delivery_state` would have given for it.
struct SeqDeliveryState {
  int64_t seq = 0;
  lumerk::Result<DeliverySummary, std::string> summary;
};

// The summaries of the conversation's own messages whose seq lies in
// [first_seq, last_seq], ascending by seq, from one query: each the one
// `message_delivery_state` gives for the message's wire id and seq.
lumerk::Result<std::vector<SeqDeliveryState>, std::string> delivery_states_in_range(
    Connection& connection, int64_t account_user_id, std::string_view conversation_type, int64_t target_id,
    int64_t first_seq, int64_t last_seq);

// The summaries of the conversation's newest 300 own messages, newest first.
lumerk::Result<std::vector<DeliverySummary>, std::string> conversation_receipts(Connection& connection,
                                                                                int64_t account_user_id,
                                                                                std::string_view conversation_type,
                                                                                int64_t target_id);

// One conversation of a clearing request.
struct ConversationRef {
  std::string conversation_type;
  int64_t target_id = 0;
};

// Deletes the conversation's history rows and their delivery rows, both or
// neither. Its pending read receipts stay queued and are still sent.
lumerk::Result<void, std::string> clear_conversation(MessengerServiceState& state, std::string_view conversation_type,
                                                     int64_t target_id);

// Clears every listed conversation (history, delivery rows and pending read
// receipts) in one transaction, or none of them: the number of history rows
// deleted. An empty list is 0 without touching identity or database; more
// than 500 entries fail before any database work.
lumerk::Result<int64_t, std::string> clear_conversations(MessengerServiceState& state,
                                                         const std::vector<ConversationRef>& conversations);

}  // namespace messenger
