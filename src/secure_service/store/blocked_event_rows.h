// The notes of events consumed while their sender was blocked
// (`secure_blocked_events`): each statement on them, its values bound in
// order. Failures are the statement layer's. No locks.
#pragma once

#include <cstdint>
#include <string>

#include "src/secure_service/store/statements.h"

namespace messenger::blocked_event_rows {

// The event noted as consumed at `now`; a note already made stays.
DbResult<int64_t> note(Connection& db, int64_t account, const std::string& wire_id, int64_t sender,
                       const std::string& now);
// Removes the notes past the newest `kept`.
DbResult<int64_t> trim(Connection& db, int64_t account, int64_t kept);
// How many notes the event has (0 or 1).
DbResult<int64_t> count(Connection& db, int64_t account, const std::string& wire_id, int64_t sender);

}  // namespace messenger::blocked_event_rows
