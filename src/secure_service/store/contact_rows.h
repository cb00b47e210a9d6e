// The rows of the buddy list (`local_contacts`) and of the identities
// blocked without a buddy row (`local_blocked_identities`): each statement
// on them, its values bound in order. Failures are the statement layer's;
// the callers put their own texts before them. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/queries.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger::contact_rows {

// The buddy's user name, key text and blocked flag; NoRows for none.
DbResult<queries::TextTextInteger> contact(Connection& db, int64_t account, int64_t peer);
// The buddy's key text and blocked flag; NoRows for none.
DbResult<std::pair<std::string, int64_t>> key_and_blocked(Connection& db, int64_t account, int64_t peer);
// The buddy's blocked flag; NoRows for none.
DbResult<int64_t> blocked_flag(Connection& db, int64_t account, int64_t peer);
// The buddy's mute flag; NoRows for none.
DbResult<int64_t> muted_flag(Connection& db, int64_t account, int64_t peer);
// The buddy's alias when it holds more than white space, else its user name.
DbResult<std::string> display_name(Connection& db, int64_t account, int64_t peer);

// The accepted buddy's row written: a new one unblocked and unmuted, an
// existing one keeping its alias, category, mute and first addition.
DbResult<int64_t> upsert_accepted(Connection& db, int64_t account, int64_t peer, const std::string& username,
                                  const std::string& public_key, const std::string& now);

// The buddy's alias and category set, when the buddy is listed and not
// blocked; the number changed.
DbResult<int64_t> update_details(Connection& db, int64_t account, int64_t peer, const std::string& alias,
                                 const std::string& category, const std::string& now);
DbResult<int64_t> set_muted(Connection& db, int64_t account, int64_t peer, bool muted, const std::string& now);
// The buddy's row flagged blocked or unblocked, or removed; the number
// changed.
DbResult<int64_t> block(Connection& db, int64_t account, int64_t peer, const std::string& now);
DbResult<int64_t> unblock(Connection& db, int64_t account, int64_t peer, const std::string& now);
DbResult<int64_t> remove(Connection& db, int64_t account, int64_t peer);

// An unblocked buddy as the roster lists it.
struct RosterBuddy {
  int64_t peer_user_id = 0;
  std::string username;
  std::string public_key;
  bool muted = false;
  std::string alias;
  std::string category;
};
// The unblocked buddies by category, then alias or user name, without
// regard to case. A failure is `texts`' prefix of its step followed by the
// cause.
lumerk::Result<std::vector<RosterBuddy>, std::string> unblocked_buddies(Connection& db, int64_t account,
                                                                        const RowQueryTexts& texts);

// Whether the peer is blocked without a buddy row: by its id, or by its id
// or key text when `public_key` is given; NoRows for neither.
DbResult<int64_t> blocked_identity(Connection& db, int64_t account, int64_t peer,
                                   std::optional<std::string_view> public_key);
// The peer's blocked-identity row written, or rewritten with that name and
// key.
DbResult<int64_t> block_identity(Connection& db, int64_t account, int64_t peer, const std::string& username,
                                 const std::string& public_key, const std::string& now);
// Removes the peer's blocked-identity row; the number removed.
DbResult<int64_t> forget_blocked_identity(Connection& db, int64_t account, int64_t peer);

// A blocked buddy or blocked identity: its id and user name.
struct BlockedUser {
  int64_t peer_user_id = 0;
  std::string username;
};
// The blocked buddies and identities by user name without regard to case.
// A failure is `texts`' prefix of its step followed by the cause.
lumerk::Result<std::vector<BlockedUser>, std::string> blocked_users(Connection& db, int64_t account,
                                                                    const RowQueryTexts& texts);

}  // namespace messenger::contact_rows
