// The messages held until their sender can be trusted
// (`secure_quarantine`): each statement on them, its values bound in
// order. Failures are the statement layer's; the callers put their own
// texts before them. No locks.
#pragma once

#include <cstdint>

#include "src/secure_service/accounts/database/statements.h"

namespace messenger::quarantine_rows {

// The account's held messages.
DbResult<int64_t> count(Connection& db, int64_t account);

}  // namespace messenger::quarantine_rows
