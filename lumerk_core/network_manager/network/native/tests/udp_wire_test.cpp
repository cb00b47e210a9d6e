// What a UDP handler puts on the wire: fragment counts and sizes, one
// sequence number per message, empty messages, punished destinations; and a
// waiting receive that a stop ends at any moment.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/udp.h"
#include "lumerk_core/network_manager/network/native/tests/listener_harness.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk::udp_wire_test {
namespace {

using testing::pattern;
using testing::TransportHarness;
namespace ip = asio::ip;

struct Capture {
  Capture() : socket(io, ip::udp::endpoint(ip::address_v4::loopback(), 0)) {}
  SocketAddress address() const { return SocketAddress::from_endpoint(socket.local_endpoint()); }
  // Every datagram waiting now (the sends have completed before).
  std::vector<std::vector<uint8_t>> drain(std::size_t expected) {
    std::vector<std::vector<uint8_t>> out;
    std::array<uint8_t, 2048> buf{};
    while (out.size() < expected) {
      std::size_t n = socket.receive(asio::buffer(buf));
      out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }
  asio::io_context io;
  ip::udp::socket socket;
};

uint16_t be16(const std::vector<uint8_t>& d, std::size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

TEST(UdpWire, FragmentsOfEachMessageSize) {
  struct Case {
    std::size_t size;
    std::size_t datagrams;
    std::size_t last_len;
  };
  const std::vector<Case> cases{{0, 1, 0}, {1, 1, 9}, {1272, 1, 1280}, {1273, 2, 9}, {kMaxMessageLen, 52, 8 + 635}};
  Runtime rt(2);
  TransportHarness h;
  auto socket =
      unwrap_or_log(unwrap_or_log(new_udp_socket(rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0))));
  RawUdpProtocolHandler handler(h.registry, std::move(socket), false);
  Capture capture;
  std::optional<uint16_t> last_seq;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto sent = rt.block_on(handler.send_message(pattern(c.size), capture.address()));
    ASSERT_TRUE(sent && sent->is_value());
    auto datagrams = capture.drain(c.datagrams);
    ASSERT_EQ(datagrams.size(), c.datagrams);
    EXPECT_EQ(datagrams.back().size(), c.last_len);
    if (c.size == 0) continue;  // no header, no sequence number
    const uint16_t seq = be16(datagrams[0], 2);
    if (last_seq) EXPECT_EQ(seq, static_cast<uint16_t>(*last_seq + 1));
    last_seq = seq;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const auto& d = datagrams[i];
      EXPECT_EQ(d[0], 1);
      EXPECT_EQ(be16(d, 2), seq);
      EXPECT_EQ(be16(d, 4), i * 1272);
      EXPECT_EQ(be16(d, 6), c.size);
      if (i + 1 < datagrams.size()) EXPECT_EQ(d.size(), 1280u);
    }
  }
}

TEST(UdpWire, PunishedDestinationGetsNothing) {
  Runtime rt(2);
  TransportHarness h;
  auto socket =
      unwrap_or_log(unwrap_or_log(new_udp_socket(rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0))));
  RawUdpProtocolHandler handler(h.registry, std::move(socket), false);
  Capture capture;
  h.network_manager->punish(capture.address().address);
  for (std::size_t size : {0u, 10u}) {
    auto sent = rt.block_on(handler.send_message(pattern(size), capture.address()));
    ASSERT_TRUE(sent && sent->is_no_connection());
    EXPECT_EQ(sent->io_error()->message(), "punished");
  }
  EXPECT_EQ(capture.socket.available(), 0u);
}

// The stop fires from another thread while the receive is being started,
// waiting or not yet begun; each time the receive must end. (A cancellation
// delivered on another thread than the one starting the socket operation
// could be lost, and the receive then waited for ever.)
TEST(UdpWire, StoppedReceiveAlwaysEnds) {
  Runtime rt(4);
  TransportHarness h;
  auto socket =
      unwrap_or_log(unwrap_or_log(new_udp_socket(rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0))));
  RawUdpProtocolHandler handler(h.registry, std::move(socket), false);
  std::vector<uint8_t> buffer(65536);
  for (int i = 0; i < 2000; ++i) {
    StopSource stop;
    std::promise<bool> ended;
    asio::co_spawn(asio::make_strand(rt.executor()), until_stopped(handler.recv_message(buffer), stop.token()),
                   [&ended](std::exception_ptr e, auto r) { ended.set_value(!e && !r.has_value()); });
    for (int spin = 0; spin < i % 50; ++spin) std::this_thread::yield();
    stop.fire();
    auto done = ended.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "iteration " << i;
    ASSERT_TRUE(done.get()) << "iteration " << i;
  }
}

}  // namespace
}  // namespace lumerk::udp_wire_test
