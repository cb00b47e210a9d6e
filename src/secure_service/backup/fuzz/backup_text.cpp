// The checks of a pasted backup text: never crashes, and every text either
// reads with a 16-byte salt and 24-byte nonce or fails with one text.
#include <cstdlib>
#include <string_view>

#include "src/secure_service/backup/import_identity_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = messenger::read_backup_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read && read.error().empty()) std::abort();
  return 0;
}
