// Opened history plaintext reader: never crashes; what it reads is UTF-8,
// and writing it back the way a row is stored reads to the same body and
// format; a short valid text is always the body itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "lumerk_tools/text_checks.h"
#include "src/secure_service/history/local_history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto read = messenger::read_local_plaintext(bytes);
  if (!read) return 0;
  if (lumerk::utf8_check(read->body)) std::abort();
  if (size < messenger::kFormattedRecordMarker.size() &&
      (read->format || read->body != std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  auto encoded = messenger::encode_local_plaintext(read->body, read->format);
  if (!encoded) std::abort();
  auto again =
      messenger::read_local_plaintext(std::span(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size()));
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
