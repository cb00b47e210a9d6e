#include "src/secure_service/conversations/read_receipt_resend.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/read_receipt_rows.h"
#include "src/secure_service/store/row_query.h"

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

// The receipt stays pending after its hand-over, with the wire id it went
// out under and the time, until the peer's acknowledgement of that wire id
// removes it (confirm_read_receipt): a one-way send over a dead route is
// not a delivery.
lumerk::Result<void, std::string> note_receipt_handed_over(MessengerServiceState& state, int64_t account,
                                                           const std::string& wire_id,
                                                           const std::string& receipt_wire_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto noted = read_receipt_rows::note_handed_over(**connection, account, wire_id, receipt_wire_id, now_rfc3339());
  if (!noted) return err(db_errors::with_prefix(kClearReadReceiptFailed, noted.error()));
  return {};
}

// Handed over within the last kReadReceiptResendSeconds: its answer may
// still be on the way, and it is not sent again yet.
bool handed_over_lately(const PendingReadReceipt& receipt) {
  if (!receipt.receipt_wire_id || !receipt.handed_at) return false;
  return *receipt.handed_at > format_rfc3339_utc(utc_now().seconds - kReadReceiptResendSeconds);
}

}  // namespace

lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> send_pending_read_receipts(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, std::string conversation_type,
    int64_t target_id, std::vector<PendingReadReceipt> receipts) {
  lumerk::Result<uint64_t, std::string> outcome = uint64_t{0};
  lumerk::Result<SecureContext, std::string> context = err(std::string());
  lumerk::Result<IdentityKeyPair, std::string> keys = err(std::string());
  if (!receipts.empty()) {
    context = active_secure_context(*state);
    if (context) keys = identity_unavailable_error(*context);
  }
  if (receipts.empty()) {
    // Nothing to send: neither the identity nor the network is asked.
  } else if (!context) {
    outcome = err(std::move(context.error()));
  } else if (!keys) {
    outcome = err(std::move(keys.error()));
  } else {
    const bool direct = conversation_type == kConversationDm;
    uint64_t sent_count = 0;
    std::optional<std::string> failure;
    for (PendingReadReceipt& receipt : receipts) {
      if (handed_over_lately(receipt)) {
        ++sent_count;
        continue;
      }
      auto resolving = resolve_conversation_peer(state, service, conversation_type, target_id, receipt.sender_user_id);
      lumerk::Result<ConversationPeer, std::string> peer = co_await std::move(resolving);
      // Unresolved or unreachable: the receipt stays pending.
      if (!peer || peer->routes.empty()) continue;
      SecureEvent event =
          new_read_event(*context, conversation_type, direct ? receipt.sender_user_id : target_id, receipt.wire_id);
      // Sent again under the wire id it first went out under, so that a
      // late acknowledgement of the first copy still counts.
      if (receipt.receipt_wire_id) event.wire_id = *receipt.receipt_wire_id;
      auto sending = seal_and_deliver(*context, peer->public_key, std::move(peer->routes), event, service);
      HandOver sent = co_await std::move(sending);
      if (!sent && sent.error().unsealed) {
        failure = std::move(sent.error().text);
        break;
      }
      if (!sent) continue;
      ++sent_count;
      const int64_t account = context->user_id;
      auto clearing = lumerk::run_blocking(
          "read receipt row", [state, account, wire_id = receipt.wire_id, receipt_wire_id = event.wire_id] {
            return note_receipt_handed_over(*state, account, wire_id, receipt_wire_id);
          });
      lumerk::Result<void, std::string> cleared = co_await std::move(clearing);
      if (!cleared) {
        failure = std::move(cleared.error());
        break;
      }
    }
    if (failure) {
      outcome = err(std::move(*failure));
    } else {
      outcome = sent_count;
    }
  }
  co_return outcome;
}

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
