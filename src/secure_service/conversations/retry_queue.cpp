#include "src/secure_service/conversations/retry_queue.h"

#include <utility>
#include <vector>

#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/conversations/read_receipt_resend.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

static_assert(kRetryBatchRows == 20);
struct DueDelivery {
  std::string wire_id;
  int64_t recipient_user_id = 0;
};

// The identity a cycle works for and its due rows; none when the cycle has
// nothing to do and nothing to say.
struct RetryBatch {
  SecureContext context;
  std::vector<DueDelivery> rows;
};

lumerk::Result<std::optional<RetryBatch>, std::string> read_retry_batch(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context || !identity_unavailable_error(*context)) return std::optional<RetryBatch>();
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  RetryBatch batch{std::move(*context), {}};
  const RowQueryTexts texts{kPrepareRetryQueueFailed, kReadRetryQueueFailed, kReadPendingDeliveryFailed,
                            kReadPendingDeliveryFailed};
  auto read = delivery_receipt_rows::due(**connection, batch.context.user_id, now, texts);
  if (!read) return err(std::move(read.error()));
  for (auto& [wire_id, recipient] : *read) batch.rows.push_back(DueDelivery{std::move(wire_id), recipient});
  return std::optional<RetryBatch>(std::move(batch));
}

// The busy flag, released when the cycle that took it ends, however it ends.
class BusyRelease {
 public:
  explicit BusyRelease(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyRelease() { flag_.store(false); }
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// One row's attempt, recorded: the recording's failure, which ends the
// cycle, or success.
lumerk::Awaitable<lumerk::Result<void, std::string>> retry_delivery(std::shared_ptr<MessengerServiceState> state,
                                                                    NetworkService network, SecureContext context,
                                                                    DueDelivery row) {
  auto loading = lumerk::run_blocking("pending secure message", [state, context, wire_id = row.wire_id] {
    return load_pending_message(*state, context, wire_id);
  });
  lumerk::Result<PendingMessage, std::string> pending = co_await std::move(loading);
  std::optional<std::string> failure;
  if (!pending) {
    failure = std::move(pending.error());
  } else {
    auto resolving = resolve_conversation_peer(state, network, pending->event.conversation_type, pending->target_id,
                                               row.recipient_user_id);
    lumerk::Result<ConversationPeer, std::string> peer = co_await std::move(resolving);
    if (!peer) {
      failure = std::move(peer.error());
    } else {
      auto delivering = seal_and_deliver(context, peer->public_key, std::move(peer->routes), pending->event, network);
      HandOver delivered = co_await std::move(delivering);
      if (!delivered) failure = std::move(delivered.error().text);
    }
  }
  auto recording = lumerk::run_blocking("secure delivery attempt", [state, context, row, failure] {
    return record_delivery_attempt(*state, context, row.wire_id, row.recipient_user_id, !failure, failure);
  });
  lumerk::Result<void, std::string> recorded = co_await std::move(recording);
  co_return recorded;
}

// Steps 2 to 6 of a cycle: the text that ends it, or none.
lumerk::Awaitable<std::optional<std::string>> retry_batch(std::shared_ptr<MessengerServiceState> state,
                                                          NetworkService network) {
  auto reading = lumerk::run_blocking("secure retry queue", [state] { return read_retry_batch(*state); });
  lumerk::Result<std::optional<RetryBatch>, std::string> batch = co_await std::move(reading);
  std::optional<std::string> failure;
  if (!batch) {
    failure = std::move(batch.error());
  } else if (*batch) {
    for (DueDelivery& row : (*batch)->rows) {
      auto retrying = retry_delivery(state, network, (*batch)->context, std::move(row));
      lumerk::Result<void, std::string> recorded = co_await std::move(retrying);
      if (!recorded) {
        failure = std::move(recorded.error());
        break;
      }
    }
  }
  co_return failure;
}

}  // namespace

lumerk::Result<PendingMessage, std::string> load_pending_message(MessengerServiceState& state,
                                                                 const SecureContext& context,
                                                                 const std::string& wire_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto stored = message_rows::own_message(**connection, context.user_id, wire_id);
  if (!stored) return err(db_errors::with_prefix(kLoadPendingMessageFailed, stored.error()));
  auto plaintext = decrypt_local_message(context, wire_id, stored->conversation_type, stored->target_id,
                                         stored->sender_user_id, stored->created_at, stored->nonce, stored->cipher);
  if (!plaintext) return err(std::move(plaintext.error()));
  PendingMessage pending;
  SecureEvent& event = pending.event;
  event.v = 1;
  event.kind = std::string(event_kind::kMessage);
  event.wire_id = wire_id;
  event.sender_user_id = stored->sender_user_id;
  event.sender_username = std::move(stored->sender_username);
  event.conversation_type = std::move(stored->conversation_type);
  event.target_id = stored->target_id;
  event.created_at = std::move(stored->created_at);
  event.body = std::move(plaintext->body);
  event.format = std::move(plaintext->format);
  pending.target_id = stored->target_id;
  return pending;
}

lumerk::Awaitable<void> run_retry_cycle(std::shared_ptr<MessengerServiceState> state, NetworkService network) {
  const bool taken = !state->retry_cycle_busy.exchange(true);
  if (taken) {
    std::optional<std::string> failure;
    {
      const BusyRelease release(state->retry_cycle_busy);
      auto cycling = retry_batch(state, std::move(network));
      failure = co_await std::move(cycling);
    }
    if (failure) write_error_line(std::string(kRetryLoopFailed) + *failure);
  }
}

lumerk::Awaitable<void> retry_queue_loop(std::shared_ptr<MessengerServiceState> state, NetworkService network) {
  for (unsigned cycle = 1;; ++cycle) {
    co_await lumerk::sleep(kRetryPauseMs);
    auto cycling = run_retry_cycle(state, network);
    co_await std::move(cycling);
    if (cycle % kReadReceiptResendCycles == 0) {
      auto resending = resend_read_receipts(state, network);
      co_await std::move(resending);
    }
  }
}

}  // namespace messenger
