#include "src/secure_service/store/identity_rows.h"

#include <string_view>

#include "src/secure_service/store/portable_statements.h"
#include "src/secure_service/store/queries.h"

namespace messenger::identity_rows {
namespace {

constexpr std::string_view kByName =
    "SELECT user_id,username,status,away_message,settings_json FROM local_identities WHERE username=? COLLATE NOCASE";
constexpr std::string_view kById =
    "SELECT user_id,username,status,away_message,settings_json FROM local_identities WHERE user_id=?";
constexpr std::string_view kOldest =
    "SELECT user_id,username,status,away_message,settings_json FROM local_identities ORDER BY created_at LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO local_identities(user_id,username,status,away_message,settings_json,created_at,updated_at) "
    "VALUES(?,?,'online','','{}',?,?)";
constexpr std::string_view kInsertRecovered =
    "INSERT OR IGNORE INTO local_identities(user_id,username,status,away_message,settings_json,created_at,"
    "updated_at) VALUES(?,?,'online','','{}',?,?)";
constexpr std::string_view kPresence = "SELECT status,away_message FROM local_identities WHERE user_id=?";
constexpr std::string_view kSavePresence =
    "UPDATE local_identities SET status=?,away_message=?,updated_at=? WHERE user_id=?";
constexpr std::string_view kSaveSettings = "UPDATE local_identities SET settings_json=?,updated_at=? WHERE user_id=?";

DbResult<LocalIdentity> identity_row(CachedStatement& s) {
  LocalIdentity identity;
  auto id = read_integer(s, 0);
  if (!id) return lumerk::err(std::move(id.error()));
  identity.user_id = *id;
  std::string* texts[] = {&identity.username, &identity.status, &identity.away_message, &identity.settings_json};
  for (int column = 1; column <= 4; ++column) {
    auto text = read_text(s, column);
    if (!text) return lumerk::err(std::move(text.error()));
    *texts[column - 1] = std::move(*text);
  }
  return identity;
}

}  // namespace

DbResult<LocalIdentity> by_name(Connection& db, const std::string& username) {
  return query_row(db, kByName, {username}, identity_row);
}

DbResult<LocalIdentity> by_id(Connection& db, int64_t user_id) { return query_row(db, kById, {user_id}, identity_row); }

DbResult<LocalIdentity> oldest(Connection& db) { return query_row(db, kOldest, {}, identity_row); }

DbResult<int64_t> insert(Connection& db, int64_t user_id, const std::string& username, const std::string& now) {
  return execute_cached(db, kInsert, {user_id, username, now, now});
}

DbResult<int64_t> insert_restored(Connection& db, const LocalIdentity& identity, const std::string& now) {
  return execute_cached(
      db, portable_statements::kRestoreIdentity,
      {identity.user_id, identity.username, identity.status, identity.away_message, identity.settings_json, now, now});
}

DbResult<int64_t> insert_recovered(Connection& db, int64_t user_id, const std::string& username,
                                   const std::string& now) {
  return execute_cached(db, kInsertRecovered, {user_id, username, now, now});
}

DbResult<std::pair<std::string, std::string>> presence(Connection& db, int64_t user_id) {
  return queries::query_text_text(db, kPresence, {user_id});
}

DbResult<int64_t> save_presence(Connection& db, int64_t user_id, const std::string& status,
                                const std::string& away_message, const std::string& now) {
  return execute_cached(db, kSavePresence, {status, away_message, now, user_id});
}

DbResult<int64_t> save_settings(Connection& db, int64_t user_id, const std::string& settings_json,
                                const std::string& now) {
  return execute_cached(db, kSaveSettings, {settings_json, now, user_id});
}

}  // namespace messenger::identity_rows

namespace messenger::meta_rows {
namespace {

constexpr std::string_view kSaveActiveId = "INSERT OR REPLACE INTO local_meta(key,value) VALUES('active_user_id',?)";
constexpr std::string_view kClearActiveId = "DELETE FROM local_meta WHERE key='active_user_id'";
constexpr std::string_view kSaveSignedOut = "INSERT OR REPLACE INTO local_meta(key,value) VALUES('signed_out',?)";

}  // namespace

DbResult<std::string> active_user_id(Connection& db) { return queries::active_user_id(db); }

DbResult<int64_t> save_active_user_id(Connection& db, const std::string& value) {
  return execute_cached(db, kSaveActiveId, {value});
}

DbResult<int64_t> clear_active_user_id(Connection& db) { return execute_without_parameters(db, kClearActiveId); }

DbResult<std::string> signed_out(Connection& db) { return queries::signed_out_flag(db); }

DbResult<int64_t> save_signed_out(Connection& db, const std::string& value) {
  return execute_cached(db, kSaveSignedOut, {value});
}

}  // namespace messenger::meta_rows
