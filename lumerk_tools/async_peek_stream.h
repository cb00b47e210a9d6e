// A TCP stream whose first bytes can be looked at without consuming them:
// every later read still receives them first. Copies of the handle share one
// stream; one task may read (peek, peek_exact, read) while another writes.
// Also an Asio AsyncReadStream/AsyncWriteStream, so framed readers and the
// WebSocket layer can run on it after the peek.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <type_traits>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/race.h"

namespace lumerk {

namespace detail {
struct PeekStreamInner;
}

class AsyncPeekStream {
 public:
  using executor_type = Executor;

  explicit AsyncPeekStream(asio::ip::tcp::socket stream);

  executor_type get_executor() const;
  // The wrapped socket, for options and the graceful close.
  asio::ip::tcp::socket& socket() const;
  // Bytes read from the stream and not yet consumed.
  std::size_t buffered() const;

  // Up to dst.size() bytes from the start of the stream, reading from the
  // stream at most once when fewer are buffered. Consumes nothing. At the end
  // of the stream: what is buffered (possibly 0).
  Awaitable<IoResult<std::size_t>> peek(std::span<uint8_t> dst) const;
  // Exactly dst.size() bytes, never reading beyond them. The end of the
  // stream before that many bytes fails with asio::error::eof.
  Awaitable<IoResult<std::size_t>> peek_exact(std::span<uint8_t> dst) const;
  // The buffered bytes first, then what the stream has ready; waits only when
  // nothing is buffered. 0 at the end of the stream.
  Awaitable<IoResult<std::size_t>> read(std::span<uint8_t> dst) const;

  Awaitable<IoResult<std::size_t>> write(std::span<const uint8_t> src) const;
  // Nothing is held back on the way out.
  Awaitable<IoResult<void>> flush() const;
  // Shuts the send side down; the peer reads the end of the stream.
  Awaitable<IoResult<void>> close() const;

  // Once nothing peeked is waiting (the usual case after the first bytes),
  // reads and writes go to the socket itself, as one operation each, with
  // no task of their own; a sequence of several buffers (a WebSocket frame
  // header and its payload) leaves in one gathering write.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [self = *this](auto handler, const MutableBuffers& bufs) {
          if (self.buffered() == 0) {
            self.socket().async_read_some(bufs, std::move(handler));
            return;
          }
          asio::mutable_buffer b = first_buffer(bufs);
          self.spawn_adapted(std::move(handler), [b](const AsyncPeekStream& s) {
            return s.read(std::span(static_cast<uint8_t*>(b.data()), b.size()));
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket().async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // The first non-empty buffer of a sequence (sequences whose iterators
  // give values only, as Beast's do, included).
  template <class Buffers>
  static auto first_buffer(const Buffers& buffers) {
    using B =
        std::conditional_t<std::is_convertible_v<decltype(*asio::buffer_sequence_begin(buffers)), asio::mutable_buffer>,
                           asio::mutable_buffer, asio::const_buffer>;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      B b = *it;
      if (b.size() != 0) return b;
    }
    return B();
  }

  // Runs one of the coroutine operations for a plain Asio handler.
  template <class Handler, class Op>
  void spawn_adapted(Handler handler, Op op) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, get_executor());
    asio::co_spawn(get_executor(), op(*this),
                   asio::bind_cancellation_slot(
                       slot, [h = std::move(handler), ex](std::exception_ptr e, IoResult<std::size_t> r) mutable {
                         error_code ec = r ? error_code{} : r.error();
                         if (e) {
                           if (!detail::is_cancellation(e)) std::rethrow_exception(e);
                           ec = asio::error::operation_aborted;
                         }
                         std::size_t n = r ? *r : 0;
                         asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
                       }));
  }

  std::shared_ptr<detail::PeekStreamInner> inner_;
};

}  // namespace lumerk
