// The messages held until their sender can be trusted
// (`secure_quarantine`): each statement on them, its values bound in
// order. Failures are the statement layer's; the callers put their own
// texts before them. No locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger::quarantine_rows {

// A message held at `now`, filed under the sender's key text, with why.
DbResult<int64_t> insert(Connection& db, int64_t account, const std::string& sender_key, const Blob& payload,
                         const std::string& reason, const std::string& now);
// Removes the messages filed under `sender_key` past the newest `kept`.
DbResult<int64_t> trim_sender(Connection& db, int64_t account, const std::string& sender_key, int64_t kept);
// Removes the account's held messages past the newest `kept`.
DbResult<int64_t> trim(Connection& db, int64_t account, int64_t kept);

// A held message: its row id and the payload as received.
struct Held {
  int64_t id = 0;
  Blob payload;
};
// The messages not filed under `other_key`, in arrival order. A failure is
// `texts`' prefix of its step followed by the cause.
lumerk::Result<std::vector<Held>, std::string> held_except(Connection& db, int64_t account,
                                                           const std::string& other_key, const RowQueryTexts& texts);
DbResult<int64_t> remove(Connection& db, int64_t account, int64_t id);
// The account's held messages.
DbResult<int64_t> count(Connection& db, int64_t account);

}  // namespace messenger::quarantine_rows
