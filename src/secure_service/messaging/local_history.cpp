#include "src/secure_service/messaging/local_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/text_checks.h"
#include "src/secure_service/accounts/database/error_texts.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/messaging/delivery_state.h"
#include "src/secure_service/messaging/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kInsertMessage =
    "INSERT OR IGNORE INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
    "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kLocateMessage = "SELECT seq FROM secure_messages WHERE account_user_id=? AND wire_id=?";
constexpr std::string_view kUnreadSummary =
    "SELECT MIN(seq),COUNT(*) FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND "
    "target_id=? AND is_self=0 AND read_at IS NULL";
constexpr std::string_view kHistoryPage =
    "SELECT seq,wire_id,sender_user_id,sender_username,body_nonce,body_cipher,created_at,is_self FROM "
    "secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=? AND seq>? ORDER BY seq "
    "LIMIT 300";
constexpr std::string_view kQueueReadReceipts =
    "INSERT OR IGNORE INTO secure_pending_read_receipts(account_user_id,wire_id,conversation_type,target_id,"
    "sender_user_id,created_at) SELECT account_user_id,wire_id,conversation_type,target_id,sender_user_id,? FROM "
    "secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=? AND is_self=0 AND read_at "
    "IS NULL";
constexpr std::string_view kMarkRead =
    "UPDATE secure_messages SET read_at=? WHERE account_user_id=? AND conversation_type=? AND target_id=? AND "
    "is_self=0 AND read_at IS NULL";
constexpr std::string_view kMessagesAfter =
    "SELECT COUNT(*) FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=? AND "
    "seq>?";
constexpr std::string_view kUnreadCount =
    "SELECT COUNT(*) FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=? AND "
    "is_self=0 AND read_at IS NULL";

constexpr std::string_view kEncryptFailed = "Could not encrypt local message history.";
constexpr std::string_view kStoreFailed = "Could not store encrypted local message: ";
constexpr std::string_view kLocateFailed = "Could not locate encrypted local message: ";
constexpr std::string_view kNonceDamaged = "Local message nonce is damaged.";
constexpr std::string_view kNotAuthenticated = "Local encrypted message history could not be authenticated.";
constexpr std::string_view kTextDamaged = "Local encrypted message text is damaged.";
constexpr std::string_view kUnreadStateFailed = "Could not read unread state: ";
constexpr std::string_view kPrepareHistoryFailed = "Could not prepare encrypted history query: ";
constexpr std::string_view kReadHistoryFailed = "Could not read encrypted local history: ";
constexpr std::string_view kReadHistoryRowFailed = "Could not read encrypted message row: ";
constexpr std::string_view kQueueReadsFailed = "Could not queue encrypted read receipts: ";
constexpr std::string_view kMarkReadFailed = "Could not update local read state: ";
constexpr std::string_view kPreparePendingFailed = "Could not prepare pending read receipts: ";
constexpr std::string_view kReadPendingFailed = "Could not read pending read receipts: ";
constexpr std::string_view kReadPendingRowFailed = "Could not read pending read receipt row: ";

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One row of the page as it is read, before its body is opened.
struct HistoryRow {
  int64_t seq = 0;
  std::string wire_id;
  int64_t sender_user_id = 0;
  std::string sender_username;
  Blob nonce;
  Blob cipher;
  std::string created_at;
  bool is_self = false;
};

DbResult<HistoryRow> read_history_row(CachedStatement& s) {
  HistoryRow row;
  auto seq = read_integer(s, 0);
  if (!seq) return err(std::move(seq.error()));
  auto wire_id = read_text(s, 1);
  if (!wire_id) return err(std::move(wire_id.error()));
  auto sender = read_integer(s, 2);
  if (!sender) return err(std::move(sender.error()));
  auto username = read_text(s, 3);
  if (!username) return err(std::move(username.error()));
  auto nonce = read_blob(s, 4);
  if (!nonce) return err(std::move(nonce.error()));
  auto cipher = read_blob(s, 5);
  if (!cipher) return err(std::move(cipher.error()));
  auto created_at = read_text(s, 6);
  if (!created_at) return err(std::move(created_at.error()));
  auto is_self = read_integer(s, 7);
  if (!is_self) return err(std::move(is_self.error()));
  row.seq = *seq;
  row.wire_id = std::move(*wire_id);
  row.sender_user_id = *sender;
  row.sender_username = std::move(*username);
  row.nonce = std::move(*nonce);
  row.cipher = std::move(*cipher);
  row.created_at = std::move(*created_at);
  row.is_self = *is_self != 0;
  return row;
}

