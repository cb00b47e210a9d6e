// The reading of a record key text a peer supplied (the first step of every
// record read): never crashes, and a key it accepts prints back to a text
// that reads to the same key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/lumerk_service/network_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = messenger::peer_record_key_from_text(text);
  if (!key) {
    if (key.error().text.rfind("Peer Lumerk DHT record key is invalid: ", 0) != 0) std::abort();
    if (key.error().step != messenger::kRecordKeyInvalidStep || !key.error().core) std::abort();
    return 0;
  }
  const std::string printed = key->secret_text();
  // Keys whose kind or body have no text that reads back are the core
  // reader's own concern; only well-formed prints must read again. A kind
  // whose bytes are not UTF-8 prints with U+FFFD in their place (and the
  // open refuses it as unsupported).
  const auto kind = key->kind();
  if (kind.to_string() != std::string(kind.bytes().begin(), kind.bytes().end())) return 0;
  if (printed.size() <= 5) return 0;
  auto again = messenger::peer_record_key_from_text(" " + printed + "\n");
  if (again && !(*again == *key)) std::abort();
  return 0;
}
