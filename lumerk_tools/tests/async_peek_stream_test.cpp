#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lumerk_tools/async_peek_stream.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::async_peek_stream_test {
namespace {
namespace ip = asio::ip;
using tcp = ip::tcp;
using Bytes = std::vector<uint8_t>;

// A loopback connection: the client's end and the accepted end behind a
// peek stream.
struct Pair {
  tcp::socket client;
  AsyncPeekStream server;
};

Awaitable<Pair> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
  co_return Pair{std::move(client), AsyncPeekStream(std::move(server))};
}

// Test bytes as text: GCC 12 cannot take braced lists inside coroutines.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

Awaitable<void> send(tcp::socket& s, std::string_view text) {
  Bytes b = B(text);
  co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
}

Bytes got(const Bytes& buf, const IoResult<std::size_t>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
}

// peek_exact until the bytes are there, so later steps do not race the network.
Awaitable<void> settle(AsyncPeekStream& s, std::size_t n) {
  Bytes buf(n);
  auto r = co_await s.peek_exact(buf);
  EXPECT_TRUE(r.has_value());
}

Awaitable<void> peek_then_read() {
  auto p = co_await connect_pair();
  Bytes buf(10);

  // Empty destinations return at once, whatever the stream holds.
  EXPECT_EQ(co_await p.server.peek({}), IoResult<std::size_t>(0));
  EXPECT_EQ(co_await p.server.read({}), IoResult<std::size_t>(0));

  // A peek does not consume; a read returns the peeked bytes and, in the same
  // call, what the stream has ready.
  co_await send(p.client, "abcdefgh");
  co_await settle(p.server, 4);
  EXPECT_EQ(p.server.buffered(), 4u);
  auto r = co_await p.server.peek(std::span(buf).first(4));
  EXPECT_EQ(got(buf, r), B("abcd"));
  r = co_await p.server.read(buf);
  EXPECT_EQ(got(buf, r), B("abcdefgh"));

  // Nothing ready: just the peeked bytes, without waiting.
  co_await send(p.client, "ijkl");
  co_await settle(p.server, 4);
  r = co_await p.server.read(buf);
  EXPECT_EQ(got(buf, r), B("ijkl"));

  // A short read leaves the rest buffered; the next peek needs no stream read.
  co_await send(p.client, "mnop");
  co_await settle(p.server, 4);
  r = co_await p.server.read(std::span(buf).first(2));
  EXPECT_EQ(got(buf, r), B("mn"));
  EXPECT_EQ(p.server.buffered(), 2u);
  r = co_await p.server.peek(std::span(buf).first(2));
  EXPECT_EQ(got(buf, r), B("op"));
  r = co_await p.server.read(buf);
  EXPECT_EQ(got(buf, r), B("op"));
}

TEST(AsyncPeekStream, PeekThenRead) {
  Runtime rt{2};
  rt.block_on(peek_then_read());
}

Awaitable<void> peek_exact_paths() {
  auto p = co_await connect_pair();
  Bytes buf(4);

  // Bytes in two pieces complete one peek_exact.
  auto second_half = [](tcp::socket& c, AsyncPeekStream& s) -> Awaitable<void> {
    co_await send(c, "ab");
    while (s.buffered() < 2) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await send(c, "cdef");
  };
  using namespace asio::experimental::awaitable_operators;
  auto [r, done] = co_await (p.server.peek_exact(buf) && timeout(5000, second_half(p.client, p.server)));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(got(buf, r), B("abcd"));
  // It took no more than it needed: the handshake reader after it relies on that.
  EXPECT_EQ(p.server.buffered(), 4u);

  Bytes all(6);
  auto rr = co_await p.server.read(all);
  EXPECT_EQ(got(all, rr), B("abcdef"));

  // The end of the stream before enough bytes is an error, not a short success.
  co_await send(p.client, "gh");
  p.client.shutdown(tcp::socket::shutdown_send);
  auto short_r = co_await p.server.peek_exact(buf);
  EXPECT_FALSE(short_r.has_value());
  if (!short_r) EXPECT_EQ(short_r.error(), asio::error::eof);
  // A peek at the end returns what is buffered; a read drains it, then 0.
  auto pr = co_await p.server.peek(buf);
  EXPECT_EQ(got(buf, pr), B("gh"));
  auto rd = co_await p.server.read(buf);
  EXPECT_EQ(got(buf, rd), B("gh"));
  EXPECT_EQ(co_await p.server.peek(buf), IoResult<std::size_t>(0));
  EXPECT_EQ(co_await p.server.read(buf), IoResult<std::size_t>(0));
}

TEST(AsyncPeekStream, PeekExactWaitsForEveryByteAndFailsAtTheEnd) {
  Runtime rt{2};
  rt.block_on(peek_exact_paths());
}

Awaitable<void> as_asio_stream() {
  auto p = co_await connect_pair();
  Bytes head(3), rest(5), echo(8);
  co_await send(p.client, "abcdefgh");
  co_await p.server.peek_exact(head);
  // Composed Asio operations see the peeked bytes first.
  Bytes all(8);
  co_await asio::async_read(p.server, asio::buffer(all), asio::use_awaitable);
  EXPECT_EQ(all, B("abcdefgh"));
  co_await asio::async_write(p.server, asio::buffer(all), asio::use_awaitable);
  co_await asio::async_read(p.client, asio::buffer(echo), asio::use_awaitable);
  EXPECT_EQ(echo, all);
  // A cancelled wait (here by a time-out) leaves the stream usable.
  auto t = co_await timeout(20, p.server.peek(head));
  EXPECT_FALSE(t.has_value());
  co_await send(p.client, "i");
  auto r = co_await p.server.read(head);
  EXPECT_EQ(got(head, r), B("i"));
  EXPECT_TRUE((co_await p.server.close()).has_value());
  Bytes tail(1);
  auto [ec, n] = co_await p.client.async_read_some(asio::buffer(tail), asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::eof);
  (void)n;
}

TEST(AsyncPeekStream, ServesAsAnAsioStream) {
  Runtime rt{2};
  rt.block_on(as_asio_stream());
}

}  // namespace
}  // namespace lumerk::async_peek_stream_test
