// Framed TCP connections: one "LM" frame per message.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/tcp_frame_reader.h"

namespace lumerk {

std::string_view to_string(ConnectionDirection direction) {
  return direction == ConnectionDirection::In ? "In" : "Out";
}

RawTcpNetworkConnection::RawTcpNetworkConnection(RegistryHandle registry, Flow flow, ConnectionDirection direction,
                                                 AsyncPeekStream stream)
    : registry_(std::move(registry)),
      flow_(std::move(flow)),
      direction_(direction),
      slot_(std::make_shared<StreamSlot>()) {
  slot_->stream.emplace(std::move(stream));
}

std::string RawTcpNetworkConnection::debug_text() const {
  return fmt::format("RawTcpNetworkConnection {{ flow: {}, direction: {} }}", debug_text_of(flow_),
                     to_string(direction_));
}

std::optional<AsyncPeekStream> RawTcpNetworkConnection::current_stream() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->stream;
}

namespace {

// Reads exactly dst.size() bytes; the end of the stream before that is an
// unexpected end of data.
Awaitable<IoResult<void>> read_exact(const AsyncPeekStream& stream, std::span<uint8_t> dst) {
  if (stream.buffered() == 0) {
    // Nothing peeked is waiting (the usual case after the first frame):
    // read straight from the socket.
    auto [ec, n] = co_await asio::async_read(stream.socket(), asio::buffer(dst.data(), dst.size()),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return err(ec);
    co_return IoResult<void>{};
  }
  std::size_t got = 0;
  while (got < dst.size()) {
    auto n = co_await stream.read(dst.subspan(got));
    if (!n) co_return err(n.error());
    if (*n == 0) co_return err(error_code(asio::error::eof));
    got += *n;
  }
  co_return IoResult<void>{};
}

// One gathering write of the frame's bytes from `offset` on.
Awaitable<IoResult<std::size_t>> write_gathered(const AsyncPeekStream& stream, std::array<asio::const_buffer, 2> parts,
                                                std::size_t offset) {
  std::array<asio::const_buffer, 2> rest = parts;
  if (offset < parts[0].size()) {
    rest[0] = parts[0] + offset;
  } else {
    rest[0] = asio::const_buffer();
    rest[1] = parts[1] + (offset - parts[0].size());
  }
  auto [ec, n] = co_await stream.socket().async_write_some(rest, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return err(ec);
  co_return n;
}

template <class T>
IoResult<NetworkResult<T>> from_io_error(const error_code& ec) {
  return network_result_from_io_error<T>(ec);
}

}  // namespace

Awaitable<IoResult<NetworkResult<>>> RawTcpNetworkConnection::send(Message message) const {
  auto stream = current_stream();
  if (!stream) co_return err(make_error_code(TransportErrc::already_closed));
  if (message.size() > kMaxMessageLen) co_return err(make_error_code(TransportErrc::tcp_message_too_large));
  // Header and payload leave together in one gathering write per call,
  // without copying the payload; whatever the socket did not take is
  // written again until the whole frame is out.
  const std::array<uint8_t, kTcpFrameHeaderLen> header = tcp_frame_header(message.size());
  const std::size_t total = header.size() + message.size();
  std::size_t sent = 0;
  while (sent < total) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(message)};
    auto n = co_await write_gathered(*stream, parts, sent);
    if (!n) co_return from_io_error<void>(n.error());
    if (*n == 0) co_return err(io_error(IoErrorKind::WriteZero));
    sent += *n;
  }
  auto flushed = co_await stream->flush();
  if (!flushed) co_return from_io_error<void>(flushed.error());
  co_return NetworkResult<>::ok();
}

Awaitable<IoResult<NetworkResult<Message>>> RawTcpNetworkConnection::recv() const {
  auto stream = current_stream();
  if (!stream) co_return err(make_error_code(TransportErrc::already_closed));
  co_return co_await read_tcp_frame([&stream](std::span<uint8_t> dst) { return read_exact(*stream, dst); });
}

IoResult<NetworkResult<>> RawTcpNetworkConnection::close() const {
  std::optional<AsyncPeekStream> taken;
  {
    std::lock_guard lock(slot_->mutex);
    taken.swap(slot_->stream);
  }
  return NetworkResult<>::ok();
}

}  // namespace lumerk
