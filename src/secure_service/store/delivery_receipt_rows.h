// The delivery rows of sent messages (`secure_delivery_receipts`): each
// statement on them, its values bound in order. Failures are the statement
// layer's; the callers put their own texts before them. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger::delivery_receipt_rows {

// The columns of one delivery row "r" of a message "m", for a query that
// left-joins a message's rows on r.account_user_id and r.wire_id.
inline constexpr std::string_view kJoinedRowColumns =
    "r.wire_id,r.delivered_at,r.read_at,r.failed,r.attempt_count,r.last_handoff_ok";

// A new row for the recipient of the account's own message, due at `now`;
// an existing row stays as it is.
DbResult<int64_t> track(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                        const std::string& now);
// The recipient's row of the account's own message `wire_id` delivered at
// `now`, or read at `read_at` (and delivered then, unless it was before).
DbResult<int64_t> mark_acknowledged(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                                    const std::string& now);
DbResult<int64_t> mark_read(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                            const std::string& delivered_at, const std::string& read_at);

// A reader of one row of an aggregate query, in the statement's column
// order: the rows' count, delivered, read and failed counts, the most
// attempts and handed-over flag, the last delivery and read times.
using RowReader = std::function<DbResult<void>(CachedStatement&)>;
// The aggregate of the message's rows, one row.
DbResult<void> aggregate(Connection& db, int64_t account, const std::string& wire_id, const RowReader& read);
// The aggregate of each own message of the conversation with a seq from
// `first_seq` to `last_seq`, after its seq, in seq order. A failure is
// `texts`' prefix of its step followed by the cause.
lumerk::Result<void, std::string> for_each_aggregate_in_range(Connection& db, int64_t account, const std::string& type,
                                                              int64_t target, int64_t first_seq, int64_t last_seq,
                                                              const RowQueryTexts& texts, const RowReader& read);
// The same for the newest 300 own messages, newest first, after each one's
// seq and wire id.
lumerk::Result<void, std::string> for_each_newest_own_aggregate(Connection& db, int64_t account,
                                                                const std::string& type, int64_t target,
                                                                const RowQueryTexts& texts, const RowReader& read);
// Removes the rows of the conversation's messages.
DbResult<int64_t> delete_for_conversation(Connection& db, int64_t account, const std::string& type, int64_t target);

// At most 20 (wire id, recipient) rows due at `now`, neither delivered nor
// failed, in the order they were made. A failure is `texts`' prefix of its
// step followed by the cause.
lumerk::Result<std::vector<std::pair<std::string, int64_t>>, std::string> due(Connection& db, int64_t account,
                                                                              const std::string& now,
                                                                              const RowQueryTexts& texts);

// The account's delivery rows: all, delivered and still pending.
DbResult<std::array<int64_t, 3>> counts(Connection& db, int64_t account);

// The row's attempt count, whether it was delivered (1 or 0) and its
// failed flag; NoRows for none.
DbResult<std::array<int64_t, 3>> retry_state(Connection& db, int64_t account, const std::string& wire_id,
                                             int64_t recipient);
// An attempt on a row not yet delivered: the count of attempts made, when
// the next is due (null: none), whether it gave up and whether the
// hand-over succeeded, and the error kept (a text or null).
struct Attempt {
  int64_t attempts = 0;
  SqlValue next_attempt_at;
  bool failed = false;
  bool handed_off = false;
  SqlValue last_error;
};
DbResult<int64_t> record_attempt(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                                 Attempt attempt);

// Removes every delivery row of the message `wire_id`; the number removed.
DbResult<int64_t> delete_for_message(Connection& db, int64_t account, const std::string& wire_id);

// Removes the delivery rows of the account's messages created before
// `cutoff`.
DbResult<int64_t> delete_for_messages_before(Connection& db, int64_t account, const std::string& cutoff);

}  // namespace messenger::delivery_receipt_rows
