// The accept handlers' tests of peeked bytes: framed TCP by its magic, a
// WebSocket upgrade by its request line and head. Bytes that are accepted
// are never ruled out early at any shorter length, and never both
// protocols' at once.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"

using namespace lumerk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the configured path.
  static const std::string kPaths[] = {"ws", "ws/", "", "a/b//"};
  const std::string prefix = ws_request_line_prefix(kPaths[data[0] % 4]);
  std::span<const uint8_t> peeked(data + 1, size - 1);
  const bool matches = ws_request_matches(peeked, prefix);
  if (matches && ws_request_line_rejects(peeked, prefix)) std::abort();
  if (matches && (peeked.size() < prefix.size() + 2 || peeked[0] != 'G')) std::abort();
  if (matches)
    for (std::size_t n = 0; n <= peeked.size(); ++n)
      if (ws_request_line_rejects(peeked.first(n), prefix)) std::abort();
  if (starts_with_tcp_frame_magic(peeked) && matches) std::abort();
  return 0;
}
