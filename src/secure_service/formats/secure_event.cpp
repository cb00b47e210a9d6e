#include "src/secure_service/formats/secure_event.h"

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

}  // namespace messenger
