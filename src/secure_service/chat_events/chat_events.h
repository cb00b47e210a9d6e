// The chat events this device originates: messages, typing notices, read
// receipts, deletions and the two group control notices, each a new
// `SecureEvent` on one skeleton (version 1, a fresh wire id, the sender of
// the context, the current time). The constructors only fill the record:
// they check nothing and cannot fail; sealing, storing and sending are the
// callers'. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/secure_service/state/session_types.h"
#include "src/secure_service/formats/secure_event.h"

namespace messenger {

// Kind "message" with the given conversation, body and format (absent when
// none is given).
SecureEvent new_message_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                              std::string body, std::optional<MessageFormat> format);
// `kind` ("group_manifest" or "group_leave_request") in the group `group_id`
// with the body taken over.
SecureEvent new_group_event(const SecureContext& context, std::string_view kind, int64_t group_id, std::string body);
// Kind "typing", empty body, `active` as given.
SecureEvent new_typing_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                             bool active);
// Kind "read", empty body, `ackFor` the wire id of the message read.
SecureEvent new_read_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                           std::string read_wire_id);
// Kind "delete", empty body, `deleteId` the wire id of the own message.
SecureEvent new_delete_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                             std::string deleted_wire_id);

}  // namespace messenger
