// Arbitrary bytes read as a decrypted hop layer, both as a safety-route
// layer (tag last) and as a private-route layer, as a hop reads what it
// decrypted. What reads must write back to a plaintext that reads as an
// equal value; a safety layer that does not read is refused with one of
// its fixed texts, whatever the bytes.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const std::span<const uint8_t> bytes(data, size);
  const OperationDecodeContext& context = testing::fuzz_decode_context();

  static constexpr std::string_view kSafetyRefusals[] = {
      "no bytes in blob",
      "Failed to decode RPCMessageData from blob",
      "invalid blob tag",
      "failed to get route hop reader for blob",
      "failed to decode route hop",
      "failed to get private route reader for blob",
      "failed to decode private route",
  };
  const auto safety = read_safety_hop_plaintext(context, bytes);
  if (!safety) {
    bool known = false;
    for (std::string_view text : kSafetyRefusals) known = known || safety.error() == text;
    if (!known) std::abort();
  } else {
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
