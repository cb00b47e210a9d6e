// The fields every chat event this device originates starts from: version
// 1, a fresh version-4 wire id, the sender, the conversation and the
// current time (whole seconds); the body, the reference fields and `active`
// empty, `format` absent. No locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/secure_service/formats/secure_event.h"

namespace messenger {

SecureEvent new_event_skeleton(int64_t sender_user_id, std::string sender_username, std::string_view kind,
                               std::string_view conversation_type, int64_t target_id);

}  // namespace messenger
