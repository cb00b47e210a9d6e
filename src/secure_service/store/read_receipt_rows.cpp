#include "src/secure_service/store/read_receipt_rows.h"

#include <string_view>
#include <utility>

#include "src/secure_service/store/queries.h"

namespace messenger {

DbResult<PendingReadReceipt> read_pending_read_receipt(CachedStatement& row) {
  auto wire_id = read_text(row, 0);
  if (!wire_id) return lumerk::err(std::move(wire_id.error()));
  auto sender = read_integer(row, 1);
  if (!sender) return lumerk::err(std::move(sender.error()));
  auto receipt_wire_id = read_optional_text(row, 2);
  if (!receipt_wire_id) return lumerk::err(std::move(receipt_wire_id.error()));
  auto handed_at = read_optional_text(row, 3);
  if (!handed_at) return lumerk::err(std::move(handed_at.error()));
  return PendingReadReceipt{std::move(*wire_id), *sender, std::move(*receipt_wire_id), std::move(*handed_at)};
}

}  // namespace messenger

namespace messenger::read_receipt_rows {
namespace {

using lumerk::err;

constexpr std::string_view kQueueForUnread =
    "INSERT OR IGNORE INTO secure_pending_read_receipts(account_user_id,wire_id,conversation_type,target_id,"
    "sender_user_id,created_at) SELECT account_user_id,wire_id,conversation_type,target_id,sender_user_id,? FROM "
    "secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=? AND is_self=0 AND read_at "
    "IS NULL";
constexpr std::string_view kHandedOver =
    "UPDATE secure_pending_read_receipts SET receipt_wire_id=?,handed_at=? WHERE account_user_id=? AND wire_id=?";
// Receipts of messages read here, not handed over, or handed over before
// the cut-off and not acknowledged since.
#define RESEND_DUE_RECEIPTS                                                                                   \
  " FROM secure_pending_read_receipts r JOIN secure_messages m ON m.account_user_id=r.account_user_id AND "   \
  "m.wire_id=r.wire_id WHERE r.account_user_id=? AND m.is_self=0 AND m.read_at IS NOT NULL AND (r.handed_at " \
  "IS NULL OR r.handed_at<=?)"
constexpr std::string_view kDueConversations = "SELECT DISTINCT r.conversation_type,r.target_id" RESEND_DUE_RECEIPTS
                                               " LIMIT 20";
constexpr std::string_view kDueReceipts =
    "SELECT r.wire_id,r.sender_user_id,r.receipt_wire_id,r.handed_at" RESEND_DUE_RECEIPTS
    " AND r.conversation_type=? AND r.target_id=? ORDER BY r.created_at LIMIT 300";
#undef RESEND_DUE_RECEIPTS
constexpr std::string_view kDeleteForConversation =
    "DELETE FROM secure_pending_read_receipts WHERE account_user_id=? AND conversation_type=? AND target_id=?";
// The peer acknowledged a read receipt this account handed over.
constexpr std::string_view kConfirm =
    "DELETE FROM secure_pending_read_receipts WHERE account_user_id=? AND receipt_wire_id=? AND sender_user_id=?";
constexpr std::string_view kDeleteCreatedBefore =
    "DELETE FROM secure_pending_read_receipts WHERE account_user_id=? AND created_at<?";

lumerk::Result<std::vector<PendingReadReceipt>, std::string> receipts(Connection& db, std::string_view sql,
                                                                      const SqlValues& values,
                                                                      const RowQueryTexts& texts) {
  std::vector<PendingReadReceipt> out;
  auto listed = for_each_row(db, sql, values, texts, [&](CachedStatement& s) -> DbResult<void> {
    auto receipt = read_pending_read_receipt(s);
    if (!receipt) return err(std::move(receipt.error()));
    out.push_back(std::move(*receipt));
    return {};
  });
  if (!listed) return err(std::move(listed.error()));
  return out;
}

}  // namespace

DbResult<int64_t> queue_for_unread(Connection& db, int64_t account, const std::string& type, int64_t target,
                                   const std::string& now) {
  return execute_cached(db, kQueueForUnread, {now, account, type, target});
}

lumerk::Result<std::vector<PendingReadReceipt>, std::string> of_conversation(Connection& db, int64_t account,
                                                                             const std::string& type, int64_t target,
                                                                             const RowQueryTexts& texts) {
  return receipts(db, queries::kPendingReadReceipts, {account, type, target}, texts);
}

DbResult<int64_t> note_handed_over(Connection& db, int64_t account, const std::string& wire_id,
                                   const std::string& receipt_wire_id, const std::string& now) {
  return execute_cached(db, kHandedOver, {receipt_wire_id, now, account, wire_id});
}

lumerk::Result<std::vector<std::pair<std::string, int64_t>>, std::string> due_conversations(
    Connection& db, int64_t account, const std::string& cutoff, const RowQueryTexts& texts) {
  std::vector<std::pair<std::string, int64_t>> due;
  auto listed =
      for_each_row(db, kDueConversations, {account, cutoff}, texts, [&](CachedStatement& row) -> DbResult<void> {
        auto type = read_text(row, 0);
        if (!type) return err(std::move(type.error()));
        auto target = read_integer(row, 1);
        if (!target) return err(std::move(target.error()));
        due.emplace_back(std::move(*type), *target);
        return {};
      });
  if (!listed) return err(std::move(listed.error()));
  return due;
}

lumerk::Result<std::vector<PendingReadReceipt>, std::string> due_of_conversation(Connection& db, int64_t account,
                                                                                 const std::string& cutoff,
                                                                                 const std::string& type,
                                                                                 int64_t target,
                                                                                 const RowQueryTexts& texts) {
  return receipts(db, kDueReceipts, {account, cutoff, type, target}, texts);
}

DbResult<int64_t> confirm(Connection& db, int64_t account, const std::string& receipt_wire_id, int64_t sender) {
  return execute_cached(db, kConfirm, {account, receipt_wire_id, sender});
}

DbResult<int64_t> delete_for_conversation(Connection& db, int64_t account, const std::string& type, int64_t target) {
  return execute_cached(db, kDeleteForConversation, {account, type, target});
}

DbResult<int64_t> delete_created_before(Connection& db, int64_t account, const std::string& cutoff) {
  return execute_cached(db, kDeleteCreatedBefore, {account, cutoff});
}

}  // namespace messenger::read_receipt_rows
