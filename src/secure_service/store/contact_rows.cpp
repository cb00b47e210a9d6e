#include "src/secure_service/store/contact_rows.h"

#include <string_view>
#include <utility>

namespace messenger::contact_rows {
namespace {

constexpr std::string_view kContact =
    "SELECT username,public_key,blocked FROM local_contacts WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kContactBlocked =
    "SELECT blocked FROM local_contacts WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kBlockedIdentityByIdOrKey =
    "SELECT 1 FROM local_blocked_identities WHERE account_user_id=? AND (peer_user_id=? OR public_key=?) LIMIT 1";
constexpr std::string_view kBlockedIdentityById =
    "SELECT 1 FROM local_blocked_identities WHERE account_user_id=? AND peer_user_id=? LIMIT 1";
constexpr std::string_view kUpdateContactDetails =
    "UPDATE local_contacts SET alias=?,category=?,updated_at=? WHERE account_user_id=? AND peer_user_id=? AND "
    "blocked=0";
constexpr std::string_view kSetContactMuted =
    "UPDATE local_contacts SET muted=?,updated_at=? WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kRemoveContact = "DELETE FROM local_contacts WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kBlockContact =
    "UPDATE local_contacts SET blocked=1,updated_at=? WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kUnblockContact =
    "UPDATE local_contacts SET blocked=0,updated_at=? WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kUnblockIdentity =
    "DELETE FROM local_blocked_identities WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kBlockIdentity =
    "INSERT INTO local_blocked_identities(account_user_id,peer_user_id,username,public_key,created_at,updated_at) "
    "VALUES(?,?,?,?,?,?) ON CONFLICT(account_user_id,peer_user_id) DO UPDATE SET username=excluded.username,"
    "public_key=excluded.public_key,updated_at=excluded.updated_at";
constexpr std::string_view kBlockedContactList =
    "SELECT peer_user_id,username FROM local_contacts WHERE account_user_id=? AND blocked=1 UNION SELECT "
    "peer_user_id,username FROM local_blocked_identities WHERE account_user_id=? ORDER BY username COLLATE NOCASE";

constexpr std::string_view kDisplayName =
    "SELECT CASE WHEN TRIM(alias)<>'' THEN alias ELSE username END FROM local_contacts WHERE account_user_id=? AND "
    "peer_user_id=?";

constexpr std::string_view kMutedFlag = "SELECT muted FROM local_contacts WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kUnblockedBuddies =
    "SELECT peer_user_id,username,public_key,muted,alias,category FROM local_contacts WHERE account_user_id=? AND "
    "blocked=0 ORDER BY category COLLATE NOCASE, CASE WHEN alias<>'' THEN alias ELSE username END COLLATE NOCASE, "
    "peer_user_id";

}  // namespace

lumerk::Result<std::vector<RosterBuddy>, std::string> unblocked_buddies(Connection& db, int64_t account,
                                                                        const RowQueryTexts& texts) {
  std::vector<RosterBuddy> buddies;
  auto read = for_each_row(db, kUnblockedBuddies, {account}, texts, [&](CachedStatement& s) -> DbResult<void> {
    auto id = read_integer(s, 0);
    auto username = read_text(s, 1);
    auto key = read_text(s, 2);
    auto muted = read_integer(s, 3);
    auto alias = read_text(s, 4);
    auto category = read_text(s, 5);
    if (!id) return lumerk::err(std::move(id.error()));
    if (!username) return lumerk::err(std::move(username.error()));
    if (!key) return lumerk::err(std::move(key.error()));
    if (!muted) return lumerk::err(std::move(muted.error()));
    if (!alias) return lumerk::err(std::move(alias.error()));
    if (!category) return lumerk::err(std::move(category.error()));
    buddies.push_back(
        RosterBuddy{*id, std::move(*username), std::move(*key), *muted != 0, std::move(*alias), std::move(*category)});
    return {};
  });
  if (!read) return lumerk::err(std::move(read.error()));
  return buddies;
}

DbResult<queries::TextTextInteger> contact(Connection& db, int64_t account, int64_t peer) {
  return queries::query_text_text_integer(db, kContact, {account, peer});
}

DbResult<std::pair<std::string, int64_t>> key_and_blocked(Connection& db, int64_t account, int64_t peer) {
  return queries::contact_key_blocked(db, account, peer);
}

DbResult<int64_t> muted_flag(Connection& db, int64_t account, int64_t peer) {
  return queries::query_integer(db, kMutedFlag, {account, peer});
}

DbResult<std::string> display_name(Connection& db, int64_t account, int64_t peer) {
  return queries::query_text(db, kDisplayName, {account, peer});
}

DbResult<int64_t> upsert_accepted(Connection& db, int64_t account, int64_t peer, const std::string& username,
                                  const std::string& public_key, const std::string& now) {
  return execute_cached(db, queries::kUpsertAcceptedBuddy, {account, peer, username, public_key, now, now});
}

DbResult<int64_t> forget_blocked_identity(Connection& db, int64_t account, int64_t peer) {
  return execute_cached(db, kUnblockIdentity, {account, peer});
}

}  // namespace messenger::contact_rows

namespace messenger::contact_rows {

DbResult<int64_t> blocked_flag(Connection& db, int64_t account, int64_t peer) {
  return queries::query_integer(db, kContactBlocked, {account, peer});
}

DbResult<int64_t> update_details(Connection& db, int64_t account, int64_t peer, const std::string& alias,
                                 const std::string& category, const std::string& now) {
  return execute_cached(db, kUpdateContactDetails, {alias, category, now, account, peer});
}

DbResult<int64_t> set_muted(Connection& db, int64_t account, int64_t peer, bool muted, const std::string& now) {
  return execute_cached(db, kSetContactMuted, {int64_t{muted ? 1 : 0}, now, account, peer});
}

DbResult<int64_t> block(Connection& db, int64_t account, int64_t peer, const std::string& now) {
  return execute_cached(db, kBlockContact, {now, account, peer});
}

DbResult<int64_t> unblock(Connection& db, int64_t account, int64_t peer, const std::string& now) {
  return execute_cached(db, kUnblockContact, {now, account, peer});
}

DbResult<int64_t> remove(Connection& db, int64_t account, int64_t peer) {
  return execute_cached(db, kRemoveContact, {account, peer});
}

DbResult<int64_t> blocked_identity(Connection& db, int64_t account, int64_t peer,
                                   std::optional<std::string_view> public_key) {
  if (public_key)
    return queries::query_integer(db, kBlockedIdentityByIdOrKey, {account, peer, std::string(*public_key)});
  return queries::query_integer(db, kBlockedIdentityById, {account, peer});
}

DbResult<int64_t> block_identity(Connection& db, int64_t account, int64_t peer, const std::string& username,
                                 const std::string& public_key, const std::string& now) {
  return execute_cached(db, kBlockIdentity, {account, peer, username, public_key, now, now});
}

lumerk::Result<std::vector<BlockedUser>, std::string> blocked_users(Connection& db, int64_t account,
                                                                    const RowQueryTexts& texts) {
  std::vector<BlockedUser> users;
  auto read =
      for_each_row(db, kBlockedContactList, {account, account}, texts, [&](CachedStatement& s) -> DbResult<void> {
        auto id = read_integer(s, 0);
        if (!id) return lumerk::err(std::move(id.error()));
        auto name = read_text(s, 1);
        if (!name) return lumerk::err(std::move(name.error()));
        users.push_back(BlockedUser{*id, std::move(*name)});
        return {};
      });
  if (!read) return lumerk::err(std::move(read.error()));
  return users;
}

}  // namespace messenger::contact_rows
