// The framed TCP read loop over a byte stream in memory, read in short
// chunks (the first input byte picks their size): frames are received one
// after another until the stream ends or a header fails. Every payload handed
// out is exactly what followed its header on the stream; the loop ends only
// at the end of the bytes, inside a frame, or at a header that does not check.
// fuzz-flags: -max_len=65536
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/network_manager/network/native/protocol/tcp_frame_reader.h"
#include "lumerk_tools/testing/memory_stream.h"

using namespace lumerk;

namespace {

Awaitable<void> read_all(testing::MemoryReadStream& stream, std::span<const uint8_t> bytes) {
  auto read_exact = [&stream](std::span<uint8_t> dst) -> Awaitable<IoResult<void>> {
    auto [ec, n] =
        co_await asio::async_read(stream, asio::buffer(dst.data(), dst.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return err(ec);
    co_return IoResult<void>{};
  };
  std::size_t offset = 0;
  for (;;) {
    auto r = co_await read_tcp_frame(read_exact);
    // The only I/O failure of a stream in memory is its end, and an end is no
    // connection any more, never a raw I/O error.
    if (!r) std::abort();
    if (r->is_no_connection()) {
      if (stream.remaining() != 0) std::abort();
      break;
    }
    if (r->is_invalid_message()) {
      auto len = check_tcp_frame_header({bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]});
      if (len) std::abort();
      break;
    }
    if (!r->is_value()) std::abort();
    const auto& payload = r->value();
    const auto frame = encode_tcp_frame(payload);
    if (bytes.size() - offset < frame.size() || !std::equal(frame.begin(), frame.end(), bytes.begin() + offset))
      std::abort();
    offset += frame.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  asio::io_context ctx;
  testing::MemoryReadStream stream(ctx.get_executor(), bytes, chunk);
  bool finished = false;
  asio::co_spawn(ctx, read_all(stream, bytes), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  ctx.run();
  if (!finished) std::abort();
  return 0;
}
