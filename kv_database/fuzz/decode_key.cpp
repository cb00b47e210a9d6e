// decode_key reads key texts out of database files, which other programs may
// have written. Any input must decode or fail cleanly, and a decoded key must
// encode to a text that decodes to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kv_database/key_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = lumerk::decode_key(text);
  if (key) {
    auto again = lumerk::decode_key(lumerk::encode_key(*key));
    if (!again || *again != *key) std::abort();
  }
  // The other direction, on the same bytes taken as a key.
  auto round = lumerk::decode_key(lumerk::encode_key({data, size}));
  if (!round || !std::equal(round->begin(), round->end(), data, data + size)) std::abort();
  return 0;
}
