// The rows of the local history (`secure_messages`): each statement on
// them, its values bound in order. Failures are the statement layer's; the
// callers put their own texts before them. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/secure_service/accounts/database/statements.h"

namespace messenger::message_rows {

// The wire id of the account's own message `seq` in the conversation;
// NoRows when there is no such own message.
DbResult<std::string> own_message_wire_id(Connection& db, int64_t account, int64_t seq, const std::string& type,
                                          int64_t target_id);
// The stored columns of an own message.
struct OwnMessage {
  std::string conversation_type;
  int64_t target_id = 0;
  int64_t sender_user_id = 0;
  std::string sender_username;
  Blob nonce;
  Blob cipher;
  std::string created_at;
};
// The account's own message `wire_id`; NoRows for none.
DbResult<OwnMessage> own_message(Connection& db, int64_t account, const std::string& wire_id);

// Removes the account's own message `seq`; the number removed.
DbResult<int64_t> delete_own_message(Connection& db, int64_t account, int64_t seq);

// The account and sender name of the newest own message of any account
// (the name may be null); NoRows for none.
DbResult<std::pair<int64_t, std::optional<std::string>>> last_own_sender(Connection& db);
// The account's messages: all, own and received.
DbResult<std::array<int64_t, 3>> counts(Connection& db, int64_t account);
// Removes the account's messages created before `cutoff`.
DbResult<int64_t> delete_created_before(Connection& db, int64_t account, const std::string& cutoff);

}  // namespace messenger::message_rows
