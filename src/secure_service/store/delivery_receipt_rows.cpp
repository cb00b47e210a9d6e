#include "src/secure_service/store/delivery_receipt_rows.h"

#include <string_view>
#include <utility>

#include "src/secure_service/store/queries.h"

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

constexpr std::string_view kTrack =
    "INSERT OR IGNORE INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,next_attempt_at) "
    "VALUES(?,?,?,?)";
constexpr std::string_view kSaveAck =
    "UPDATE secure_delivery_receipts SET delivered_at=?,next_attempt_at=NULL,failed=0,last_handoff_ok=1,"
    "last_error=NULL WHERE account_user_id=? AND wire_id=? AND recipient_user_id=? AND EXISTS(SELECT 1 FROM "
    "secure_messages m WHERE m.account_user_id=? AND m.wire_id=? AND m.is_self=1)";
constexpr std::string_view kSaveRead =
    "UPDATE secure_delivery_receipts SET delivered_at=COALESCE(delivered_at,?),read_at=?,next_attempt_at=NULL,"
    "failed=0,last_handoff_ok=1,last_error=NULL WHERE account_user_id=? AND wire_id=? AND recipient_user_id=? "
    "AND EXISTS(SELECT 1 FROM secure_messages m WHERE m.account_user_id=? AND m.wire_id=? AND m.is_self=1)";
constexpr std::string_view kDeliveryAggregate =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN delivered_at IS NOT NULL THEN 1 ELSE 0 END),0),COALESCE(SUM(CASE "
    "WHEN read_at IS NOT NULL THEN 1 ELSE 0 END),0),COALESCE(SUM(failed),0),COALESCE(MAX(attempt_count),0),"
    "COALESCE(MAX(last_handoff_ok),0),MAX(delivered_at),MAX(read_at) FROM secure_delivery_receipts WHERE "
    "account_user_id=? AND wire_id=?";
// The same eight columns for many messages at once, after the message's seq
// (and, for the receipt list, its wire id): the left join leaves a message
// without delivery rows one row of nulls, which the aggregates count as none.
#define DELIVERY_AGGREGATE_COLUMNS                                                                               \
  "COUNT(r.wire_id),COALESCE(SUM(CASE WHEN r.delivered_at IS NOT NULL THEN 1 ELSE 0 END),0),COALESCE(SUM(CASE "  \
  "WHEN r.read_at IS NOT NULL THEN 1 ELSE 0 END),0),COALESCE(SUM(r.failed),0),COALESCE(MAX(r.attempt_count),0)," \
  "COALESCE(MAX(r.last_handoff_ok),0),MAX(r.delivered_at),MAX(r.read_at)"
constexpr std::string_view kDeliveryAggregatesInRange =
    "SELECT m.seq," DELIVERY_AGGREGATE_COLUMNS
    " FROM secure_messages m LEFT JOIN secure_delivery_receipts r ON r.account_user_id=? AND r.wire_id=m.wire_id "
    "WHERE m.account_user_id=? AND m.conversation_type=? AND m.target_id=? AND m.is_self=1 AND m.seq>=? AND "
    "m.seq<=? GROUP BY "
    "m.seq ORDER BY m.seq";
constexpr std::string_view kOwnMessagesNewestFirst =
    "SELECT m.seq,m.wire_id," DELIVERY_AGGREGATE_COLUMNS
    " FROM (SELECT seq,wire_id FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND "
    "target_id=? AND is_self=1 ORDER BY seq DESC LIMIT 300) m LEFT JOIN secure_delivery_receipts r ON "
    "r.account_user_id=? AND r.wire_id=m.wire_id GROUP BY m.seq ORDER BY m.seq DESC";
#undef DELIVERY_AGGREGATE_COLUMNS
constexpr std::string_view kClearDeliveryRows =
    "DELETE FROM secure_delivery_receipts WHERE account_user_id=? AND wire_id IN (SELECT wire_id FROM "
    "secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=?)";
constexpr std::string_view kRetryState =
    "SELECT attempt_count,delivered_at IS NOT NULL,failed FROM secure_delivery_receipts WHERE account_user_id=? "
    "AND wire_id=? AND recipient_user_id=?";
constexpr std::string_view kRecordAttempt =
    "UPDATE secure_delivery_receipts SET attempt_count=?,next_attempt_at=?,failed=?,last_handoff_ok=?,last_error=? "
    "WHERE account_user_id=? AND wire_id=? AND recipient_user_id=? AND delivered_at IS NULL";

}  // namespace

DbResult<int64_t> track(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                        const std::string& now) {
  return execute_cached(db, kTrack, {account, wire_id, recipient, now});
}

DbResult<int64_t> mark_acknowledged(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                                    const std::string& now) {
  return execute_cached(db, kSaveAck, {now, account, wire_id, recipient, account, wire_id});
}

DbResult<int64_t> mark_read(Connection& db, int64_t account, const std::string& wire_id, int64_t recipient,
                            const std::string& delivered_at, const std::string& read_at) {
  return execute_cached(db, kSaveRead, {delivered_at, read_at, account, wire_id, recipient, account, wire_id});
}

DbResult<void> aggregate(Connection& db, int64_t account, const std::string& wire_id, const RowReader& read) {
  return query_row(db, kDeliveryAggregate, {account, wire_id}, read);
}

lumerk::Result<void, std::string> for_each_aggregate_in_range(Connection& db, int64_t account, const std::string& type,
                                                              int64_t target, int64_t first_seq, int64_t last_seq,
                                                              const RowQueryTexts& texts, const RowReader& read) {
  return for_each_row(db, kDeliveryAggregatesInRange, {account, account, type, target, first_seq, last_seq}, texts,
                      read);
}

lumerk::Result<void, std::string> for_each_newest_own_aggregate(Connection& db, int64_t account,
                                                                const std::string& type, int64_t target,
                                                                const RowQueryTexts& texts, const RowReader& read) {
  return for_each_row(db, kOwnMessagesNewestFirst, {account, type, target, account}, texts, read);
}

DbResult<int64_t> delete_for_conversation(Connection& db, int64_t account, const std::string& type, int64_t target) {
  return execute_cached(db, kClearDeliveryRows, {account, account, type, target});
}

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
