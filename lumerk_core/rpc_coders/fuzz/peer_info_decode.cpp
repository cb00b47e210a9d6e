// Reads arbitrary bytes as a PeerInfo message through the message boundary,
// with the real Crypto component and a routing table that takes a node info
// in every routing domain. A peer info that decodes must encode to a
// message that decodes to the same peer info.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"
#include "lumerk_core/rpc_coders/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const auto decode = [](wire::PeerInfo::Reader r) { return decode_peer_info(testing::fuzz_decode_context(), r); };
  const auto decoded = decode_message<wire::PeerInfo>(std::span<const uint8_t>(data, size), decode);
  if (!decoded) return 0;
  const auto encoded =
      encode_message<wire::PeerInfo>([&](wire::PeerInfo::Builder b) { return encode_peer_info(*decoded, b); });
  if (!encoded) std::abort();
  const auto again = decode_message<wire::PeerInfo>(*encoded, decode);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
