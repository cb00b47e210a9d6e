#include "src/secure_service/chat_events/chat_events.h"

#include <utility>

#include "src/secure_service/formats/event_skeleton.h"

namespace messenger {
namespace {

SecureEvent event_skeleton(const SecureContext& context, std::string_view kind, std::string_view conversation_type,
                           int64_t target_id) {
  return new_event_skeleton(context.user_id, context.username, kind, conversation_type, target_id);
}

}  // namespace

SecureEvent new_message_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                              std::string body, std::optional<MessageFormat> format) {
  SecureEvent event = event_skeleton(context, event_kind::kMessage, conversation_type, target_id);
  event.body = std::move(body);
  event.format = std::move(format);
  return event;
}

SecureEvent new_group_event(const SecureContext& context, std::string_view kind, int64_t group_id, std::string body) {
  SecureEvent event = event_skeleton(context, kind, kConversationGroup, group_id);
  event.body = std::move(body);
  return event;
}

SecureEvent new_typing_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                             bool active) {
  SecureEvent event = event_skeleton(context, event_kind::kTyping, conversation_type, target_id);
  event.active = active;
  return event;
}

SecureEvent new_read_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                           std::string read_wire_id) {
  SecureEvent event = event_skeleton(context, event_kind::kRead, conversation_type, target_id);
  event.ack_for = std::move(read_wire_id);
  return event;
}

SecureEvent new_delete_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                             std::string deleted_wire_id) {
  SecureEvent event = event_skeleton(context, event_kind::kDelete, conversation_type, target_id);
  event.delete_id = std::move(deleted_wire_id);
  return event;
}

}  // namespace messenger
