#include "src/secure_service/conversations/read_receipt_resend.h"

#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/conversations/group_delivery.h"
#include "src/secure_service/messaging/local_history.h"
#include "src/secure_service/accounts/database/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

// Receipts of messages read here, not handed over, or handed over before
// the cut-off and not acknowledged since.
#define RESEND_DUE_RECEIPTS                                                                                   \
  " FROM secure_pending_read_receipts r JOIN secure_messages m ON m.account_user_id=r.account_user_id AND " \
  "m.wire_id=r.wire_id WHERE r.account_user_id=? AND m.is_self=0 AND m.read_at IS NOT NULL AND (r.handed_at " \
  "IS NULL OR r.handed_at<=?)"
constexpr std::string_view kDueConversations =
    "SELECT DISTINCT r.conversation_type,r.target_id" RESEND_DUE_RECEIPTS " LIMIT 20";
constexpr std::string_view kDueReceipts =
    "SELECT r.wire_id,r.sender_user_id,r.receipt_wire_id,r.handed_at" RESEND_DUE_RECEIPTS
    " AND r.conversation_type=? AND r.target_id=? ORDER BY r.created_at LIMIT 300";
#undef RESEND_DUE_RECEIPTS

constexpr std::string_view kReadDueFailed = "Could not read pending read receipts: ";

struct DueConversation {
  std::string type;
  int64_t target_id = 0;
  std::vector<PendingReadReceipt> receipts;
};

lumerk::Result<std::vector<DueConversation>, std::string> due_receipts(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return std::vector<DueConversation>{};
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  const std::string cutoff = format_rfc3339_utc(utc_now().seconds - kReadReceiptResendSeconds);
  const RowQueryTexts texts{kReadDueFailed, kReadDueFailed, kReadDueFailed, kReadDueFailed};
  std::vector<DueConversation> due;
  auto listed = for_each_row(**connection, kDueConversations, {context->user_id, cutoff}, texts,
                             [&](CachedStatement& row) -> DbResult<void> {
                               auto type = read_text(row, 0);
                               if (!type) return err(std::move(type.error()));
                               auto target = read_integer(row, 1);
                               if (!target) return err(std::move(target.error()));
                               due.push_back(DueConversation{std::move(*type), *target, {}});
                               return {};
                             });
  if (!listed) return err(std::move(listed.error()));
  for (DueConversation& conversation : due) {
    auto read = for_each_row(
        **connection, kDueReceipts, {context->user_id, cutoff, conversation.type, conversation.target_id}, texts,
        [&](CachedStatement& row) -> DbResult<void> {
          auto receipt = read_pending_read_receipt(row);
          if (!receipt) return err(std::move(receipt.error()));
          conversation.receipts.push_back(std::move(*receipt));
          return {};
        });
    if (!read) return err(std::move(read.error()));
  }
  return due;
}

}  // namespace

lumerk::Awaitable<void> resend_read_receipts(std::shared_ptr<MessengerServiceState> state, NetworkService network) {
  auto reading = lumerk::run_blocking("due read receipts", [state] { return due_receipts(*state); });
  lumerk::Result<std::vector<DueConversation>, std::string> due = co_await std::move(reading);
  if (!due) {
    write_error_line(std::string(kReadReceiptResendFailed) + due.error());
    co_return;
  }
  for (DueConversation& conversation : *due) {
    auto sending = send_pending_read_receipts(state, network, conversation.type, conversation.target_id,
                                              std::move(conversation.receipts));
    lumerk::Result<uint64_t, std::string> sent = co_await std::move(sending);
    if (!sent) write_error_line(std::string(kReadReceiptResendFailed) + sent.error());
  }
}

}  // namespace messenger