// (first unread seq or null, unread count).
struct UnreadSummary {
  nlohmann::json first_unread_id;
  int64_t count = 0;
};

DbResult<UnreadSummary> read_unread_summary(CachedStatement& s) {
  UnreadSummary summary;
  if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) {
    auto first = read_integer(s, 0);
    if (!first) return err(std::move(first.error()));
    summary.first_unread_id = *first;
  }
  auto count = read_integer(s, 1);
  if (!count) return err(std::move(count.error()));
  summary.count = *count;
  return summary;
}

// The message object of an opened row, with the delivery summary's keys for
// an own message.
nlohmann::json message_object(const HistoryRow& row, LocalPlaintext opened, const DeliverySummary* delivery) {
  nlohmann::json message(nlohmann::json::value_t::object);
  auto& keys = message.get_ref<nlohmann::json::object_t&>();
  keys.emplace("id", row.seq);
  keys.emplace("wireId", row.wire_id);
  keys.emplace("senderId", row.sender_user_id);
  keys.emplace("senderUsername", row.sender_username);
  keys.emplace("body", std::move(opened.body));
  keys.emplace("format", opened.format ? message_format_value(*opened.format) : nlohmann::json());
  keys.emplace("createdAt", row.created_at);
  keys.emplace("isSelf", row.is_self);
  if (delivery) add_delivery_summary_keys(*delivery, message);
  return message;
}

// Queues the read receipts of the conversation's unread incoming messages
// and marks them read, in one transaction: a message stored in between
// cannot end up read without its receipt.
lumerk::Result<void, std::string> mark_conversation_read(Connection& db, int64_t account, const std::string& type,
                                                         int64_t target) {
  auto transaction = begin_deferred_transaction(db);
  if (!transaction) return err(db_errors::with_prefix(kQueueReadsFailed, transaction.error()));
  if (auto queued = execute_cached(db, kQueueReadReceipts, {now_rfc3339(), account, type, target}); !queued)
    return err(db_errors::with_prefix(kQueueReadsFailed, queued.error()));
  if (auto marked = execute_cached(db, kMarkRead, {now_rfc3339(), account, type, target}); !marked)
    return err(db_errors::with_prefix(kMarkReadFailed, marked.error()));
  if (auto committed = commit_transaction(std::move(*transaction)); !committed)
    return err(db_errors::with_prefix(kMarkReadFailed, committed.error()));
  return {};
}

lumerk::Result<nlohmann::json, std::string> pending_read_receipts(Connection& db, int64_t account,
                                                                  const std::string& type, int64_t target) {
  nlohmann::json pending = nlohmann::json::array();
  auto listed = for_each_row(db, queries::kPendingReadReceipts, {account, type, target},
                             {kPreparePendingFailed, kReadPendingFailed, kReadPendingFailed, kReadPendingRowFailed},
                             [&](CachedStatement& s) -> DbResult<void> {
                               auto wire_id = read_text(s, 0);
                               if (!wire_id) return err(std::move(wire_id.error()));
                               auto sender = read_integer(s, 1);
                               if (!sender) return err(std::move(sender.error()));
                               nlohmann::json receipt(nlohmann::json::value_t::object);
                               auto& keys = receipt.get_ref<nlohmann::json::object_t&>();
                               keys.emplace("wireId", std::move(*wire_id));
                               keys.emplace("senderUserId", *sender);
                               pending.push_back(std::move(receipt));
                               return {};
                             });
  if (!listed) return err(std::move(listed.error()));
  return pending;
}

}  // namespace

std::string history_associated_data(std::string_view wire_id, std::string_view conversation_type, int64_t target_id,
                                    int64_t sender_user_id, std::string_view created_at) {
  return fmt::format("{}|{}|{}|{}|{}", wire_id, conversation_type, target_id, sender_user_id, created_at);
}

std::string received_message_time(std::string_view created_at, int64_t received_at) {
  auto instant = parse_rfc3339(created_at);
  const UtcInstant latest{received_at + kReceivedTimeLeewaySeconds, 0};
  if (!instant || *instant > latest) return format_rfc3339_utc(received_at);
  return format_rfc3339_utc(instant->seconds);
}

