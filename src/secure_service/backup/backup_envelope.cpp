#include "src/secure_service/backup/backup_envelope.h"

namespace messenger {

codec::ReadResult<BackupEnvelope> parse_backup_envelope(std::span<const uint8_t> bytes) {
  return codec::read_record<BackupEnvelope>(bytes);
}

lumerk::Result<std::string, codec::WriteError> write_backup_envelope(const BackupEnvelope& envelope) {
  return codec::write_record(envelope);
}

}  // namespace messenger
