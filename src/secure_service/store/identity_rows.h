// The local identities (`local_identities`) and the device's own flags
// (`local_meta`): each statement on them, its values bound in order.
// Failures are the statement layer's; the callers put their own texts
// before them. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/secure_service/store/statements.h"

namespace messenger {

// One row of local_identities in memory.
struct LocalIdentity {
  std::string username;
  std::string status;
  std::string away_message;
  std::string settings_json;
  int64_t user_id = 0;
};

}  // namespace messenger

namespace messenger::identity_rows {

// The identity of that name without regard to case, of that id, and the
// first one made; NoRows for none.
DbResult<LocalIdentity> by_name(Connection& db, const std::string& username);
DbResult<LocalIdentity> by_id(Connection& db, int64_t user_id);
DbResult<LocalIdentity> oldest(Connection& db);
// A new identity, online, with no away message and empty settings. The
// recovered form leaves an existing row as it is.
DbResult<int64_t> insert(Connection& db, int64_t user_id, const std::string& username, const std::string& now);
DbResult<int64_t> insert_recovered(Connection& db, int64_t user_id, const std::string& username,
                                   const std::string& now);
// A restored identity, with its status, away message and settings as the
// backup holds them.
DbResult<int64_t> insert_restored(Connection& db, const LocalIdentity& identity, const std::string& now);
// The identity's status and away message; NoRows for none.
DbResult<std::pair<std::string, std::string>> presence(Connection& db, int64_t user_id);
DbResult<int64_t> save_presence(Connection& db, int64_t user_id, const std::string& status,
                                const std::string& away_message, const std::string& now);
DbResult<int64_t> save_settings(Connection& db, int64_t user_id, const std::string& settings_json,
                                const std::string& now);

}  // namespace messenger::identity_rows

namespace messenger::meta_rows {

// The active identity's id as stored, and the sign-out flag ("1" or "0");
// NoRows when unset.
DbResult<std::string> active_user_id(Connection& db);
DbResult<int64_t> save_active_user_id(Connection& db, const std::string& value);
DbResult<int64_t> clear_active_user_id(Connection& db);
DbResult<std::string> signed_out(Connection& db);
DbResult<int64_t> save_signed_out(Connection& db, const std::string& value);

}  // namespace messenger::meta_rows
