// The receive half of framed TCP over any byte stream: one "LM" frame read
// with a read-exactly function, so the connection (over its socket) and its
// fuzz target (over bytes in memory) run the same loop.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// One frame's payload. `read_exact(std::span<uint8_t>)` is awaited for the
// header and then for the payload; it fills the span or fails with the I/O
// error (an end of the stream before the span is full is an unexpected end of
// data). A header that does not check is an invalid message, and nothing of
// the payload is read. `take_held(payload, len)` first appends to the empty
// payload at most `len` bytes the reader already holds (so they are copied
// once, with no zero-filling before), and only the rest is read.
template <class ReadExact, class TakeHeld>
Awaitable<IoResult<NetworkResult<std::vector<uint8_t>>>> read_tcp_frame(ReadExact read_exact, TakeHeld take_held) {
  using Payload = std::vector<uint8_t>;
  std::array<uint8_t, kTcpFrameHeaderLen> header{};
  if (auto r = co_await read_exact(std::span<uint8_t>(header)); !r)
    co_return network_result_from_io_error<Payload>(r.error());
  auto len = check_tcp_frame_header(header);
  if (!len) co_return NetworkResult<Payload>::invalid_message(std::move(len.error()));
  Payload payload;
  payload.reserve(*len);
  take_held(payload, *len);
  const std::size_t held = payload.size();
  if (held < *len) {
    payload.resize(*len);
    if (auto r = co_await read_exact(std::span<uint8_t>(payload).subspan(held)); !r)
      co_return network_result_from_io_error<Payload>(r.error());
  }
  co_return NetworkResult<Payload>::ok(std::move(payload));
}

// The same over a reader that holds nothing between reads.
template <class ReadExact>
Awaitable<IoResult<NetworkResult<std::vector<uint8_t>>>> read_tcp_frame(ReadExact read_exact) {
  return read_tcp_frame(std::move(read_exact), [](std::vector<uint8_t>&, std::size_t) {});
}

}  // namespace lumerk
