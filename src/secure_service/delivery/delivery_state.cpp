#include "src/secure_service/delivery/delivery_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"
#include "src/secure_service/store/read_receipt_rows.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kSaveAckFailed = "Could not save secure delivery acknowledgement: ";
constexpr std::string_view kSaveReadFailed = "Could not save secure read receipt: ";
constexpr std::string_view kReadDeliveryStateFailed = "Could not read secure delivery state: ";
constexpr std::string_view kPrepareReceiptsFailed = "Could not prepare secure receipt query: ";
constexpr std::string_view kReadReceiptsFailed = "Could not read secure receipt state: ";
constexpr std::string_view kReadReceiptRowFailed = "Could not read secure receipt row: ";
constexpr std::string_view kClearDeliveryFailed = "Could not clear secure delivery state: ";
constexpr std::string_view kClearHistoryFailed = "Could not clear encrypted local history: ";
constexpr std::string_view kClearPendingFailed = "Could not clear pending read receipts: ";
constexpr std::string_view kStartClearFailed = "Could not start local history clear: ";
constexpr std::string_view kCommitClearFailed = "Could not commit local history clear: ";
constexpr std::string_view kTooManyConversations = "Too many conversations were selected at once.";
constexpr std::string_view kInvalidConversation = "Invalid conversation selected for history clearing.";

// The eight columns of the aggregate, in order.
struct DeliveryAggregate {
  int64_t total = 0, delivered = 0, read = 0, failed = 0, max_attempts = 0, max_handoff_ok = 0;
  std::optional<std::string> last_delivered_at, last_read_at;
};

// The aggregate's columns from `first` on.
DbResult<DeliveryAggregate> read_delivery_aggregate_at(CachedStatement& s, int first) {
  DeliveryAggregate a;
  int64_t* integers[] = {&a.total, &a.delivered, &a.read, &a.failed, &a.max_attempts, &a.max_handoff_ok};
  for (int column = 0; column < 6; ++column) {
    auto value = read_integer(s, first + column);
    if (!value) return err(std::move(value.error()));
    *integers[column] = *value;
  }
  auto delivered_at = read_optional_text(s, first + 6);
  if (!delivered_at) return err(std::move(delivered_at.error()));
  auto read_at = read_optional_text(s, first + 7);
  if (!read_at) return err(std::move(read_at.error()));
  a.last_delivered_at = std::move(*delivered_at);
  a.last_read_at = std::move(*read_at);
  return a;
}

DbResult<DeliveryAggregate> read_delivery_aggregate(CachedStatement& s) { return read_delivery_aggregate_at(s, 0); }

DeliverySummary summarize_delivery(const DeliveryAggregate& a, int64_t id) {
  DeliverySummary s;
  s.id = id;
  s.recipient_count = a.total;
  s.delivered_count = a.delivered;
  s.read_count = a.read;
  const bool all_delivered = a.total > 0 && a.delivered >= a.total;
  // Every recipient is delivered or given up, and at least one was given up.
  s.delivery_failed = a.total > 0 && a.delivered < a.total && a.failed > 0 && a.failed + a.delivered >= a.total;
  // A message with no rows is never resent: it is sent, not retrying.
  s.retrying = a.total > 0 && !all_delivered && !s.delivery_failed && (a.max_attempts > 1 || a.max_handoff_ok == 0);
  if (all_delivered) s.delivered_at = a.last_delivered_at;
  if (a.total > 0 && a.read >= a.total) s.read_at = a.last_read_at;
  return s;
}

// One receipt update of the recipient's delivery row of an own message.
template <class Write>
lumerk::Result<void, std::string> save_receipt(MessengerServiceState& state, Write write,
                                               std::string_view failure_prefix) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  if (auto updated = write(**connection); !updated) return err(db_errors::with_prefix(failure_prefix, updated.error()));
  return {};
}

}  // namespace

void add_delivery_summary_keys(const DeliverySummary& summary, nlohmann::json& object) {
  auto optional_text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); };
  auto& keys = object.get_ref<nlohmann::json::object_t&>();
  // The keys go in in the object's own order, each found by a short walk
  // from the one before rather than a search of the whole object.
  auto cursor = keys.begin();
  auto put = [&](std::string_view key, nlohmann::json value) {
    while (cursor != keys.end() && cursor->first < key) ++cursor;
    cursor = keys.insert_or_assign(cursor, std::string(key), std::move(value));
  };
  put("deliveredAt", optional_text(summary.delivered_at));
  put("deliveredCount", summary.delivered_count);
  put("deliveryFailed", summary.delivery_failed);
  put("id", summary.id);
  put("readAt", optional_text(summary.read_at));
  put("readCount", summary.read_count);
  put("recipientCount", summary.recipient_count);
  put("retrying", summary.retrying);
}

nlohmann::json delivery_summary_json(const DeliverySummary& summary) {
  nlohmann::json object(nlohmann::json::value_t::object);
  add_delivery_summary_keys(summary, object);
  return object;
}

