// Group manifest reader: never crashes, the validity rules take whatever it
// reads, and a manifest it reads writes back to a text that reads to the
// same manifest, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/group_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  auto manifest = parse_group_manifest(std::span(data, size));
  if (!manifest) return 0;
  const ManifestReader reader{20, crypto::Key{}};
  const auto check = check_group_manifest(*manifest, "LMK0:g", DeclaredOwner{manifest->owner_user_id, "k", false},
                                          StoredGroup{manifest->owner_user_id, 1}, reader);
  if (check.outcome == ManifestOutcome::Refused && check.refusal.empty()) std::abort();
  (void)check_group_manifest(*manifest, "", std::nullopt, std::nullopt, reader);
  auto text = serialize_group_manifest(*manifest);
  if (!text) std::abort();
  auto again = parse_group_manifest(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *manifest)) std::abort();
  if (serialize_group_manifest(*again).value() != *text) std::abort();
  return 0;
}
