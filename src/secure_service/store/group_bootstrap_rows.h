// The rows of the group bootstrap queue (`local_group_bootstrap_delivery`):
// each statement on them, its values bound in order. Failures are the
// statement layer's; the callers put their own texts before them. No
// locks.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger::group_bootstrap_rows {

// Queues the member for the group's manifest at `required_revision` (or at
// a later one when queued again): not delivered, no attempts, due at `now`.
DbResult<int64_t> queue_member(Connection& db, int64_t account, int64_t group, int64_t peer, int64_t required_revision,
                               const std::string& now);
// The members of the group not yet served. A failure is `texts`' prefix of
// its step followed by the cause.
lumerk::Result<std::set<int64_t>, std::string> pending_members(Connection& db, int64_t account, int64_t group,
                                                               const RowQueryTexts& texts);
DbResult<int64_t> count_pending(Connection& db, int64_t account, int64_t group);
// The attempts made on the member's entry not yet served; NoRows for none.
DbResult<int64_t> pending_attempts(Connection& db, int64_t account, int64_t group, int64_t peer);
// The entry served at `now` after `attempts` attempts.
DbResult<int64_t> mark_delivered(Connection& db, int64_t account, int64_t group, int64_t peer, int64_t attempts,
                                 const std::string& now);
// The unserved entry after `attempts` attempts, due again at `next_attempt_at`
// with `last_error` (a text or null).
DbResult<int64_t> mark_failed(Connection& db, int64_t account, int64_t group, int64_t peer, int64_t attempts,
                              const std::string& next_attempt_at, SqlValue last_error, const std::string& now);
// At most 20 (group, member) entries due at `now`, oldest `updated_at`
// first. A failure is `texts`' prefix of its step followed by the cause.
lumerk::Result<std::vector<std::pair<int64_t, int64_t>>, std::string> due(Connection& db, int64_t account,
                                                                          const std::string& now,
                                                                          const RowQueryTexts& texts);

// Removes the member's entry; the number removed.
DbResult<int64_t> clear_member(Connection& db, int64_t account, int64_t group, int64_t peer);
// Removes every entry of the group; the number removed.
DbResult<int64_t> clear_group(Connection& db, int64_t account, int64_t group);

}  // namespace messenger::group_bootstrap_rows
