// Whether a newly stored direct message gets an automatic away reply. The
// incoming dispatcher asks; the away reply task sends what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/secure_service/state/service_state.h"

namespace messenger {

// What an automatic away reply starts with, before the away message.
inline constexpr std::string_view kAwayReplyPrefix = "Away: ";

// The automatic away reply due to the sender of a newly stored direct
// message: "Away: " and the trimmed away message while the identity's
// status is exactly "away", its away message is not blank and its setting
// "awayAutoReply" is not the JSON value false, once per buddy until the
// away-replied set is emptied. The buddy joins the set when the reply is
// decided, before it is sent. Never fails: every failure means no reply.
std::optional<std::string> away_reply_text(MessengerServiceState& state, int64_t buddy_user_id);

}  // namespace messenger
