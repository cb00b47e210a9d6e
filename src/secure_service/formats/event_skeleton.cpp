#include "src/secure_service/formats/event_skeleton.h"

#include <utility>

#include "src/secure_service/formats/ids.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger {

SecureEvent new_event_skeleton(int64_t sender_user_id, std::string sender_username, std::string_view kind,
                               std::string_view conversation_type, int64_t target_id) {
  SecureEvent event;
  event.v = 1;
  event.kind = std::string(kind);
  event.wire_id = new_uuid_v4_text();
  event.sender_user_id = sender_user_id;
  event.sender_username = std::move(sender_username);
  event.conversation_type = std::string(conversation_type);
  event.target_id = target_id;
  event.created_at = now_rfc3339();
  return event;
}

}  // namespace messenger
