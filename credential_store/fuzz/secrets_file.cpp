// Decodes arbitrary bytes as an insecure key-ring file; whatever decodes must
// encode and decode to the same map, and encode to the same bytes again.
// The input also builds a map of its own (texts split at 0xFF, kept to
// ASCII) that must survive an encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "credential_store/secrets_file.h"

namespace {

void check_round_trip(const lumerk::SecretMap& map) {
  const auto bytes = lumerk::encode_secrets_file(map);
  auto again = lumerk::decode_secrets_file(bytes);
  if (!again || *again != map || lumerk::encode_secrets_file(*again) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto map = lumerk::decode_secrets_file(std::span<const uint8_t>(data, size))) check_round_trip(*map);

  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF)
      texts.emplace_back();
    else
      texts.back() += static_cast<char>(data[i] & 0x7F);
  }
  lumerk::SecretMap built;
  for (size_t i = 0; i + 4 <= texts.size(); i += 4) built[{texts[i], texts[i + 1], texts[i + 2]}] = texts[i + 3];
  check_round_trip(built);
  return 0;
}
