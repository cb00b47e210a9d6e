// The rows of the local history (`secure_messages`): each statement on
// them, its values bound in order. Failures are the statement layer's; the
// callers put their own texts before them. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger::message_rows {

// A message's stored columns after its wire id and account: where it
// belongs, who sent it, its sealed body and when it was made.
struct MessageColumns {
  std::string conversation_type;
  int64_t target_id = 0;
  int64_t sender_user_id = 0;
  std::string sender_username;
  Blob nonce;
  Blob cipher;
  std::string created_at;
};

// A message to store: an own message is read when it is made.
struct NewMessage {
  std::string wire_id;
  int64_t account = 0;
  MessageColumns columns;
  bool is_self = false;
};
// The message stored unless its wire id is stored already; the number of
// rows added (0 or 1).
DbResult<int64_t> insert(Connection& db, const NewMessage& message);
// The seq of the account's message `wire_id`; NoRows for none.
DbResult<int64_t> seq_of(Connection& db, int64_t account, const std::string& wire_id);
// The first unread received message of the conversation (none when all are
// read) and how many are unread.
struct UnreadSummary {
  std::optional<int64_t> first_unread_id;
  int64_t count = 0;
};
DbResult<UnreadSummary> unread_summary(Connection& db, int64_t account, const std::string& type, int64_t target);
DbResult<int64_t> unread_count(Connection& db, int64_t account, const std::string& type, int64_t target);
// The conversation's unread received messages read at `now`.
DbResult<int64_t> mark_read(Connection& db, int64_t account, const std::string& type, int64_t target,
                            const std::string& now);

// The page statement of a conversation, prepared: its values are the
// account, the conversation's type and target and the seq the page starts
// after (read_history_page binds them). Its rows are the messages in seq order, each with its read time
// and, for an own row, each of its delivery rows (delivery_receipt_rows::
// kJoinedRowColumns from column 9 on): a row per delivery row, which follow
// each other. A received row looks up its delivery rows by a null account,
// which matches none without a seek (a condition on the row alone is only
// tested after the seek). Columns are plain, not expressions over them: an
// expression costs the statement's preparation, on every page's new
// connection, more than reading its operands.
DbResult<CachedStatement> prepare_history_page(Connection& db);

// Runs the page statement over the account's conversation from after seq
// `after` and hands `read_row` (a DbResult<bool>: true reads on) each row
// until it gives false or the rows end. A failure names its step by `texts`.
template <class ReadRow>
lumerk::Result<void, std::string> read_history_page(Connection& db, int64_t account, const std::string& type,
                                                    int64_t target, int64_t after, const RowQueryTexts& texts,
                                                    ReadRow&& read_row) {
  auto statement = prepare_history_page(db);
  if (!statement) return lumerk::err(db_errors::with_prefix(texts.prepare, statement.error()));
  if (auto bound = bind_row_query(*statement, {account, type, target, after}); !bound)
    return lumerk::err(db_errors::with_prefix(texts.bind, bound.error()));
  for (bool reading = true; reading;) {
    auto row = query_next_row(*statement);
    if (!row) return lumerk::err(db_errors::with_prefix(texts.step, row.error()));
    if (!*row) break;
    auto added = read_row(*statement);
    if (!added) return lumerk::err(db_errors::with_prefix(texts.row, added.error()));
    reading = *added;
  }
  return {};
}

// The wire id of the account's own message `seq` in the conversation;
// NoRows when there is no such own message.
DbResult<std::string> own_message_wire_id(Connection& db, int64_t account, int64_t seq, const std::string& type,
                                          int64_t target_id);
// The stored columns of the account's own message `wire_id`; NoRows for
// none.
DbResult<MessageColumns> own_message(Connection& db, int64_t account, const std::string& wire_id);

// Removes the account's own message `seq`; the number removed.
DbResult<int64_t> delete_own_message(Connection& db, int64_t account, int64_t seq);

// The account and sender name of the newest own message of any account
// (the name may be null); NoRows for none.
DbResult<std::pair<int64_t, std::optional<std::string>>> last_own_sender(Connection& db);
// The account's messages: all, own and received.
DbResult<std::array<int64_t, 3>> counts(Connection& db, int64_t account);
// Removes the received message `wire_id` of `sender`.
DbResult<int64_t> delete_received(Connection& db, int64_t account, const std::string& wire_id, int64_t sender);
// Removes the conversation's messages.
DbResult<int64_t> delete_conversation(Connection& db, int64_t account, const std::string& type, int64_t target);
// Removes the account's messages created before `cutoff`.
DbResult<int64_t> delete_created_before(Connection& db, int64_t account, const std::string& cutoff);

}  // namespace messenger::message_rows
