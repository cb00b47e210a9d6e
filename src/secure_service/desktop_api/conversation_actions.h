// The page's actions of an open conversation that tell peers or change the
// local history and mutes: typing notices, deleting one of the user's own
// messages everywhere, clearing one or several conversations' history,
// muting one conversation and the global mute switch.
//
// Typing and deletion notices are sent once per recipient and never
// retried; their hand-off outcomes are ignored. The deletion itself is
// conversations/own_message_deletion.h. Database and vault steps run on the
// blocking pool; no lock is held across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct ActionRow;

// The rows of `typing`, `delete_message`, `clear_chat`, `clear_chats`,
// `conversation_mute` and `toggle_mute_all`.
std::vector<ActionRow> conversation_action_rows();

}  // namespace messenger
