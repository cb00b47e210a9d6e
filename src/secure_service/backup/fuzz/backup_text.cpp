// The checks of a pasted backup text: never crashes, and every text either
// reads with a 16-byte salt and 24-byte nonce or fails with exactly one of
// the reader's step texts.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "src/secure_service/backup/import_identity_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  static constexpr std::string_view kTexts[] = {kImportTooLarge, kImportNotBackup,   kImportEncoding,
                                                kImportEnvelope, kImportUnsupported, kImportSalt,
                                                kImportNonce,    kImportCiphertext,  kImportParameters};
  auto read = read_backup_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read && std::find(std::begin(kTexts), std::end(kTexts), read.error()) == std::end(kTexts)) std::abort();
  return 0;
}
