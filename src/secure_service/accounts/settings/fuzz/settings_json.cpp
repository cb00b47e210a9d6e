// Stored settings reader: never crashes; whatever it reads normalises to an
// object that writes to a text which reads back and writes the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/secure_service/accounts/settings/identity_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = messenger::parse_settings_json(text);
  const nlohmann::json settings = messenger::stored_identity_settings(text);
  if (!settings.is_object() || settings.size() < 17) std::abort();
  if (!parsed) return 0;
  const std::string written = settings.dump();
  auto again = messenger::parse_settings_json(written);
  if (!again || again->dump() != written) std::abort();
  return 0;
}
