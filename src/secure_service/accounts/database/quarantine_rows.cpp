#include "src/secure_service/accounts/database/quarantine_rows.h"

#include <string_view>

#include "src/secure_service/accounts/database/queries.h"

namespace messenger::quarantine_rows {
namespace {

constexpr std::string_view kCount = "SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=?";

}  // namespace

DbResult<int64_t> count(Connection& db, int64_t account) { return queries::query_integer(db, kCount, {account}); }

}  // namespace messenger::quarantine_rows
