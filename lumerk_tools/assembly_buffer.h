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
// Reassembly keeps state for at most 256 senders, 256 messages and 256 KiB
// per sender; a message must be complete within 10 s of its first fragment.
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
inline constexpr std::size_t kMaxPeers = 256;
inline constexpr std::size_t kMaxAssembliesPerPeer = 256;
inline constexpr std::size_t kMaxBufferPerPeer = 262144;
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
  NetworkResult<std::optional<Message>> insert_frame(std::span<const uint8_t> frame,
                                                     const Endpoint& remote_addr) const;
  // The same at a given time (monotonic microseconds).
  NetworkResult<std::optional<Message>> insert_frame_at(std::span<const uint8_t> frame,
                                                        const Endpoint& remote_addr, Timestamp now) const;

  // Number of senders with reassembly state (for diagnostics and tests).
  std::size_t peer_count() const;

 private:
  struct Reassembly;
  struct SendState;
  std::shared_ptr<Reassembly> reassembly_;
  std::shared_ptr<SendState> send_;
};

}  // namespace lumerk
