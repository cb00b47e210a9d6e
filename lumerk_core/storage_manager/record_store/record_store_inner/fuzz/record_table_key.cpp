// Record row keys as a store's table lists them: any bytes read back as a
// key or fail with the format text, and a key that reads writes back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = lumerk::RecordTableKey::from_bytes({data, size});
  if (!key) {
    if (size >= 4 || key.error().to_string() != "Generic: invalid cryptotyped format") std::abort();
    return 0;
  }
  const auto bytes = key->bytes();
  if (bytes.size() != size || (size != 0 && std::memcmp(bytes.data(), data, size) != 0)) std::abort();
  const lumerk::SubkeyTableKey subkey{key->record_key, static_cast<uint32_t>(size)};
  if (subkey.bytes().size() != size + 4) std::abort();
  return 0;
}
