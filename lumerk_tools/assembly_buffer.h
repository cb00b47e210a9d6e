// Fragmentation of messages of up to 65,535 bytes into UDP datagrams of at
// most 1,280 bytes, and their reassembly per sender.
//
// Fragment format (all fields big-endian):
//   0  u8   version (1)
//   1  u8   reserved (0, ignored)
//   2  u16  sequence number of the message
//   4  u16  offset of this payload in the message
//   6  u16  length of the whole message
//   8  ...  payload, 1 to 1,272 bytes
// A zero-length datagram carries no header and stands for an empty message.
//
// Reassembly holds at most 8 unfinished messages per source (an IPv4 address
// or an IPv6 /64, whatever the port), 512 KiB per source and 4 MiB and 1,024
// messages in all. A partial message is charged for the bytes it has received
// and its bookkeeping, never for the length it claims. When a limit is reached
// a new message still gets room: it pushes out the least recently touched
// message of its own source when that source is at its limit, else of the
// source holding the most messages (or bytes, when bytes ran short). So what
// one source sends can crowd out only itself and sources at least as greedy.
// A message must be complete within 10 s of its first fragment, measured on
// the steady clock.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumerk_tools/network_result.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace assembly {
inline constexpr std::size_t kHeaderLen = 8;
inline constexpr uint8_t kVersion = 1;
inline constexpr std::size_t kMaxLen = 65535;
inline constexpr std::size_t kFragmentLen = 1272;
inline constexpr std::size_t kMaxAssembliesPerSource = 8;
inline constexpr std::size_t kMaxBytesPerSource = 512 * 1024;
inline constexpr std::size_t kMaxAssemblies = 1024;
inline constexpr std::size_t kMaxBufferedBytes = 4 * 1024 * 1024;
// Bytes charged for one message's bookkeeping and for each fragment it holds,
// on top of the fragment's payload: about what the index entries, list nodes
// and allocations cost, so that tiny fragments cannot hold memory for free.
inline constexpr std::size_t kAssemblyOverhead = 384;
inline constexpr std::size_t kFragmentOverhead = 128;
inline constexpr TimestampDuration kMaxAssemblyAgeUs = 10'000'000;
}  // namespace assembly

// A remote socket address as a hashable value: family, address, port and, for
// IPv6, flow information and scope, all compared.
struct SocketAddressKey {
  uint8_t family = 0;  // 4 or 6
  uint16_t port = 0;
  std::array<uint8_t, 16> addr{};
  uint32_t flowinfo = 0;
  uint32_t scope = 0;

  static SocketAddressKey from(const boost::asio::ip::udp::endpoint& ep);
  bool operator==(const SocketAddressKey&) const = default;
};

struct SocketAddressKeyHash {
  std::size_t operator()(const SocketAddressKey& k) const noexcept;
};

class AssemblyBuffer {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Message = std::vector<uint8_t>;
  // Sends one datagram to the address (the UDP transport's send).
  using Sender = std::function<Awaitable<IoResult<NetworkResult<>>>(std::vector<uint8_t>, Endpoint)>;

  AssemblyBuffer();

  // Cuts `data` into fragments and hands them to `sender` in order. Messages
  // to one address never interleave. Fails with invalid_data_error() for data
  // above 65,535 bytes (nothing sent), or with the first sender outcome that
  // is not a value (the rest is not sent).
  Awaitable<IoResult<NetworkResult<>>> split_message(std::vector<uint8_t> data, Endpoint remote_addr,
                                                     Sender sender) const;

  // Takes one received datagram. A value with a message when this frame
  // completed one; a value without one when it was kept or dropped; an
  // invalid message for a malformed frame (state unchanged).
  NetworkResult<std::optional<Message>> insert_frame(std::span<const uint8_t> frame, const Endpoint& remote_addr) const;
  // The same at a given time (steady-clock microseconds, steady_timestamp).
  NetworkResult<std::optional<Message>> insert_frame_at(std::span<const uint8_t> frame, const Endpoint& remote_addr,
                                                        Timestamp now) const;

  // Messages being reassembled, and the bytes charged for them (for
  // diagnostics and tests).
  std::size_t assembly_count() const;
  std::size_t buffered_bytes() const;

 private:
  struct Reassembly;
  struct SendState;
  std::shared_ptr<Reassembly> reassembly_;
  std::shared_ptr<SendState> send_;
};

}  // namespace lumerk
