#include "src/secure_service/store/blocked_event_rows.h"

#include <string_view>

#include "src/secure_service/store/queries.h"

namespace messenger::blocked_event_rows {
namespace {

constexpr std::string_view kNote =
    "INSERT OR IGNORE INTO secure_blocked_events(account_user_id,wire_id,sender_user_id,consumed_at) "
    "VALUES(?,?,?,?)";
constexpr std::string_view kTrim =
    "DELETE FROM secure_blocked_events WHERE rowid IN (SELECT rowid FROM secure_blocked_events WHERE "
    "account_user_id=? ORDER BY rowid DESC LIMIT -1 OFFSET ?)";
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM secure_blocked_events WHERE account_user_id=? AND wire_id=? AND sender_user_id=?";

}  // namespace

DbResult<int64_t> note(Connection& db, int64_t account, const std::string& wire_id, int64_t sender,
                       const std::string& now) {
  return execute_cached(db, kNote, {account, wire_id, sender, now});
}

DbResult<int64_t> trim(Connection& db, int64_t account, int64_t kept) {
  return execute_cached(db, kTrim, {account, kept});
}

DbResult<int64_t> count(Connection& db, int64_t account, const std::string& wire_id, int64_t sender) {
  return queries::query_integer(db, kCount, {account, wire_id, sender});
}

}  // namespace messenger::blocked_event_rows