lumerk::Result<StoredLocalMessage, std::string> store_local_message(MessengerServiceState& state,
                                                                    const SecureContext& context,
                                                                    const SecureEvent& event, int64_t target_id,
                                                                    bool is_self) {
  const std::string created_at =
      is_self ? event.created_at
              : received_message_time(event.created_at, static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000));
  const std::string associated_data = history_associated_data(event.wire_id, event.conversation_type, target_id,
                                                              event.sender_user_id, created_at);
  auto plaintext = encode_local_plaintext(event.body, event.format);
  if (!plaintext) return err(std::move(plaintext.error()));
  const crypto::Nonce nonce = crypto::random_nonce();
  auto sealed =
      crypto::seal_local_body(context.storage_key.bytes, nonce, text_bytes(*plaintext), text_bytes(associated_data));
  if (!sealed) return err(std::string(kEncryptFailed));

  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto inserted = execute_cached(
      db, kInsertMessage,
      {event.wire_id, context.user_id, event.conversation_type, target_id, event.sender_user_id,
       event.sender_username, Blob(nonce.begin(), nonce.end()), std::move(*sealed), created_at,
       int64_t{is_self ? 1 : 0}, is_self ? SqlValue(created_at) : SqlValue(Null{})});
  if (!inserted) return err(db_errors::with_prefix(kStoreFailed, inserted.error()));
  auto seq = queries::query_integer(db, kLocateMessage, {context.user_id, event.wire_id});
  if (!seq) return err(db_errors::with_prefix(kLocateFailed, seq.error()));
  return StoredLocalMessage{*seq, *inserted > 0};
}

lumerk::Result<LocalPlaintext, std::string> read_local_plaintext(std::span<const uint8_t> plaintext) {
  if (lumerk::utf8_check(plaintext)) return err(std::string(kTextDamaged));
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  auto decoded = decode_local_plaintext(text);
  if (!decoded) return err(std::move(decoded.error()));
  if (decoded->format) {
    auto format = validate_message_format(decoded->body, std::move(decoded->format));
    if (!format) return err(std::move(format.error()));
    decoded->format = std::move(*format);
  }
  return std::move(*decoded);
}

lumerk::Result<LocalPlaintext, std::string> decrypt_local_message(const SecureContext& context,
                                                                  std::string_view wire_id,
                                                                  std::string_view conversation_type,
                                                                  int64_t target_id, int64_t sender_user_id,
                                                                  std::string_view created_at,
                                                                  std::span<const uint8_t> nonce,
                                                                  std::span<const uint8_t> cipher) {
  crypto::Nonce row_nonce{};
  if (nonce.size() != row_nonce.size()) return err(std::string(kNonceDamaged));
  std::copy(nonce.begin(), nonce.end(), row_nonce.begin());
  const std::string associated_data =
      history_associated_data(wire_id, conversation_type, target_id, sender_user_id, created_at);
  auto opened = crypto::open_local_body(context.storage_key.bytes, row_nonce, cipher, text_bytes(associated_data));
  if (!opened) return err(std::string(kNotAuthenticated));
  return read_local_plaintext(*opened);
}