lumerk::Result<void, std::string> DeliveryTally::add(CachedStatement& s, int first) {
  const auto failed = [](DbError e) { return err(db_errors::with_prefix(kReadDeliveryStateFailed, e)); };
  // The row's wire id, never null in the table: null when the message has
  // no delivery row.
  if (sqlite3_column_type(s.get(), first) == SQLITE_NULL) return {};
  auto delivered_at = read_optional_text(s, first + 1);
  if (!delivered_at) return failed(std::move(delivered_at.error()));
  auto read_at = read_optional_text(s, first + 2);
  if (!read_at) return failed(std::move(read_at.error()));
  int64_t integers[3] = {};
  for (int column = 0; column < 3; ++column) {
    auto value = read_integer(s, first + 3 + column);
    if (!value) return failed(std::move(value.error()));
    integers[column] = *value;
  }
  // As MAX() of SQL: the first row's value, then any greater one; texts
  // compare as their bytes.
  const auto keep_greater = [](std::optional<std::string>& kept, std::optional<std::string> value) {
    if (value && (!kept || *kept < *value)) kept = std::move(value);
  };
  const bool first_row = total_ == 0;
  ++total_;
  if (delivered_at->has_value()) ++delivered_;
  if (read_at->has_value()) ++read_;
  failed_ += integers[0];
  max_attempts_ = first_row ? integers[1] : std::max(max_attempts_, integers[1]);
  max_handoff_ok_ = first_row ? integers[2] : std::max(max_handoff_ok_, integers[2]);
  keep_greater(last_delivered_at_, std::move(*delivered_at));
  keep_greater(last_read_at_, std::move(*read_at));
  return {};
}

DeliverySummary DeliveryTally::summary(int64_t id) const {
  return summarize_delivery(DeliveryAggregate{total_, delivered_, read_, failed_, max_attempts_, max_handoff_ok_,
                                              last_delivered_at_, last_read_at_},
                            id);
}

lumerk::Result<void, std::string> init_delivery_tracking(MessengerServiceState& state, const SecureContext& context,
                                                         const std::string& wire_id, int64_t recipient_user_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  const std::string now = now_rfc3339();
  auto inserted = delivery_receipt_rows::track(**connection, context.user_id, wire_id, recipient_user_id, now);
  if (!inserted) return err("Could not initialize secure delivery tracking: " + inserted.error().to_string());
  return {};
}

lumerk::Result<void, std::string> save_delivery_ack(MessengerServiceState& state, const SecureContext& context,
                                                    const std::string& wire_id, int64_t recipient_user_id) {
  const int64_t account = context.user_id;
  auto saved = save_receipt(
      state,
      [&](Connection& db) {
        return delivery_receipt_rows::mark_acknowledged(db, account, wire_id, recipient_user_id, now_rfc3339());
      },
      kSaveAckFailed);
  if (!saved) return saved;
  return save_receipt(
      state, [&](Connection& db) { return read_receipt_rows::confirm(db, account, wire_id, recipient_user_id); },
      kSaveAckFailed);
}

lumerk::Result<void, std::string> save_read_receipt(MessengerServiceState& state, const SecureContext& context,
                                                    const std::string& wire_id, int64_t recipient_user_id) {
  const int64_t account = context.user_id;
  return save_receipt(
      state,
      [&](Connection& db) {
        return delivery_receipt_rows::mark_read(db, account, wire_id, recipient_user_id, now_rfc3339(), now_rfc3339());
      },
      kSaveReadFailed);
}

lumerk::Result<DeliverySummary, std::string> message_delivery_state(Connection& connection, int64_t account_user_id,
                                                                    const std::string& wire_id, int64_t id) {
  DeliveryAggregate aggregate;
  auto read =
      delivery_receipt_rows::aggregate(connection, account_user_id, wire_id, [&](CachedStatement& s) -> DbResult<void> {
        auto row = read_delivery_aggregate(s);
        if (!row) return err(std::move(row.error()));
        aggregate = std::move(*row);
        return {};
      });
  if (!read) return err(db_errors::with_prefix(kReadDeliveryStateFailed, read.error()));
  return summarize_delivery(aggregate, id);
}

lumerk::Result<std::vector<SeqDeliveryState>, std::string> delivery_states_in_range(
    Connection& connection, int64_t account_user_id, std::string_view conversation_type, int64_t target_id,
    int64_t first_seq, int64_t last_seq) {
  std::vector<SeqDeliveryState> states;
  auto listed = delivery_receipt_rows::for_each_aggregate_in_range(
      connection, account_user_id, std::string(conversation_type), target_id, first_seq, last_seq,
      {kReadDeliveryStateFailed, kReadDeliveryStateFailed, kReadDeliveryStateFailed, kReadDeliveryStateFailed},
      [&](CachedStatement& s) -> DbResult<void> {
        auto seq = read_integer(s, 0);
        if (!seq) return err(std::move(seq.error()));
        auto aggregate = read_delivery_aggregate_at(s, 1);
        if (!aggregate)
          states.push_back({*seq, err(db_errors::with_prefix(kReadDeliveryStateFailed, aggregate.error()))});
        else
          states.push_back({*seq, summarize_delivery(*aggregate, *seq)});
        return {};
      });
  if (!listed) return err(std::move(listed.error()));
  return states;
}

