// Group manifest notice reader: never crashes, and a notice it reads writes
// back to a text that reads to the same notice, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/secure_service/formats/group_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  auto notice = parse_group_manifest_notice(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!notice) return 0;
  (void)check_group_manifest(notice->manifest, notice->record_key, std::nullopt, std::nullopt,
                             ManifestReader{1, crypto::Key{}});
  auto text = serialize_group_manifest_notice(*notice);
  if (!text) std::abort();
  auto again = parse_group_manifest_notice(*text);
  if (!again || !(*again == *notice)) std::abort();
  if (serialize_group_manifest_notice(*again).value() != *text) std::abort();
  return 0;
}
