#include "src/secure_service/store/message_rows.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/queries.h"

namespace messenger::message_rows {
namespace {

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
    "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kSeqOf = "SELECT seq FROM secure_messages WHERE account_user_id=? AND wire_id=?";
constexpr std::string_view kUnreadSummary =
    "SELECT MIN(seq),COUNT(*) FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND "
    "target_id=? AND is_self=0 AND read_at IS NULL";
constexpr std::string_view kUnreadCount =
    "SELECT COUNT(*) FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=? AND "
    "is_self=0 AND read_at IS NULL";
constexpr std::string_view kMarkRead =
    "UPDATE secure_messages SET read_at=? WHERE account_user_id=? AND conversation_type=? AND target_id=? AND "
    "is_self=0 AND read_at IS NULL";
constexpr std::string_view kDeleteOwnMessage =
    "DELETE FROM secure_messages WHERE account_user_id=? AND seq=? AND is_self=1";

constexpr std::string_view kDeleteConversation =
    "DELETE FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=?";
constexpr std::string_view kDeleteReceived =
    "DELETE FROM secure_messages WHERE account_user_id=? AND wire_id=? AND sender_user_id=? AND is_self=0";
constexpr std::string_view kDeleteCreatedBefore =
    "DELETE FROM secure_messages WHERE account_user_id=? AND created_at<?";

constexpr std::string_view kOwnMessage =
    "SELECT conversation_type,target_id,sender_user_id,sender_username,body_nonce,body_cipher,created_at FROM "
    "secure_messages WHERE account_user_id=? AND wire_id=? AND is_self=1";

DbResult<MessageColumns> read_own_message(CachedStatement& s) {
  MessageColumns m;
  std::string* texts[] = {&m.conversation_type, &m.sender_username, &m.created_at};
  const int text_columns[] = {0, 3, 6};
  for (int k = 0; k < 3; ++k) {
    auto text = read_text(s, text_columns[k]);
    if (!text) return lumerk::err(std::move(text.error()));
    *texts[k] = std::move(*text);
  }
  int64_t* integers[] = {&m.target_id, &m.sender_user_id};
  for (int k = 0; k < 2; ++k) {
    auto value = read_integer(s, k + 1);
    if (!value) return lumerk::err(std::move(value.error()));
    *integers[k] = *value;
  }
  auto nonce = read_blob(s, 4);
  if (!nonce) return lumerk::err(std::move(nonce.error()));
  auto cipher = read_blob(s, 5);
  if (!cipher) return lumerk::err(std::move(cipher.error()));
  m.nonce = std::move(*nonce);
  m.cipher = std::move(*cipher);
  return m;
}

constexpr std::string_view kCounts =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN is_self=1 THEN 1 ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN is_self=0 THEN 1 ELSE 0 END),0) FROM secure_messages WHERE account_user_id=?";

DbResult<UnreadSummary> read_unread_summary(CachedStatement& s) {
  UnreadSummary summary;
  if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) {
    auto first = read_integer(s, 0);
    if (!first) return lumerk::err(std::move(first.error()));
    summary.first_unread_id = *first;
  }
  auto count = read_integer(s, 1);
  if (!count) return lumerk::err(std::move(count.error()));
  summary.count = *count;
  return summary;
}

const std::string& history_page_sql() {
  static const std::string query = fmt::format(
      "SELECT m.seq,m.wire_id,m.sender_user_id,m.sender_username,m.body_nonce,m.body_cipher,m.created_at,"
      "m.is_self,m.read_at,{} FROM secure_messages m LEFT JOIN secure_delivery_receipts r "
      "ON r.account_user_id=CASE WHEN m.is_self<>0 THEN m.account_user_id END AND r.wire_id=m.wire_id WHERE "
      "m.account_user_id=? AND m.conversation_type=? AND m.target_id=? AND m.seq>? ORDER BY m.seq",
      delivery_receipt_rows::kJoinedRowColumns);
  return query;
}

}  // namespace

DbResult<CachedStatement> prepare_history_page(Connection& db) {
  return prepare_cached_statement(db, history_page_sql());
}

DbResult<int64_t> insert(Connection& db, const NewMessage& message) {
  const MessageColumns& m = message.columns;
  return execute_cached(db, kInsert,
                        {message.wire_id, message.account, m.conversation_type, m.target_id, m.sender_user_id,
                         m.sender_username, m.nonce, m.cipher, m.created_at, int64_t{message.is_self ? 1 : 0},
                         message.is_self ? SqlValue(m.created_at) : SqlValue(Null{})});
}

DbResult<int64_t> seq_of(Connection& db, int64_t account, const std::string& wire_id) {
  return queries::query_integer(db, kSeqOf, {account, wire_id});
}

DbResult<UnreadSummary> unread_summary(Connection& db, int64_t account, const std::string& type, int64_t target) {
  return query_row(db, kUnreadSummary, {account, type, target}, read_unread_summary);
}

DbResult<int64_t> unread_count(Connection& db, int64_t account, const std::string& type, int64_t target) {
  return queries::query_integer(db, kUnreadCount, {account, type, target});
}

DbResult<int64_t> mark_read(Connection& db, int64_t account, const std::string& type, int64_t target,
                            const std::string& now) {
  return execute_cached(db, kMarkRead, {now, account, type, target});
}

DbResult<std::pair<int64_t, std::optional<std::string>>> last_own_sender(Connection& db) {
  return query_row(db, queries::kLastSelfSender, {},
                   [](CachedStatement& s) -> DbResult<std::pair<int64_t, std::optional<std::string>>> {
                     auto id = read_integer(s, 0);
                     if (!id) return lumerk::err(std::move(id.error()));
                     auto name = read_optional_text(s, 1);
                     if (!name) return lumerk::err(std::move(name.error()));
                     return std::make_pair(*id, std::move(*name));
                   });
}

DbResult<std::array<int64_t, 3>> counts(Connection& db, int64_t account) {
  return query_row(db, kCounts, {account}, queries::three_integers_row);
}

DbResult<MessageColumns> own_message(Connection& db, int64_t account, const std::string& wire_id) {
  return query_row(db, kOwnMessage, {account, wire_id}, read_own_message);
}

DbResult<int64_t> delete_received(Connection& db, int64_t account, const std::string& wire_id, int64_t sender) {
  return execute_cached(db, kDeleteReceived, {account, wire_id, sender});
}

DbResult<int64_t> delete_conversation(Connection& db, int64_t account, const std::string& type, int64_t target) {
  return execute_cached(db, kDeleteConversation, {account, type, target});
}

DbResult<int64_t> delete_created_before(Connection& db, int64_t account, const std::string& cutoff) {
  return execute_cached(db, kDeleteCreatedBefore, {account, cutoff});
}

DbResult<std::string> own_message_wire_id(Connection& db, int64_t account, int64_t seq, const std::string& type,
                                          int64_t target_id) {
  return queries::query_text(db, queries::kOwnMessageWireId, {account, seq, type, target_id});
}

DbResult<int64_t> delete_own_message(Connection& db, int64_t account, int64_t seq) {
  return execute_cached(db, kDeleteOwnMessage, {account, seq});
}

}  // namespace messenger::message_rows