lumerk::Result<std::vector<DeliverySummary>, std::string> conversation_receipts(Connection& connection,
                                                                                int64_t account_user_id,
                                                                                std::string_view conversation_type,
                                                                                int64_t target_id) {
  // The list and its summaries come from one snapshot, which also takes the
  // file's locks once instead of once a statement.
  std::optional<Transaction> snapshot;
  if (!connection.in_transaction()) {
    auto begun = begin_deferred_transaction(connection);
    if (!begun) return err(db_errors::with_prefix(kReadReceiptsFailed, begun.error()));
    snapshot.emplace(std::move(*begun));
  }
  // One query lists the messages with their summaries. A row that cannot be
  // read fails the list before any summary that cannot, as when every
  // summary was read after the whole list.
  std::vector<DeliverySummary> receipts;
  std::optional<std::string> summary_failure;
  auto listed = delivery_receipt_rows::for_each_newest_own_aggregate(
      connection, account_user_id, std::string(conversation_type), target_id,
      {kPrepareReceiptsFailed, kReadReceiptsFailed, kReadReceiptsFailed, kReadReceiptRowFailed},
      [&](CachedStatement& s) -> DbResult<void> {
        auto seq = read_integer(s, 0);
        if (!seq) return err(std::move(seq.error()));
        if (auto wire_id = read_text(s, 1); !wire_id) return err(std::move(wire_id.error()));
        if (summary_failure) return {};
        auto aggregate = read_delivery_aggregate_at(s, 2);
        if (!aggregate)
          summary_failure = db_errors::with_prefix(kReadDeliveryStateFailed, aggregate.error());
        else
          receipts.push_back(summarize_delivery(*aggregate, *seq));
        return {};
      });
  if (!listed) return err(std::move(listed.error()));
  if (summary_failure) return err(std::move(*summary_failure));
  if (snapshot) {
    if (auto ended = commit_transaction(std::move(*snapshot)); !ended)
      return err(db_errors::with_prefix(kReadReceiptsFailed, ended.error()));
  }
  return receipts;
}

lumerk::Result<void, std::string> clear_conversation(MessengerServiceState& state, std::string_view conversation_type,
                                                     int64_t target_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  const int64_t account = context->user_id;
  const std::string type(conversation_type);
  // Both deletes or neither: history rows left without their delivery rows
  // would show as retrying for ever. The transaction's own failures are
  // told as the step they belong to.
  auto transaction = begin_deferred_transaction(**connection);
  if (!transaction) return err(db_errors::with_prefix(kClearDeliveryFailed, transaction.error()));
  if (auto deleted = delivery_receipt_rows::delete_for_conversation(**connection, account, type, target_id); !deleted)
    return err(db_errors::with_prefix(kClearDeliveryFailed, deleted.error()));
  if (auto deleted = message_rows::delete_conversation(**connection, account, type, target_id); !deleted)
    return err(db_errors::with_prefix(kClearHistoryFailed, deleted.error()));
  if (auto committed = commit_transaction(std::move(*transaction)); !committed)
    return err(db_errors::with_prefix(kClearHistoryFailed, committed.error()));
  return {};
}

lumerk::Result<int64_t, std::string> clear_conversations(MessengerServiceState& state,
                                                         const std::vector<ConversationRef>& conversations) {
  if (conversations.empty()) return int64_t{0};
  if (conversations.size() > kMaxClearedConversations) return err(std::string(kTooManyConversations));
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  const int64_t account = context->user_id;

  // Any return before the commit rolls the whole list back.
  auto transaction = begin_deferred_transaction(**connection);
  if (!transaction) return err(db_errors::with_prefix(kStartClearFailed, transaction.error()));
  int64_t count = 0;
  for (const auto& conversation : conversations) {
    const std::string& type = conversation.conversation_type;
    const int64_t target = conversation.target_id;
    if ((type != kConversationDm && type != kConversationGroup) || target <= 0)
      return err(std::string(kInvalidConversation));
    if (auto deleted = delivery_receipt_rows::delete_for_conversation(**connection, account, type, target); !deleted)
      return err(db_errors::with_prefix(kClearDeliveryFailed, deleted.error()));
    if (auto deleted = read_receipt_rows::delete_for_conversation(**connection, account, type, target); !deleted)
      return err(db_errors::with_prefix(kClearPendingFailed, deleted.error()));
    auto deleted = message_rows::delete_conversation(**connection, account, type, target);
    if (!deleted) return err(db_errors::with_prefix(kClearHistoryFailed, deleted.error()));
    count += *deleted;
  }
  if (auto committed = commit_transaction(std::move(*transaction)); !committed)
    return err(db_errors::with_prefix(kCommitClearFailed, committed.error()));
  return count;
}

}  // namespace messenger
