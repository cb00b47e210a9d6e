// The user's own presence: the status and away message stored in the
// identity's row, the idle-since time kept in the messenger service state,
// and the automatic reply sent to a buddy who writes while the user is away.
//
// The two updates open their own database connection, which blocks: callers
// on the runtime run them on the blocking pool. Lock order: one cell at a
// time; a presence change empties the away-reply set and only after
// releasing it clears the publication marker; the idle-since slot is held
// for its one write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// Longest away message, in Unicode scalar values.
inline constexpr std::size_t kMaxAwayMessageChars = 160;

// Stores "online", "away" or "invisible" (any other text is "online") and
// the away message trimmed and cut to 160 characters. When either differs
// from what was stored, every buddy may get one away reply again and the
// network service publishes the new presence at its next run.
lumerk::Result<void, std::string> update_presence_status(MessengerServiceState& state, std::string_view status,
                                                         std::string_view away_message);

// Sets the idle-since slot from the last activity (milliseconds since the
// Unix epoch) when the identity shares its idle status and has been idle for
// its threshold; clears it otherwise.
lumerk::Result<void, std::string> read_identity_profile(MessengerServiceState& state, int64_t last_activity_ms);

// A new "away_reply" event to the buddy, made like a new direct message.
SecureEvent new_away_reply_event(const SecureContext& context, int64_t buddy_user_id, std::string body);

}  // namespace messenger
