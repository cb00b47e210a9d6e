// A release public-key setting through the key reader. No crash; a key that
// reads has failed no check of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_app::update;
  auto key = read_minisign_public_key(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key && key.error().message.empty()) std::abort();
  return 0;
}
