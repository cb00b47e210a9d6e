#include "src/secure_service/store/quarantine_rows.h"

#include <string_view>
#include <utility>

#include "src/secure_service/store/queries.h"

namespace messenger::quarantine_rows {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,received_at) VALUES(?,?,?,?,?)";
constexpr std::string_view kTrimSender =
    "DELETE FROM secure_quarantine WHERE id IN (SELECT id FROM secure_quarantine WHERE account_user_id=? AND "
    "sender_public_key=? ORDER BY id DESC LIMIT -1 OFFSET ?)";
constexpr std::string_view kTrim =
    "DELETE FROM secure_quarantine WHERE id IN (SELECT id FROM secure_quarantine WHERE account_user_id=? ORDER BY "
    "id DESC LIMIT -1 OFFSET ?)";
constexpr std::string_view kHeldExcept =
    "SELECT id,payload FROM secure_quarantine WHERE account_user_id=? AND sender_public_key<>? ORDER BY id";
constexpr std::string_view kRemove = "DELETE FROM secure_quarantine WHERE account_user_id=? AND id=?";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=?";

}  // namespace

DbResult<int64_t> insert(Connection& db, int64_t account, const std::string& sender_key, const Blob& payload,
                         const std::string& reason, const std::string& now) {
  return execute_cached(db, kInsert, {account, sender_key, payload, reason, now});
}

DbResult<int64_t> trim_sender(Connection& db, int64_t account, const std::string& sender_key, int64_t kept) {
  return execute_cached(db, kTrimSender, {account, sender_key, kept});
}

DbResult<int64_t> trim(Connection& db, int64_t account, int64_t kept) {
  return execute_cached(db, kTrim, {account, kept});
}

lumerk::Result<std::vector<Held>, std::string> held_except(Connection& db, int64_t account,
                                                           const std::string& other_key, const RowQueryTexts& texts) {
  std::vector<Held> held;
  auto read = for_each_row(db, kHeldExcept, {account, other_key}, texts, [&](CachedStatement& row) -> DbResult<void> {
    auto id = read_integer(row, 0);
    if (!id) return lumerk::err(std::move(id.error()));
    auto payload = read_blob(row, 1);
    if (!payload) return lumerk::err(std::move(payload.error()));
    held.push_back(Held{*id, std::move(*payload)});
    return {};
  });
  if (!read) return lumerk::err(std::move(read.error()));
  return held;
}

DbResult<int64_t> remove(Connection& db, int64_t account, int64_t id) {
  return execute_cached(db, kRemove, {account, id});
}

DbResult<int64_t> count(Connection& db, int64_t account) { return queries::query_integer(db, kCount, {account}); }

}  // namespace messenger::quarantine_rows
