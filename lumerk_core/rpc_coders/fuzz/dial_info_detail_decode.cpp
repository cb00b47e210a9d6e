// Reads arbitrary bytes as a DialInfoDetail message through the message
// boundary. Whatever decodes must encode, and decode again to the same value.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const std::span<const uint8_t> bytes(data, size);
  const auto decoded = decode_message<wire::DialInfoDetail>(bytes, decode_dial_info_detail);
  if (!decoded) return 0;
  const auto encoded = encode_message<wire::DialInfoDetail>(
      [&](wire::DialInfoDetail::Builder b) { return encode_dial_info_detail(*decoded, b); });
  if (!encoded) std::abort();
  const auto again = decode_message<wire::DialInfoDetail>(*encoded, decode_dial_info_detail);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
