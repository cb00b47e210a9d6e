#include "src/secure_service/formats/secure_event.h"

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"

namespace messenger {

lumerk::Result<std::string, codec::WriteError> serialize_secure_event(const SecureEvent& event) {
  return codec::write_record(event);
}

codec::ReadResult<SecureEvent> parse_secure_event(std::span<const uint8_t> bytes) {
  return codec::read_record<SecureEvent>(bytes);
}

lumerk::Result<std::string, codec::WriteError> serialize_wire_envelope(const WireEnvelope& envelope) {
  return codec::write_record(envelope);
}

codec::ReadResult<WireEnvelope> parse_wire_envelope(std::span<const uint8_t> bytes) {
  return codec::read_record<WireEnvelope>(bytes);
}

EventKindCheck check_event_kind(const SecureEvent& e) {
  namespace k = event_kind;
  const auto accept_if = [](bool ok) { return EventKindCheck{ok ? EventVerdict::Accept : EventVerdict::Drop, {}, {}}; };
  const bool dm = e.conversation_type == kConversationDm;
  if (e.kind == k::kMessage) {
    if (char_count(e.body) > kMaxEventBodyChars) return accept_if(false);
    auto format = validate_message_format(e.body, e.format);
    if (!format) return EventKindCheck{EventVerdict::Refuse, std::move(format.error()), {}};
    return EventKindCheck{EventVerdict::Accept, {}, std::move(*format)};
  }
  if (e.kind == k::kAwayReply) return accept_if(dm && char_count(e.body) <= kMaxEventBodyChars);
  if (e.kind == k::kTyping) return accept_if(true);
  if (e.kind == k::kDelete) return accept_if(!e.delete_id.empty());
  if (e.kind == k::kAck || e.kind == k::kRead) return accept_if(!e.ack_for.empty());
  if (e.kind == k::kContactRequest || e.kind == k::kContactAccept || e.kind == k::kContactDecline ||
      e.kind == k::kGroupManifest)
    return accept_if(true);
  if (e.kind == k::kGroupLeaveRequest) return accept_if(e.conversation_type == kConversationGroup);
  if (e.kind == k::kProofChallenge) {
    auto route = decode_base64(e.reply_route);
    return accept_if(dm && !e.body.empty() && route && !route->empty());
  }
  if (e.kind == k::kProofResponse) return accept_if(dm && !e.proof_for.empty());
  return accept_if(false);
}

}  // namespace messenger
