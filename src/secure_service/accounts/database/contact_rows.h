// The rows of the buddy list (`local_contacts`) and of the identities
// blocked without a buddy row (`local_blocked_identities`): each statement
// on them, its values bound in order. Failures are the statement layer's;
// the callers put their own texts before them. No locks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/accounts/database/row_query.h"
#include "src/secure_service/accounts/database/statements.h"

namespace messenger::contact_rows {

// The buddy's user name, key text and blocked flag; NoRows for none.
DbResult<queries::TextTextInteger> contact(Connection& db, int64_t account, int64_t peer);
// The buddy's key text and blocked flag; NoRows for none.
DbResult<std::pair<std::string, int64_t>> key_and_blocked(Connection& db, int64_t account, int64_t peer);
// The buddy's mute flag; NoRows for none.
DbResult<int64_t> muted_flag(Connection& db, int64_t account, int64_t peer);
// The buddy's alias when it holds more than white space, else its user name.
DbResult<std::string> display_name(Connection& db, int64_t account, int64_t peer);

// The accepted buddy's row written: a new one unblocked and unmuted, an
// existing one keeping its alias, category, mute and first addition.
DbResult<int64_t> upsert_accepted(Connection& db, int64_t account, int64_t peer, const std::string& username,
                                  const std::string& public_key, const std::string& now);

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

// Removes the peer's blocked-identity row; the number removed.
DbResult<int64_t> forget_blocked_identity(Connection& db, int64_t account, int64_t peer);

}  // namespace messenger::contact_rows
