// The TCP frame reader's header check on arbitrary bytes read as a stream of
// frames; every frame it accepts encodes back to the same bytes.
// fuzz-flags: -max_len=65536
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"

using namespace lumerk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= kTcpFrameHeaderLen) {
    std::array<uint8_t, kTcpFrameHeaderLen> header{rest[0], rest[1], rest[2], rest[3]};
    auto len = check_tcp_frame_header(header);
    if (!len) {
      if (len.error().empty()) std::abort();
      break;
    }
    if (*len > kMaxMessageLen) std::abort();
    if (rest.size() - kTcpFrameHeaderLen < *len) break;  // the stream ends inside the frame
    auto payload = rest.subspan(kTcpFrameHeaderLen, *len);
    auto encoded = encode_tcp_frame(payload);
    if (encoded.size() != kTcpFrameHeaderLen + *len || !std::equal(encoded.begin(), encoded.end(), rest.begin()))
      std::abort();
    rest = rest.subspan(kTcpFrameHeaderLen + *len);
  }
  return 0;
}
