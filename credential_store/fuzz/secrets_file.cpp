// Decodes arbitrary bytes as an insecure key-ring file; whatever decodes must
// encode and decode to the same map, and encode to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "credential_store/secrets_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto map = lumerk::decode_secrets_file(std::span<const uint8_t>(data, size));
  if (!map) return 0;
  const auto bytes = lumerk::encode_secrets_file(*map);
  auto again = lumerk::decode_secrets_file(bytes);
  if (!again || *again != *map || lumerk::encode_secrets_file(*again) != bytes) std::abort();
  return 0;
}
