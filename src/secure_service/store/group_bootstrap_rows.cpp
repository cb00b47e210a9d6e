#include "src/secure_service/store/group_bootstrap_rows.h"

#include <string_view>

#include "src/secure_service/store/queries.h"

namespace messenger::group_bootstrap_rows {
namespace {

using lumerk::err;

constexpr std::string_view kQueueMember =
    "INSERT INTO local_group_bootstrap_delivery(account_user_id,group_id,peer_user_id,required_revision,"
    "delivered_at,attempt_count,next_attempt_at,last_error,updated_at) VALUES(?,?,?,?,NULL,0,?,NULL,?) ON "
    "CONFLICT(account_user_id,group_id,peer_user_id) DO UPDATE SET required_revision=excluded.required_revision,"
    "delivered_at=NULL,attempt_count=0,next_attempt_at=excluded.next_attempt_at,last_error=NULL,"
    "updated_at=excluded.updated_at";
constexpr std::string_view kPendingMembers =
    "SELECT peer_user_id FROM local_group_bootstrap_delivery WHERE account_user_id=? AND group_id=? AND "
    "delivered_at IS NULL";
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM local_group_bootstrap_delivery WHERE account_user_id=? AND group_id=? AND delivered_at "
    "IS NULL";
constexpr std::string_view kPendingAttempts =
    "SELECT attempt_count FROM local_group_bootstrap_delivery WHERE account_user_id=? AND group_id=? AND "
    "peer_user_id=? AND delivered_at IS NULL";
constexpr std::string_view kMarkDelivered =
    "UPDATE local_group_bootstrap_delivery SET delivered_at=?,attempt_count=?,next_attempt_at=NULL,last_error=NULL,"
    "updated_at=? WHERE account_user_id=? AND group_id=? AND peer_user_id=?";
constexpr std::string_view kMarkFailed =
    "UPDATE local_group_bootstrap_delivery SET attempt_count=?,next_attempt_at=?,last_error=?,updated_at=? WHERE "
    "account_user_id=? AND group_id=? AND peer_user_id=? AND delivered_at IS NULL";
constexpr std::string_view kClearMember =
    "DELETE FROM local_group_bootstrap_delivery WHERE account_user_id=? AND group_id=? AND peer_user_id=?";
constexpr std::string_view kClearGroup =
    "DELETE FROM local_group_bootstrap_delivery WHERE account_user_id=? AND group_id=?";

}  // namespace

DbResult<int64_t> queue_member(Connection& db, int64_t account, int64_t group, int64_t peer, int64_t required_revision,
                               const std::string& now) {
  return execute_cached(db, kQueueMember, {account, group, peer, required_revision, now, now});
}

lumerk::Result<std::set<int64_t>, std::string> pending_members(Connection& db, int64_t account, int64_t group,
                                                               const RowQueryTexts& texts) {
  std::set<int64_t> out;
  auto read = for_each_row(db, kPendingMembers, {account, group}, texts, [&](CachedStatement& s) -> DbResult<void> {
    auto peer = read_integer(s, 0);
    if (!peer) return err(std::move(peer.error()));
    out.insert(*peer);
    return {};
  });
  if (!read) return err(std::move(read.error()));
  return out;
}

DbResult<int64_t> count_pending(Connection& db, int64_t account, int64_t group) {
  return queries::query_integer(db, kCountPending, {account, group});
}

DbResult<int64_t> pending_attempts(Connection& db, int64_t account, int64_t group, int64_t peer) {
  return queries::query_integer(db, kPendingAttempts, {account, group, peer});
}

DbResult<int64_t> mark_delivered(Connection& db, int64_t account, int64_t group, int64_t peer, int64_t attempts,
                                 const std::string& now) {
  return execute_cached(db, kMarkDelivered, {now, attempts, now, account, group, peer});
}

DbResult<int64_t> mark_failed(Connection& db, int64_t account, int64_t group, int64_t peer, int64_t attempts,
                              const std::string& next_attempt_at, SqlValue last_error, const std::string& now) {
  return execute_cached(db, kMarkFailed, {attempts, next_attempt_at, std::move(last_error), now, account, group, peer});
}

lumerk::Result<std::vector<std::pair<int64_t, int64_t>>, std::string> due(Connection& db, int64_t account,
                                                                          const std::string& now,
                                                                          const RowQueryTexts& texts) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto read =
      for_each_row(db, queries::kGroupBootstrapQueue, {account, now}, texts, [&](CachedStatement& s) -> DbResult<void> {
        auto pair = queries::integer_integer_row(s);
        if (!pair) return err(std::move(pair.error()));
        out.push_back(*pair);
        return {};
      });
  if (!read) return err(std::move(read.error()));
  return out;
}

DbResult<int64_t> clear_member(Connection& db, int64_t account, int64_t group, int64_t peer) {
  return execute_cached(db, kClearMember, {account, group, peer});
}

DbResult<int64_t> clear_group(Connection& db, int64_t account, int64_t group) {
  return execute_cached(db, kClearGroup, {account, group});
}

}  // namespace messenger::group_bootstrap_rows
