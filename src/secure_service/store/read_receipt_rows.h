// The read receipts still to be sent or acknowledged
// (`secure_pending_read_receipts`): each statement on them, its values
// bound in order. Failures are the statement layer's; the callers put
// their own texts before them. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

// A read receipt still to be sent, or sent and not yet acknowledged: the
// wire id of the message read and the user who sent that message; once
// handed over, the wire id of the receipt event and when it went.
struct PendingReadReceipt {
  std::string wire_id;
  int64_t sender_user_id = 0;
  std::optional<std::string> receipt_wire_id;
  std::optional<std::string> handed_at;
  bool operator==(const PendingReadReceipt&) const = default;
};

// A receipt from a row whose columns are, in order: wire_id,
// sender_user_id, receipt_wire_id, handed_at.
DbResult<PendingReadReceipt> read_pending_read_receipt(CachedStatement& row);

}  // namespace messenger

namespace messenger::read_receipt_rows {

// The receipts of the conversation's unread incoming messages queued at
// `now`; a receipt already queued stays as it is.
DbResult<int64_t> queue_for_unread(Connection& db, int64_t account, const std::string& type, int64_t target,
                                   const std::string& now);
// At most 300 of the conversation's receipts, oldest first. A failure is
// `texts`' prefix of its step followed by the cause.
lumerk::Result<std::vector<PendingReadReceipt>, std::string> of_conversation(Connection& db, int64_t account,
                                                                             const std::string& type, int64_t target,
                                                                             const RowQueryTexts& texts);
// The receipt of message `wire_id` handed over at `now` as `receipt_wire_id`.
DbResult<int64_t> note_handed_over(Connection& db, int64_t account, const std::string& wire_id,
                                   const std::string& receipt_wire_id, const std::string& now);
// Receipts of messages read here and not handed over, or handed over at
// or before `cutoff` and not acknowledged since: at most 20 conversations
// (type, target) holding them, then at most 300 receipts of one of them,
// oldest first. A failure is `texts`' prefix of its step followed by the
// cause.
lumerk::Result<std::vector<std::pair<std::string, int64_t>>, std::string> due_conversations(Connection& db,
                                                                                            int64_t account,
                                                                                            const std::string& cutoff,
                                                                                            const RowQueryTexts& texts);
lumerk::Result<std::vector<PendingReadReceipt>, std::string> due_of_conversation(Connection& db, int64_t account,
                                                                                 const std::string& cutoff,
                                                                                 const std::string& type,
                                                                                 int64_t target,
                                                                                 const RowQueryTexts& texts);
// Removes the receipt the peer acknowledged: the one handed over as
// `receipt_wire_id` for a message of `sender`.
DbResult<int64_t> confirm(Connection& db, int64_t account, const std::string& receipt_wire_id, int64_t sender);
// Removes the conversation's receipts.
DbResult<int64_t> delete_for_conversation(Connection& db, int64_t account, const std::string& type, int64_t target);
// Removes the receipts created before `cutoff`.
DbResult<int64_t> delete_created_before(Connection& db, int64_t account, const std::string& cutoff);

}  // namespace messenger::read_receipt_rows
