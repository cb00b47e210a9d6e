// The page a direct conversation's chat window polls: the conversation's
// history page with who the peer is, whether the conversation is muted,
// whether the peer is typing and the (empty) security warning set over it.
//
// Blocking (the pin look-up, the mute read and the history page each open
// their own history-database connection): callers on the runtime run it on
// the blocking pool. Lock order: the context cell and the typing cell, each
// taken alone and never across a database call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kReadConversationSettingsFailed = "Could not read local conversation settings: ";

// The history page of the direct conversation with `peer_user_id` after
// sequence number `after`, with "ok" (true), "peer" ({"id","username"}: the
// pinned user name), "mute" ({"forever","muted","mutedUntil":null}: a
// direct mute has no end), "typing" and "securityWarning" (null) set over
// it. A peer without a pinned key is "That contact is not present in the
// local trust store.".
lumerk::Result<ConversationView, std::string> direct_conversation_page(MessengerServiceState& state,
                                                                       int64_t peer_user_id, int64_t after);

}  // namespace messenger
