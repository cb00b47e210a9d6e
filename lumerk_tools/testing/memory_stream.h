// A read-only asynchronous byte stream over bytes in memory, for fuzz targets
// and tests of stream readers: each read hands out at most `chunk` bytes (so
// readers meet short reads), completes through the executor as a socket read
// would, and the end of the bytes is the end of the stream.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumerk_tools/asio.h"

namespace lumerk::testing {

class MemoryReadStream {
 public:
  using executor_type = Executor;

  MemoryReadStream(Executor executor, std::span<const uint8_t> bytes, std::size_t chunk)
      : executor_(std::move(executor)), rest_(bytes), chunk_(std::max<std::size_t>(chunk, 1)) {}

  executor_type get_executor() const { return executor_; }
  std::size_t remaining() const { return rest_.size(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(b) == 0) {
            // A read of nothing completes at once with nothing, as on a socket.
          } else if (rest_.empty()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(b, asio::buffer(rest_.data(), std::min(rest_.size(), chunk_)));
            rest_ = rest_.subspan(n);
          }
          asio::post(executor_, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  Executor executor_;
  std::span<const uint8_t> rest_;
  std::size_t chunk_;
};

}  // namespace lumerk::testing
