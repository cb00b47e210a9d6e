// Arbitrary bytes read as a decrypted hop layer, both as a safety-route
// layer (tag last) and as a private-route layer. What reads must write back
// to a plaintext that reads as an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "lumerk_core/rpc_processor/coders/route_wire.h"
#include "lumerk_core/rpc_processor/coders/tests/fuzz_decode_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const std::span<const uint8_t> bytes(data, size);
  const OperationDecodeContext& context = testing::fuzz_decode_context();

  if (const auto safety = read_safety_hop_plaintext(context, bytes)) {
    const auto written = std::visit([](const auto& v) { return safety_hop_plaintext(v); }, *safety);
    if (!written) std::abort();
    const auto again = read_safety_hop_plaintext(context, *written);
    if (!again || !(*again == *safety)) std::abort();
  }
  if (const auto hop = read_private_hop_plaintext(context, bytes)) {
    const auto written = private_hop_plaintext(*hop);
    if (!written) std::abort();
    const auto again = read_private_hop_plaintext(context, *written);
    if (!again || !(*again == *hop)) std::abort();
  }
  return 0;
}
