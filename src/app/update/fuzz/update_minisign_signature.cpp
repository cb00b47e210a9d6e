// A package's signature text through the signature reader, and the check of
// a fixed package against it. No crash; every refusal has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_app::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto signature = read_minisign_signature(text);
  if (!signature && signature.error().message.empty()) std::abort();
  // A key of zeros: nothing may verify against it.
  static const char kKey[] =
      "dW50cnVzdGVkIGNvbW1lbnQ6IGtleQpSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"
      "QUFBQQo=";
  const uint8_t package[] = {1, 2, 3};
  if (verify_minisign(package, text, kKey)) std::abort();
  return 0;
}
