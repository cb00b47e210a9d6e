// Reads arbitrary bytes as operation bytes, with the real Crypto component
// and a routing table that takes a node info in every routing domain. An
// operation that decodes must encode as one segment, decode again to the
// same operation, and encode again to the same bytes.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const auto& context = testing::fuzz_decode_context();
  const auto decoded = decode_operation_bytes(context, std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const auto encoded = encode_operation_bytes(*decoded);
  if (!encoded || encoded->size() < 8 || (*encoded)[0] != 0 || (*encoded)[1] != 0 || (*encoded)[2] != 0 ||
      (*encoded)[3] != 0)
    std::abort();
  const auto again = decode_operation_bytes(context, *encoded);
  if (!again || !(*again == *decoded)) std::abort();
  const auto encoded_again = encode_operation_bytes(*again);
  if (!encoded_again || *encoded_again != *encoded) std::abort();
  return 0;
}
