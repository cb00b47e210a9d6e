// Stored table values: any bytes decode or fail cleanly within the limit,
// and whatever decodes compresses back to a form that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumerk_core/table_store/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kLimit = 1 << 20;
  auto plain = lumerk::decompress_sized({data, size}, kLimit);
  if (!plain) return 0;
  if (plain->size() > kLimit) std::abort();
  auto again = lumerk::decompress_sized(lumerk::compress_sized(*plain), kLimit);
  if (!again || *again != *plain) std::abort();
  return 0;
}
