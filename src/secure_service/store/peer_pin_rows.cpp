#include "src/secure_service/store/peer_pin_rows.h"

#include <string_view>

#include "src/secure_service/store/queries.h"

namespace messenger::peer_pin_rows {
namespace {

constexpr std::string_view kKeyAndVerified =
    "SELECT public_key,verified FROM secure_peers WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kNameAndKey =
    "SELECT username,public_key FROM secure_peers WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kInsert =
    "INSERT INTO secure_peers(account_user_id,peer_user_id,username,public_key,verified,first_seen_at,updated_at) "
    "VALUES(?,?,?,?,0,?,?)";
constexpr std::string_view kRefreshName =
    "UPDATE secure_peers SET username=?,updated_at=? WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kMarkVerified =
    "UPDATE secure_peers SET verified=1,updated_at=? WHERE account_user_id=? AND peer_user_id=?";

}  // namespace

DbResult<std::pair<std::string, int64_t>> key_and_verified(Connection& db, int64_t account, int64_t peer) {
  return query_row(db, kKeyAndVerified, {account, peer}, queries::text_integer_row);
}

DbResult<std::string> key(Connection& db, int64_t account, int64_t peer) {
  // The same statement as key_and_verified's, its first column read.
  return query_row(db, kKeyAndVerified, {account, peer}, queries::text_row);
}

DbResult<std::pair<std::string, std::string>> name_and_key(Connection& db, int64_t account, int64_t peer) {
  return queries::query_text_text(db, kNameAndKey, {account, peer});
}

DbResult<int64_t> insert(Connection& db, int64_t account, int64_t peer, const std::string& username,
                         const std::string& public_key, const std::string& now) {
  return execute_cached(db, kInsert, {account, peer, username, public_key, now, now});
}

DbResult<int64_t> refresh_name(Connection& db, int64_t account, int64_t peer, const std::string& username,
                               const std::string& now) {
  return execute_cached(db, kRefreshName, {username, now, account, peer});
}

DbResult<int64_t> mark_verified(Connection& db, int64_t account, int64_t peer, const std::string& now) {
  return execute_cached(db, kMarkVerified, {now, account, peer});
}

}  // namespace messenger::peer_pin_rows
