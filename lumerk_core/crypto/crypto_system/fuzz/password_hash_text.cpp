// The password-hash text reader: arbitrary texts parse or fail cleanly.
// Texts asking for real work are cut down to the cheapest parameters so the
// target stays fast.
#include <cstdint>
#include <memory>
#include <string>

#include "lumerk_core/crypto/crypto_system/lmk0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* cs = new lumerk::CryptoSystemLMK0(std::make_shared<lumerk::ComponentDirectory>());
  std::string text(reinterpret_cast<const char*>(data), size);
  // Any memory or pass count beyond one digit would make each run slow.
  for (const char* key : {"m=", "t=", "p="}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 2)) {
      std::size_t end = at + 2;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end - at > 3) text.erase(at + 3, end - at - 3);
    }
  }
  const uint8_t pw[] = {'p', 'w'};
  (void)cs->verify_password(pw, text);
  return 0;
}
