// Framed TCP connections: one "LM" frame per message.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/tcp_frame_reader.h"
#include "lumerk_tools/socket_tools.h"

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

// The receive buffer holds a whole largest frame, so one read takes what
// the socket has: several small frames, or a large one whole. A payload is
// copied out of it once, into a buffer of its own size that nothing zeroed
// first; a rest that had not arrived yet, at least kDirectReadLen long, is
// read straight into the payload. (A read per header and another per
// payload would copy nothing, but system calls cost more than the copy.)
constexpr std::size_t kReceiveBufferLen = kTcpFrameHeaderLen + kMaxMessageLen;
constexpr std::size_t kDirectReadLen = 16 * 1024;

// Appends to `payload` at most `len` of the bytes the buffer holds.
void take_received_bytes(TcpReceiveBuffer& rx, std::vector<uint8_t>& payload, std::size_t len) {
  const std::size_t take = std::min(len, rx.end - rx.begin);
  const auto from = rx.bytes.begin() + static_cast<std::ptrdiff_t>(rx.begin);
  payload.insert(payload.end(), from, from + static_cast<std::ptrdiff_t>(take));
  rx.begin += take;
}

// Reads exactly dst.size() bytes: what the buffer holds first, then what the
// socket has (waiting only when it has nothing). The end of the stream
// before that is an unexpected end of data.
Awaitable<IoResult<void>> read_exact(const AsyncPeekStream& stream, TcpReceiveBuffer& rx, std::span<uint8_t> dst) {
  std::size_t got = std::min(dst.size(), rx.end - rx.begin);
  std::copy_n(rx.bytes.begin() + static_cast<std::ptrdiff_t>(rx.begin), got, dst.begin());
  rx.begin += got;
  while (got < dst.size()) {
    const std::size_t rest = dst.size() - got;
    if (rest >= kDirectReadLen) {
      auto n = co_await stream.read(dst.subspan(got));
      if (!n) co_return err(n.error());
      if (*n == 0) co_return err(error_code(asio::error::eof));
      got += *n;
      continue;
    }
    if (rx.bytes.size() != kReceiveBufferLen) rx.bytes.resize(kReceiveBufferLen);
    auto n = co_await stream.read(std::span<uint8_t>(rx.bytes));
    if (!n) co_return err(n.error());
    if (*n == 0) co_return err(error_code(asio::error::eof));
    const std::size_t take = std::min(rest, *n);
    std::copy_n(rx.bytes.begin(), take, dst.begin() + static_cast<std::ptrdiff_t>(got));
    rx.begin = take;
    rx.end = *n;
    got += take;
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
  // The socket is non-blocking: a write it has room for leaves at once.
  error_code ec;
  std::size_t n = stream.socket().write_some(rest, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [aec, an] = co_await stream.socket().async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    ec = aec;
    n = an;
  }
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
  // Nothing is held back on the way out (the stream's flush has nothing to
  // do), so the frame is out once it is written.
  co_return NetworkResult<>::ok();
}

Awaitable<IoResult<NetworkResult<Message>>> RawTcpNetworkConnection::recv() const {
  auto stream = current_stream();
  if (!stream) co_return err(make_error_code(TransportErrc::already_closed));
  auto slot = slot_;
  auto frame = read_tcp_frame(
      [&stream, &slot](std::span<uint8_t> dst) { return read_exact(*stream, slot->received, dst); },
      [&slot](std::vector<uint8_t>& payload, std::size_t len) { take_received_bytes(slot->received, payload, len); });
  co_return co_await std::move(frame);
}

IoResult<NetworkResult<>> RawTcpNetworkConnection::close() const {
  std::optional<AsyncPeekStream> taken;
  {
    std::lock_guard lock(slot_->mutex);
    taken.swap(slot_->stream);
  }
  return NetworkResult<>::ok();
}

Awaitable<IoResult<NetworkResult<>>> RawTcpNetworkConnection::close_after_sending(uint32_t timeout_ms) const {
  std::optional<AsyncPeekStream> taken;
  {
    std::lock_guard lock(slot_->mutex);
    taken.swap(slot_->stream);
  }
  if (taken) (void)co_await shutdown_and_flush(taken->socket(), timeout_ms);
  co_return NetworkResult<>::ok();
}

}  // namespace lumerk
