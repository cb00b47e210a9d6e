#include "src/secure_service/accounts/database/delivery_receipt_rows.h"

#include <string_view>
#include <utility>

#include "src/secure_service/accounts/database/queries.h"

namespace messenger::delivery_receipt_rows {
namespace {

constexpr std::string_view kDeleteForMessage =
    "DELETE FROM secure_delivery_receipts WHERE account_user_id=? AND wire_id=?";

constexpr std::string_view kDeleteForMessagesBefore =
    "DELETE FROM secure_delivery_receipts WHERE account_user_id=? AND wire_id IN (SELECT wire_id FROM "
    "secure_messages WHERE account_user_id=? AND created_at<?)";

constexpr std::string_view kDue =
    "SELECT wire_id,recipient_user_id FROM secure_delivery_receipts WHERE account_user_id=? AND delivered_at IS "
    "NULL AND failed=0 AND (next_attempt_at IS NULL OR next_attempt_at<=?) ORDER BY rowid LIMIT 20";

constexpr std::string_view kCounts =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN delivered_at IS NOT NULL THEN 1 ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN delivered_at IS NULL AND failed=0 THEN 1 ELSE 0 END),0) "
    "FROM secure_delivery_receipts WHERE account_user_id=?";

constexpr std::string_view kRetryState =
    "SELECT attempt_count,delivered_at IS NOT NULL,failed FROM secure_delivery_receipts WHERE account_user_id=? "
    "AND wire_id=? AND recipient_user_id=?";
constexpr std::string_view kRecordAttempt =
    "UPDATE secure_delivery_receipts SET attempt_count=?,next_attempt_at=?,failed=?,last_handoff_ok=?,last_error=? "
    "WHERE account_user_id=? AND wire_id=? AND recipient_user_id=? AND delivered_at IS NULL";

}  // namespace

DbResult<std::array<int64_t, 3>> retry_state(Connection& db, int64_t account, const std::string& wire_id,
                                             int64_t recipient) {
  return query_row(db, kRetryState, {account, wire_id, recipient}, queries::three_integers_row);
}

DbResult<int64_t> record_attempt(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                                 Attempt a) {
  return execute_cached(db, kRecordAttempt,
                        {a.attempts, std::move(a.next_attempt_at), int64_t{a.failed ? 1 : 0},
                         int64_t{a.handed_off ? 1 : 0}, std::move(a.last_error), account, wire_id, recipient});
}

DbResult<std::array<int64_t, 3>> counts(Connection& db, int64_t account) {
  return query_row(db, kCounts, {account}, queries::three_integers_row);
}

lumerk::Result<std::vector<std::pair<std::string, int64_t>>, std::string> due(Connection& db, int64_t account,
                                                                             const std::string& now,
                                                                             const RowQueryTexts& texts) {
  std::vector<std::pair<std::string, int64_t>> rows;
  auto read = for_each_row(db, kDue, {account, now}, texts, [&](CachedStatement& s) -> DbResult<void> {
    auto wire_id = read_text(s, 0);
    if (!wire_id) return lumerk::err(std::move(wire_id.error()));
    auto recipient = read_integer(s, 1);
    if (!recipient) return lumerk::err(std::move(recipient.error()));
    rows.emplace_back(std::move(*wire_id), *recipient);
    return {};
  });
  if (!read) return lumerk::err(std::move(read.error()));
  return rows;
}

DbResult<int64_t> delete_for_messages_before(Connection& db, int64_t account, const std::string& cutoff) {
  return execute_cached(db, kDeleteForMessagesBefore, {account, account, cutoff});
}

DbResult<int64_t> delete_for_message(Connection& db, int64_t account, const std::string& wire_id) {
  return execute_cached(db, kDeleteForMessage, {account, wire_id});
}

}  // namespace messenger::delivery_receipt_rows
