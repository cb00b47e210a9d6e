// The delivery rows of sent messages (`secure_delivery_receipts`): each
// statement on them, its values bound in order. Failures are the statement
// layer's; the callers put their own texts before them. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/accounts/database/row_query.h"
#include "src/secure_service/accounts/database/statements.h"

namespace messenger::delivery_receipt_rows {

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
