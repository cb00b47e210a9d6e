#include "src/secure_service/conversations/read_receipt_resend.h"

#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/read_receipt_rows.h"
#include "src/secure_service/accounts/database/row_query.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/conversations/group_delivery.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/messaging/local_history.h"

namespace messenger {
namespace {

using lumerk::err;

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
  auto listed = read_receipt_rows::due_conversations(**connection, context->user_id, cutoff, texts);
  if (!listed) return err(std::move(listed.error()));
  std::vector<DueConversation> due;
  for (auto& [type, target] : *listed) due.push_back(DueConversation{std::move(type), target, {}});
  for (DueConversation& conversation : due) {
    auto read = read_receipt_rows::due_of_conversation(**connection, context->user_id, cutoff, conversation.type,
                                                       conversation.target_id, texts);
    if (!read) return err(std::move(read.error()));
    conversation.receipts = std::move(*read);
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