lumerk::Result<nlohmann::json, std::string> conversation_history_page(MessengerServiceState& state,
                                                                      std::string_view conversation_type,
                                                                      int64_t target_id, int64_t after) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  if (auto keys = identity_unavailable_error(*context); !keys) return err(std::move(keys.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  const int64_t account = context->user_id;
  const std::string type(conversation_type);

  // The unread summary, the rows and their delivery summaries come from one
  // snapshot, which also takes the file's locks once instead of once a
  // statement.
  auto snapshot = begin_deferred_transaction(db);
  if (!snapshot) return err(db_errors::with_prefix(kReadHistoryFailed, snapshot.error()));
  UnreadSummary unread;
  if (after == 0) {
    auto summary = query_row(db, kUnreadSummary, {account, type, target_id}, read_unread_summary);
    if (!summary) return err(db_errors::with_prefix(kUnreadStateFailed, summary.error()));
    unread = std::move(*summary);
  }

  std::vector<HistoryRow> rows;
  auto listed = for_each_row(db, kHistoryPage, {account, type, target_id, after},
                             {kPrepareHistoryFailed, kReadHistoryFailed, kReadHistoryRowFailed, kReadHistoryRowFailed},
                             [&](CachedStatement& s) -> DbResult<void> {
                               auto row = read_history_row(s);
                               if (!row) return err(std::move(row.error()));
                               rows.push_back(std::move(*row));
                               return {};
                             });
  if (!listed) return err(std::move(listed.error()));
  // The own rows' delivery summaries from one query over the page's seq
  // range; its failure is told where the first own row's summary would have.
  lumerk::Result<std::vector<SeqDeliveryState>, std::string> deliveries{};
  if (std::any_of(rows.begin(), rows.end(), [](const HistoryRow& row) { return row.is_self; }))
    deliveries = delivery_states_in_range(db, account, type, target_id, rows.front().seq, rows.back().seq);
  std::size_t next_delivery = 0;
  // The page's own summaries, which are also the receipt list when the page
  // holds the whole conversation from its first message to its last.
  std::vector<DeliverySummary> own_summaries;
  bool whole_conversation = after == 0 && rows.size() <= static_cast<std::size_t>(kReceiptListLimit);
  nlohmann::json messages = nlohmann::json::array();
  auto& message_list = messages.get_ref<nlohmann::json::array_t&>();
  message_list.reserve(rows.size());
  for (const HistoryRow& row : rows) {
    auto opened = decrypt_local_message(*context, row.wire_id, type, target_id, row.sender_user_id, row.created_at,
                                        row.nonce, row.cipher);
    if (!opened) return err(std::move(opened.error()));
    std::optional<DeliverySummary> delivery;
    if (row.is_self) {
      if (!deliveries) return err(std::move(deliveries.error()));
      while (next_delivery < deliveries->size() && (*deliveries)[next_delivery].seq < row.seq) ++next_delivery;
      if (next_delivery < deliveries->size() && (*deliveries)[next_delivery].seq == row.seq) {
        auto& found = (*deliveries)[next_delivery].summary;
        if (!found) return err(std::move(found.error()));
        delivery = std::move(*found);
        if (whole_conversation) own_summaries.push_back(*delivery);
      } else {
        whole_conversation = false;
        // An own row the range query does not list (its flag not stored as 1).
        auto summary = message_delivery_state(db, account, row.wire_id, row.seq);
        if (!summary) return err(std::move(summary.error()));
        delivery = std::move(*summary);
      }
    }
    message_list.push_back(message_object(row, std::move(*opened), delivery ? &*delivery : nullptr));
  }
  if (whole_conversation && !rows.empty()) {
    auto later = queries::query_integer(db, kMessagesAfter, {account, type, target_id, rows.back().seq});
    whole_conversation = later && *later == 0;
  }
  if (auto ended = commit_transaction(std::move(*snapshot)); !ended)
    return err(db_errors::with_prefix(kReadHistoryFailed, ended.error()));

  if (auto marked = mark_conversation_read(db, account, type, target_id); !marked)
    return err(std::move(marked.error()));
  // Marking read changes no delivery row.
  lumerk::Result<std::vector<DeliverySummary>, std::string> receipts{};
  if (whole_conversation)
    receipts->assign(own_summaries.rbegin(), own_summaries.rend());
  else
    receipts = conversation_receipts(db, account, type, target_id);
  if (!receipts) return err(std::move(receipts.error()));
  nlohmann::json receipt_list = nlohmann::json::array();
  receipt_list.get_ref<nlohmann::json::array_t&>().reserve(receipts->size());
  for (const DeliverySummary& receipt : *receipts) receipt_list.push_back(delivery_summary_json(receipt));
  auto newly_read = pending_read_receipts(db, account, type, target_id);
  if (!newly_read) return err(std::move(newly_read.error()));

  return nlohmann::json{{"messages", std::move(messages)},
                        {"receipts", std::move(receipt_list)},
                        {"newlyRead", std::move(*newly_read)},
                        {"firstUnreadId", std::move(unread.first_unread_id)},
                        {"unreadBefore", unread.count}};
}

int64_t unread_count(MessengerServiceState& state, std::string_view conversation_type, int64_t target_id) {
  auto context = active_secure_context(state);
  if (!context) return 0;
  auto connection = open_local_database(state.database_path);
  if (!connection) return 0;
  auto count =
      queries::query_integer(**connection, kUnreadCount, {context->user_id, std::string(conversation_type), target_id});
  return count ? *count : 0;
}

std::vector<std::string> active_typing_users(Cell<TypingTable>& typing, std::string_view conversation_type,
                                             int64_t target_id) {
  const MonotonicInstant now = MonotonicInstant::clock::now();
  std::vector<std::string> names;
  typing.with([&](TypingTable& table) {
    std::erase_if(table, [&](const auto& entry) { return entry.second.expires_at <= now; });
    for (const auto& [key, entry] : table)
      if (key.conversation_type == conversation_type && key.target_id == target_id)
        names.push_back(entry.sender_name);
    // std::string compares as unsigned bytes: capitals before small letters.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  });
  return names;
}

}  // namespace messenger
