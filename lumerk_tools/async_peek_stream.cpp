#include "lumerk_tools/async_peek_stream.h"

#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <cstring>

namespace lumerk {

struct detail::PeekStreamInner {
  explicit PeekStreamInner(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  mutable std::mutex mutex;
  asio::ip::tcp::socket stream;
  std::vector<uint8_t> peek_buf;  // its first `peeked` bytes are valid
  std::size_t peeked = 0;
};

namespace {

enum class Got : uint8_t { Bytes, Wait, Failed };

struct ReadOutcome {
  Got got;
  std::size_t n = 0;  // bytes, 0 at the end of the stream
  error_code error;
};

// One read that never waits: the socket is in non-blocking mode.
ReadOutcome try_read(asio::ip::tcp::socket& s, std::span<uint8_t> into) {
  error_code ec;
  std::size_t n = s.read_some(asio::buffer(into.data(), into.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {Got::Wait};
  if (ec == asio::error::eof) return {Got::Bytes, 0};
  if (ec) return {Got::Failed, 0, ec};
  return {Got::Bytes, n};
}

// Cancellation ends the operation the way every awaitable of the tree ends:
// with operation_aborted raised, so a time-out around it reports the time-out.
void raise_if_cancelled(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

Awaitable<error_code> wait_readable(asio::ip::tcp::socket& s) {
  auto [ec] = co_await s.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  raise_if_cancelled(ec);
  co_return ec;
}

}  // namespace

namespace {
// With the lock held: grows the buffered bytes towards `n` with one read.
ReadOutcome fill_towards(detail::PeekStreamInner& in, std::size_t n) {
  in.peek_buf.resize(n);
  ReadOutcome r = try_read(in.stream, std::span(in.peek_buf).subspan(in.peeked));
  if (r.got == Got::Bytes) in.peeked += r.n;
  in.peek_buf.resize(in.peeked);
  return r;
}
}  // namespace

AsyncPeekStream::AsyncPeekStream(asio::ip::tcp::socket stream)
    : inner_(std::make_shared<detail::PeekStreamInner>(std::move(stream))) {
  error_code ignored;
  inner_->stream.non_blocking(true, ignored);
}

AsyncPeekStream::executor_type AsyncPeekStream::get_executor() const { return inner_->stream.get_executor(); }
asio::ip::tcp::socket& AsyncPeekStream::socket() const { return inner_->stream; }

std::size_t AsyncPeekStream::buffered() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->peeked;
}

Awaitable<IoResult<std::size_t>> AsyncPeekStream::peek(std::span<uint8_t> dst) const {
  auto in = inner_;
  const std::size_t n = dst.size();
  for (;;) {
    {
      std::lock_guard lock(in->mutex);
      if (in->peeked < n) {
        ReadOutcome r = fill_towards(*in, n);
        if (r.got == Got::Failed) co_return err(r.error);
        if (r.got == Got::Bytes) {
          std::size_t c = std::min(n, in->peeked);
          std::copy_n(in->peek_buf.begin(), c, dst.begin());
          co_return c;
        }
      } else {
        std::copy_n(in->peek_buf.begin(), n, dst.begin());
        co_return n;
      }
    }
    if (auto ec = co_await wait_readable(in->stream)) co_return err(ec);
  }
}

Awaitable<IoResult<std::size_t>> AsyncPeekStream::peek_exact(std::span<uint8_t> dst) const {
  auto in = inner_;
  const std::size_t n = dst.size();
  for (;;) {
    {
      std::lock_guard lock(in->mutex);
      while (in->peeked < n) {
        ReadOutcome r = fill_towards(*in, n);
        if (r.got == Got::Failed) co_return err(r.error);
        if (r.got == Got::Wait) break;
        if (r.n == 0) co_return err(error_code(asio::error::eof));
      }
      if (in->peeked >= n) {
        std::copy_n(in->peek_buf.begin(), n, dst.begin());
        co_return n;
      }
    }
    if (auto ec = co_await wait_readable(in->stream)) co_return err(ec);
  }
}

Awaitable<IoResult<std::size_t>> AsyncPeekStream::read(std::span<uint8_t> dst) const {
  auto in = inner_;
  const std::size_t n = dst.size();
  for (;;) {
    {
      std::lock_guard lock(in->mutex);
      const std::size_t b = std::min(in->peeked, n);
      if (in->peeked < n) {
        ReadOutcome r = try_read(in->stream, dst.subspan(b));
        if (r.got == Got::Failed) co_return err(r.error);
        if (r.got == Got::Bytes || b > 0) {
          std::copy_n(in->peek_buf.begin(), b, dst.begin());
          in->peeked = 0;
          in->peek_buf.clear();
          co_return b + (r.got == Got::Bytes ? r.n : 0);
        }
      } else {
        std::copy_n(in->peek_buf.begin(), n, dst.begin());
        if (n == in->peeked) {
          in->peeked = 0;
          in->peek_buf.clear();
        } else if (n != 0) {
          in->peek_buf.erase(in->peek_buf.begin(), in->peek_buf.begin() + static_cast<std::ptrdiff_t>(n));
          in->peeked -= n;
        }
        co_return n;
      }
    }
    if (auto ec = co_await wait_readable(in->stream)) co_return err(ec);
  }
}

Awaitable<IoResult<std::size_t>> AsyncPeekStream::write(std::span<const uint8_t> src) const {
  auto in = inner_;
  auto [ec, n] =
      co_await in->stream.async_write_some(asio::buffer(src.data(), src.size()), asio::as_tuple(asio::use_awaitable));
  raise_if_cancelled(ec);
  if (ec) co_return err(ec);
  co_return n;
}

Awaitable<IoResult<void>> AsyncPeekStream::flush() const { co_return IoResult<void>{}; }

Awaitable<IoResult<void>> AsyncPeekStream::close() const {
  error_code ec;
  inner_->stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return err(ec);
  co_return IoResult<void>{};
}

}  // namespace lumerk
