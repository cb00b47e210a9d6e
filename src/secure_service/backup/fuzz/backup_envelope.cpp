// The backup envelope read from decoded backup bytes: never crashes, and
// whatever reads writes back to a text that reads to the same envelope.
#include <cstdlib>

#include "src/secure_service/backup/backup_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto envelope = messenger::parse_backup_envelope(std::span(data, size));
  if (!envelope) return 0;
  auto text = messenger::write_backup_envelope(*envelope);
  if (!text) std::abort();
  auto again =
      messenger::parse_backup_envelope(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *envelope)) std::abort();
  return 0;
}
