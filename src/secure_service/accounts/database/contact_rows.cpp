#include "src/secure_service/accounts/database/contact_rows.h"

#include <string_view>
#include <utility>

namespace messenger::contact_rows {
namespace {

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
    buddies.push_back(RosterBuddy{*id, std::move(*username), std::move(*key), *muted != 0, std::move(*alias),
                                  std::move(*category)});
    return {};
  });
  if (!read) return lumerk::err(std::move(read.error()));
  return buddies;
}

DbResult<queries::TextTextInteger> contact(Connection& db, int64_t account, int64_t peer) {
  return queries::query_text_text_integer(db, queries::kContact, {account, peer});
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
  return execute_cached(db, queries::kUnblockIdentity, {account, peer});
}

}  // namespace messenger::contact_rows
