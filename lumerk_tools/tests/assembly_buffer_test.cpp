#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "lumerk_tools/assembly_buffer.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::assembly_buffer_test {
namespace {
namespace ip = boost::asio::ip;
using udp = ip::udp;
using Bytes = std::vector<uint8_t>;
using FrameResult = NetworkResult<std::optional<Bytes>>;

const udp::endpoint kPeer(ip::make_address("192.0.2.7"), 5150);
constexpr Timestamp kT0 = 1'000'000'000;

Bytes frame(uint16_t seq, uint16_t off, uint16_t len, Bytes payload, uint8_t version = 1, uint8_t reserved = 0) {
  Bytes f{version,           reserved,     uint8_t(seq >> 8), uint8_t(seq),
          uint8_t(off >> 8), uint8_t(off), uint8_t(len >> 8), uint8_t(len)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes pattern(std::size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt + i / 251);
  return b;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t len) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

FrameResult insert(const AssemblyBuffer& ab, const Bytes& f, Timestamp now = kT0, const udp::endpoint& from = kPeer) {
  return ab.insert_frame_at(f, from, now);
}

FrameResult message(Bytes m) { return FrameResult::ok(std::move(m)); }
FrameResult nothing() { return FrameResult::ok(std::nullopt); }
FrameResult invalid(std::string t) { return FrameResult::invalid_message(std::move(t)); }

TEST(AssemblyBuffer, RejectsMalformedFramesWithTheirTexts) {
  struct Case {
    Bytes frame;
    std::string text;
    std::string verbose;
  };
  const Case cases[] = {
      {Bytes(8, 1), "invalid header length", "invalid header length: frame.len=8"},
      {Bytes(65536, 1), "invalid header length", "invalid header length: frame.len=65536"},
      {frame(0, 0, 1, {9}, 2), "invalid frame version", "invalid frame version: frame[0]=2"},
      {frame(0, 0, 0, {9}), "offset greater than length", "offset greater than length: off=0 >= len=0"},
      {frame(0, 10, 10, {9}), "offset greater than length", "offset greater than length: off=10 >= len=10"},
      {frame(0, 8, 10, {1, 2, 3}), "chunk applied beyond message length",
       "chunk applied beyond message length: off=8 + chunk.len=3 > len=10"},
      {frame(0, 0, 2, {1, 2, 3}), "chunk applied beyond message length",
       "chunk applied beyond message length: off=0 + chunk.len=3 > len=2"},
  };
  AssemblyBuffer ab;
  for (const auto& c : cases) {
    EXPECT_EQ(insert(ab, c.frame), invalid(c.text));
    {
      log::ScopedCapture capture;  // debug logging on: the texts carry the values
      EXPECT_EQ(insert(ab, c.frame), invalid(c.verbose));
    }
  }
  EXPECT_EQ(ab.assembly_count(), 0u);
}

TEST(AssemblyBuffer, WholeFramesNeedNoState) {
  AssemblyBuffer ab;
  EXPECT_EQ(insert(ab, {}), message({}));
  EXPECT_EQ(insert(ab, frame(0, 0, 1, {42})), message({42}));
  EXPECT_EQ(insert(ab, frame(5, 0, 3, {1, 2, 3}, 1, 0xEE)), message({1, 2, 3}));  // reserved byte ignored
  // An unfinished assembly with the same sequence number is left alone.
  EXPECT_EQ(insert(ab, frame(9, 0, 4, {1, 2})), nothing());
  EXPECT_EQ(insert(ab, frame(9, 0, 2, {7, 7})), message({7, 7}));
  EXPECT_EQ(insert(ab, frame(9, 2, 4, {3, 4})), message({1, 2, 3, 4}));
  EXPECT_EQ(ab.assembly_count(), 0u);
}

TEST(AssemblyBuffer, ReassemblesInAnyOrderExactlyOnce) {
  const Bytes msg = pattern(4000);
  const std::vector<std::size_t> offsets{0, 1272, 2544, 3816};
  std::vector<std::size_t> order{0, 1, 2, 3};
  do {
    AssemblyBuffer ab;
    for (std::size_t k = 0; k < order.size(); ++k) {
      std::size_t off = offsets[order[k]];
      std::size_t n = std::min<std::size_t>(1272, msg.size() - off);
      auto r = insert(ab, frame(3, uint16_t(off), uint16_t(msg.size()), slice(msg, off, n)));
      EXPECT_EQ(r, k + 1 == order.size() ? message(msg) : nothing());
    }
    EXPECT_EQ(ab.assembly_count(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(AssemblyBuffer, ConflictingFragmentsRestartDuplicatesDoNot) {
  AssemblyBuffer ab;
  const Bytes msg = pattern(30);
  const Bytes other = pattern(30, 99);
  auto part = [&](uint16_t seq, uint16_t off, uint16_t n, const Bytes& from) {
    return frame(seq, off, uint16_t(from.size()), slice(from, off, n));
  };
  // A datagram delivered twice keeps the progress.
  EXPECT_EQ(insert(ab, part(1, 0, 10, msg)), nothing());
  EXPECT_EQ(insert(ab, part(1, 10, 10, msg)), nothing());
  EXPECT_EQ(insert(ab, part(1, 0, 10, msg)), nothing());
  EXPECT_EQ(insert(ab, part(1, 20, 10, msg)), message(msg));

  // A partial overlap drops the progress; the fragment starts over.
  EXPECT_EQ(insert(ab, part(2, 0, 10, msg)), nothing());
  EXPECT_EQ(insert(ab, part(2, 5, 20, msg)), nothing());
  EXPECT_EQ(insert(ab, part(2, 25, 5, msg)), nothing());
  EXPECT_EQ(insert(ab, part(2, 0, 5, msg)), message(msg));

  // Same range, other bytes: the newer fragment wins.
  EXPECT_EQ(insert(ab, part(3, 0, 10, msg)), nothing());
  EXPECT_EQ(insert(ab, part(3, 0, 10, other)), nothing());
  Bytes mixed = slice(other, 0, 10);
  Bytes tail = slice(msg, 10, 20);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  EXPECT_EQ(insert(ab, part(3, 10, 20, msg)), message(mixed));

  // Same sequence number, other length: the old assembly is replaced.
  EXPECT_EQ(insert(ab, part(4, 0, 10, msg)), nothing());
  EXPECT_EQ(insert(ab, frame(4, 2, 4, {3, 4})), nothing());
  EXPECT_EQ(insert(ab, frame(4, 0, 4, {1, 2})), message({1, 2, 3, 4}));
  EXPECT_EQ(ab.assembly_count(), 0u);
}

TEST(AssemblyBuffer, OldAssembliesExpireAfterTenSeconds) {
  AssemblyBuffer ab;
  EXPECT_EQ(insert(ab, frame(1, 0, 4, {1, 2}), kT0), nothing());
  EXPECT_EQ(insert(ab, frame(2, 0, 4, {5, 6}), kT0 + 1), nothing());
  // Exactly 10 s old stays.
  EXPECT_EQ(insert(ab, frame(1, 2, 4, {3, 4}), kT0 + 10'000'000), message({1, 2, 3, 4}));
  // Older goes; the late half of seq 2 starts a fresh assembly.
  EXPECT_EQ(insert(ab, frame(2, 2, 4, {7, 8}), kT0 + 10'000'002), nothing());
  EXPECT_EQ(insert(ab, frame(2, 0, 4, {5, 6}), kT0 + 10'000'003), message({5, 6, 7, 8}));
  // A clock that went back counts as age 0.
  EXPECT_EQ(insert(ab, frame(3, 0, 4, {1, 2}), kT0), nothing());
  EXPECT_EQ(insert(ab, frame(3, 2, 4, {3, 4}), kT0 - 5), message({1, 2, 3, 4}));
}

udp::endpoint from_ip(const std::string& ip, uint16_t port = 4000) { return udp::endpoint(ip::make_address(ip), port); }
udp::endpoint spoofed(unsigned i) { return udp::endpoint(ip::make_address_v4(0x0A000000u + i), 4000); }

// The first half of a two-fragment message.
Bytes first_half(uint16_t seq) { return frame(seq, 0, 4, {1, 2}); }
Bytes second_half(uint16_t seq) { return frame(seq, 2, 4, {3, 4}); }
const FrameResult kWhole = message({1, 2, 3, 4});

TEST(AssemblyBuffer, OneHostOnManyPortsCannotLockOthersOut) {
  AssemblyBuffer ab;
  const auto peer = from_ip("192.0.2.50", 5150);
  // One host floods 9-byte fragments from 256 ports while a peer sends 60
  // two-fragment messages; the host never holds more than eight assemblies.
  auto flood = [&](unsigned from, unsigned to, Timestamp now) {
    for (unsigned port = from; port < to; ++port)
      EXPECT_EQ(insert(ab, frame(uint16_t(port), 1, 2, {7}), now, from_ip("203.0.113.9", uint16_t(1000 + port))),
                nothing());
  };
  std::size_t delivered = 0;
  for (uint16_t seq = 0; seq < 60; ++seq) {
    const Timestamp now = kT0 + seq * 150'000;
    flood(0, 128, now);
    EXPECT_EQ(insert(ab, first_half(seq), now, peer), nothing());
    flood(128, 256, now);
    delivered += insert(ab, second_half(seq), now, peer) == kWhole;
    EXPECT_LE(ab.assembly_count(), assembly::kMaxAssembliesPerSource);
  }
  EXPECT_EQ(delivered, 60u);
  // An IPv6 host is one /64, and an IPv4 host on a dual-stack socket is its
  // IPv4 address.
  AssemblyBuffer six;
  for (unsigned i = 0; i < 100; ++i) {
    const auto a = from_ip("2001:db8:1:2:" + std::to_string(i + 1) + "::1", uint16_t(i + 1));
    const auto b = from_ip("::ffff:198.51.100.7", uint16_t(i + 1));
    EXPECT_EQ(insert(six, first_half(1), kT0, a), nothing());
    EXPECT_EQ(insert(six, first_half(1), kT0, b), nothing());
  }
  EXPECT_EQ(six.assembly_count(), 2 * assembly::kMaxAssembliesPerSource);
}

TEST(AssemblyBuffer, AHostsNinthMessagePushesOutItsOwnLeastRecentlyTouched) {
  AssemblyBuffer ab;
  const auto other = from_ip("192.0.2.60");
  EXPECT_EQ(insert(ab, first_half(0), kT0, other), nothing());
  // Eight messages from one host, over several ports; message 0 is touched
  // again afterwards, so message 1 is the least recently touched.
  auto port = [](uint16_t seq) { return from_ip("192.0.2.61", uint16_t(7000 + seq % 3)); };
  for (uint16_t seq = 0; seq < 8; ++seq) EXPECT_EQ(insert(ab, frame(seq, 0, 6, {1, 2}), kT0, port(seq)), nothing());
  EXPECT_EQ(insert(ab, frame(0, 2, 6, {3, 4}), kT0, port(0)), nothing());
  EXPECT_EQ(ab.assembly_count(), 9u);
  EXPECT_EQ(insert(ab, frame(8, 0, 6, {1, 2}), kT0, port(8)), nothing());
  EXPECT_EQ(ab.assembly_count(), 9u);
  // Message 1 is gone: its last part opens a new assembly (pushing out 2).
  EXPECT_EQ(insert(ab, frame(1, 2, 6, {3, 4, 5, 6}), kT0, port(1)), nothing());
  EXPECT_EQ(insert(ab, frame(0, 4, 6, {5, 6}), kT0, port(0)), message({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(insert(ab, frame(3, 2, 6, {3, 4, 5, 6}), kT0, port(3)), message({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(insert(ab, frame(2, 2, 6, {3, 4, 5, 6}), kT0, port(2)), nothing());
  // The other host kept its message throughout.
  EXPECT_EQ(insert(ab, second_half(0), kT0, other), kWhole);
}

TEST(AssemblyBuffer, FullTableTakesRoomFromTheHostHoldingMost) {
  AssemblyBuffer ab;
  // One host with eight messages and single messages from many others fill
  // the table.
  const auto busy = [](uint16_t seq) { return from_ip("198.51.100.1", uint16_t(6000 + seq)); };
  for (uint16_t seq = 0; seq < 8; ++seq) EXPECT_EQ(insert(ab, first_half(seq), kT0, busy(seq)), nothing());
  for (unsigned i = 0; i < assembly::kMaxAssemblies - 8; ++i)
    EXPECT_EQ(insert(ab, first_half(1), kT0 + 1, spoofed(i)), nothing());
  ASSERT_EQ(ab.assembly_count(), assembly::kMaxAssemblies);
  // A newcomer takes the busy host's least recently touched message, not
  // the older single message of spoofed source 0.
  const auto peer = from_ip("192.0.2.70");
  EXPECT_EQ(insert(ab, first_half(1), kT0 + 2, peer), nothing());
  EXPECT_EQ(insert(ab, second_half(1), kT0 + 2, busy(1)), kWhole);
  EXPECT_EQ(insert(ab, second_half(0), kT0 + 2, busy(0)), nothing());
  EXPECT_EQ(insert(ab, second_half(1), kT0 + 2, spoofed(0)), kWhole);
  EXPECT_EQ(insert(ab, second_half(1), kT0 + 2, peer), kWhole);

  // A flood of spoofed single fragments, one source each: every message of
  // the peer whose halves are 500 datagrams apart still arrives.
  std::size_t delivered = 0;
  unsigned next = 10'000;
  for (uint16_t seq = 0; seq < 20; ++seq) {
    const Timestamp now = kT0 + 3 + seq;
    EXPECT_EQ(insert(ab, first_half(seq), now, peer), nothing());
    for (int k = 0; k < 500; ++k) EXPECT_EQ(insert(ab, first_half(1), now, spoofed(next++)), nothing());
    delivered += insert(ab, second_half(seq), now, peer) == kWhole;
    EXPECT_LE(ab.assembly_count(), assembly::kMaxAssemblies);
  }
  EXPECT_EQ(delivered, 20u);
}

TEST(AssemblyBuffer, MemoryFollowsTheBytesReceivedNotTheLengthsClaimed) {
  // 1,024 nine-byte datagrams claiming distinct lengths up to 64 KiB: the
  // buffer holds a small multiple of what arrived, far from 64 MiB.
  for (bool one_host : {false, true}) {
    SCOPED_TRACE(one_host);
    AssemblyBuffer ab;
    for (unsigned i = 0; i < 1024; ++i) {
      const auto from = one_host ? from_ip("203.0.113.9", uint16_t(1000 + i)) : spoofed(i);
      EXPECT_EQ(insert(ab, frame(uint16_t(i), 1, uint16_t(65535 - i), {7}), kT0, from), nothing());
      ASSERT_LE(ab.buffered_bytes(), assembly::kMaxBufferedBytes);
    }
    EXPECT_LT(ab.buffered_bytes(), (one_host ? 8u : 1024u) * 1024u);
  }
}

// Fragments 0..n-1 of a 65,535-byte message, without its last one.
void send_all_but_last(const AssemblyBuffer& ab, uint16_t seq, const udp::endpoint& from, std::size_t n = 51) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t off = k * 1272;
    EXPECT_EQ(insert(ab, frame(seq, uint16_t(off), 65535, Bytes(1272, uint8_t(seq))), kT0, from), nothing());
    ASSERT_LE(ab.buffered_bytes(), assembly::kMaxBufferedBytes);
  }
}

bool finish(const AssemblyBuffer& ab, uint16_t seq, const udp::endpoint& from) {
  auto r = insert(ab, frame(seq, 51 * 1272, 65535, Bytes(65535 - 51 * 1272, uint8_t(seq))), kT0, from);
  return r.is_value() && r.value() && *r.value() == Bytes(65535, uint8_t(seq));
}

TEST(AssemblyBuffer, ByteLimitsPushOutTheGreediestHost) {
  {
    // One host's eight nearly complete 64 KiB messages exceed its share: the
    // first one goes.
    AssemblyBuffer ab;
    const auto host = from_ip("198.51.100.2");
    for (uint16_t seq = 0; seq < 8; ++seq) send_all_but_last(ab, seq, host);
    EXPECT_FALSE(finish(ab, 0, host));
    EXPECT_TRUE(finish(ab, 1, host));
  }
  // Nine hosts with seven such messages each exceed the whole buffer. A
  // small message that has waited since before them all stays: room is taken
  // from the hosts holding the most bytes.
  AssemblyBuffer ab;
  const auto small = from_ip("192.0.2.80");
  EXPECT_EQ(insert(ab, first_half(1), kT0, small), nothing());
  for (unsigned h = 0; h < 9; ++h)
    for (uint16_t seq = 0; seq < 7; ++seq) send_all_but_last(ab, seq, spoofed(h));
  EXPECT_EQ(insert(ab, second_half(1), kT0, small), kWhole);
  EXPECT_FALSE(finish(ab, 0, spoofed(0)));
  EXPECT_TRUE(finish(ab, 6, spoofed(8)));
}

TEST(AssemblyBuffer, AgesFollowTheSteadyClockWhenTheSystemTimeIsSetBack) {
  testing::ScopedManualClock clock;
  AssemblyBuffer ab;
  EXPECT_EQ(ab.insert_frame(first_half(1), kPeer), nothing());
  EXPECT_EQ(ab.insert_frame(first_half(2), kPeer), nothing());
  clock->set_wall_us(clock->wall_us() - 3'600'000'000);
  clock->advance_us(10'000'000);
  EXPECT_EQ(ab.insert_frame(second_half(1), kPeer), kWhole);  // exactly 10 s old stays
  clock->advance_us(1);
  EXPECT_EQ(ab.insert_frame(second_half(2), kPeer), nothing());  // older: gone, a fresh one starts
  EXPECT_EQ(ab.assembly_count(), 1u);
}

TEST(AssemblyBuffer, SendersAreKeyedByFullAddress) {
  AssemblyBuffer ab;
  udp::endpoint a(ip::make_address("fe80::1%1"), 9), b(ip::make_address("fe80::1%2"), 9);
  EXPECT_EQ(insert(ab, frame(1, 0, 4, {1, 2}), kT0, a), nothing());
  EXPECT_EQ(insert(ab, frame(1, 2, 4, {3, 4}), kT0, b), nothing());
  EXPECT_EQ(ab.assembly_count(), 2u);
  EXPECT_EQ(insert(ab, frame(1, 2, 4, {3, 4}), kT0, a), message({1, 2, 3, 4}));
}

// --- sending ---

struct Sent {
  Bytes datagram;
  udp::endpoint to;
};

Awaitable<IoResult<NetworkResult<>>> record(std::shared_ptr<std::vector<Sent>> out, Bytes d, udp::endpoint to) {
  out->push_back({std::move(d), to});
  co_return NetworkResult<>::ok();
}

TEST(AssemblyBuffer, SplitsIntoFragmentsOfAtMost1280Bytes) {
  Runtime rt{2};
  struct Case {
    std::size_t len;
    std::vector<std::size_t> sizes;  // datagram sizes; empty when rejected
  };
  std::vector<std::size_t> full(51, 1280);
  full.push_back(663 + 8);
  const Case cases[] = {
      {0, {0}}, {1, {9}}, {1272, {1280}}, {1273, {1280, 9}}, {65535, full}, {65536, {}},
  };
  AssemblyBuffer ab;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto out = std::make_shared<std::vector<Sent>>();
    auto r = rt.block_on(ab.split_message(pattern(c.len), kPeer,
                                          [out](Bytes d, udp::endpoint to) { return record(out, std::move(d), to); }));
    if (c.sizes.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), invalid_data_error());
      EXPECT_TRUE(out->empty());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_value());
    std::vector<std::size_t> sizes;
    for (const auto& s : *out) {
      sizes.push_back(s.datagram.size());
      EXPECT_EQ(s.to, kPeer);
    }
    EXPECT_EQ(sizes, c.sizes);
    if (c.len > 0) {
      const auto& first = out->front().datagram;
      EXPECT_EQ(first[0], 1);
      EXPECT_EQ(first[1], 0);
      EXPECT_EQ((first[6] << 8) | first[7], int(c.len));
      const auto& last = out->back().datagram;
      EXPECT_EQ((last[4] << 8) | last[5], int((out->size() - 1) * 1272));
    }
  }
}

Awaitable<void> send_many(AssemblyBuffer ab, AssemblyBuffer::Sender sender, int n) {
  for (int i = 0; i < n; ++i) (void)co_await ab.split_message(Bytes(1, 1), kPeer, sender);
}

TEST(AssemblyBuffer, SequenceNumbersCountUpFromZeroAndWrap) {
  Runtime rt{1};
  AssemblyBuffer ab;
  auto out = std::make_shared<std::vector<Sent>>();
  AssemblyBuffer::Sender sender = [out](Bytes d, udp::endpoint to) { return record(out, std::move(d), to); };
  rt.block_on(send_many(ab, sender, 65537));
  ASSERT_EQ(out->size(), 65537u);
  auto seq = [&](std::size_t i) { return ((*out)[i].datagram[2] << 8) | (*out)[i].datagram[3]; };
  EXPECT_EQ(seq(0), 0);
  EXPECT_EQ(seq(65535), 65535);
  EXPECT_EQ(seq(65536), 0);
}

Awaitable<IoResult<NetworkResult<>>> fail_second(std::shared_ptr<int> calls, NetworkResult<> failure) {
  if (++*calls == 2) co_return failure;
  co_return NetworkResult<>::ok();
}

TEST(AssemblyBuffer, FirstFailingSendEndsTheMessage) {
  Runtime rt{1};
  AssemblyBuffer ab;
  const std::vector<IoResult<NetworkResult<>>> failures{
      NetworkResult<>::timeout(),
      NetworkResult<>::no_connection(make_error_code(boost::system::errc::connection_reset))};
  for (const auto& f : failures) {
    auto calls = std::make_shared<int>(0);
    auto r = rt.block_on(
        ab.split_message(pattern(5000), kPeer, [calls, f](Bytes, udp::endpoint) { return fail_second(calls, *f); }));
    EXPECT_EQ(r, f);
    EXPECT_EQ(*calls, 2);
  }
  auto io_fail = [](Bytes, udp::endpoint) -> Awaitable<IoResult<NetworkResult<>>> {
    co_return err(make_error_code(boost::system::errc::host_unreachable));
  };
  auto r = rt.block_on(ab.split_message(pattern(5000), kPeer, io_fail));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), make_error_code(boost::system::errc::host_unreachable));
}

// A sender that yields between datagrams, so two messages would interleave
// without the per-address lock.
Awaitable<IoResult<NetworkResult<>>> slow_record(std::shared_ptr<std::mutex> m, std::shared_ptr<std::vector<Sent>> out,
                                                 Bytes d, udp::endpoint to) {
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::lock_guard lock(*m);
  out->push_back({std::move(d), to});
  co_return NetworkResult<>::ok();
}

TEST(AssemblyBuffer, ConcurrentMessagesToOneAddressDoNotInterleave) {
  Runtime rt{4};
  AssemblyBuffer ab;
  auto m = std::make_shared<std::mutex>();
  auto out = std::make_shared<std::vector<Sent>>();
  AssemblyBuffer::Sender sender = [m, out](Bytes d, udp::endpoint to) { return slow_record(m, out, std::move(d), to); };
  const udp::endpoint other(ip::make_address("192.0.2.8"), 1);
  rt.block_on([](AssemblyBuffer ab, AssemblyBuffer::Sender sender, udp::endpoint other) -> Awaitable<void> {
    std::vector<MustJoinHandle<IoResult<NetworkResult<>>>> tasks;
    for (int i = 0; i < 6; ++i)
      tasks.push_back(spawn("send", ab.split_message(pattern(4000, uint8_t(i)), i % 3 == 2 ? other : kPeer, sender)));
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
  }(ab, sender, other));
  ASSERT_EQ(out->size(), 24u);
  // Per address: runs of four fragments of one message, in offset order, with
  // sequence numbers rising from run to run.
  for (const auto& to : {kPeer, other}) {
    std::vector<const Bytes*> mine;
    for (const auto& s : *out)
      if (s.to == to) mine.push_back(&s.datagram);
    ASSERT_EQ(mine.size() % 4, 0u);
    int last_seq = -1;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const Bytes& d = *mine[i];
      int seq = (d[2] << 8) | d[3], off = (d[4] << 8) | d[5];
      EXPECT_EQ(off, int((i % 4) * 1272));
      if (i % 4 == 0) {
        EXPECT_GT(seq, last_seq);
        last_seq = seq;
      } else {
        EXPECT_EQ(seq, last_seq);
      }
    }
  }
}

// Whole path over real loopback UDP: split, a network that loses, reorders
// and duplicates datagrams, receive, reassemble.
struct Lossy {
  std::mt19937_64 rng{20240611};
  std::size_t current = 0;  // index of the message being split
  std::vector<std::pair<std::size_t, Bytes>> in_flight;
  std::vector<std::size_t> fragments;          // per message: fragments sent
  std::vector<std::set<std::size_t>> arrived;  // per message: fragment indexes that survive
};

Awaitable<IoResult<NetworkResult<>>> lossy_send(std::shared_ptr<Lossy> net, Bytes d) {
  std::size_t index = net->fragments[net->current]++;
  auto roll = net->rng() % 100;
  if (roll < 12) co_return NetworkResult<>::ok();  // lost
  net->arrived[net->current].insert(index);
  net->in_flight.emplace_back(net->current, d);
  if (roll >= 85) net->in_flight.emplace_back(net->current, d);  // delivered twice
  co_return NetworkResult<>::ok();
}

Awaitable<void> lossy_round_trip() {
  auto ex = co_await asio::this_coro::executor;
  udp::socket tx(ex, udp::endpoint(ip::address_v4::loopback(), 0));
  udp::socket rx(ex, udp::endpoint(ip::address_v4::loopback(), 0));
  const auto rx_addr = rx.local_endpoint();

  std::vector<Bytes> messages;
  for (uint8_t round = 0; round < 3; ++round)
    for (std::size_t len : {0, 1, 1272, 1273, 2544, 65507, 65535}) messages.push_back(pattern(len, round));

  auto net = std::make_shared<Lossy>();
  net->fragments.assign(messages.size(), 0);
  net->arrived.resize(messages.size());
  AssemblyBuffer sender_side, receiver_side;
  AssemblyBuffer::Sender sender = [net](Bytes d, udp::endpoint) { return lossy_send(net, std::move(d)); };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    net->current = i;
    auto r = co_await sender_side.split_message(messages[i], rx_addr, sender);
    EXPECT_TRUE(r.has_value() && r->is_value());
  }
  auto too_long = co_await sender_side.split_message(pattern(65536), rx_addr, sender);
  EXPECT_EQ(too_long, IoResult<NetworkResult<>>(err(invalid_data_error())));

  // Reordering within windows of 32 datagrams: a few messages in flight at
  // once, well inside the per-sender buffer.
  for (std::size_t at = 0; at < net->in_flight.size(); at += 32) {
    auto end = net->in_flight.begin() + static_cast<std::ptrdiff_t>(std::min(at + 32, net->in_flight.size()));
    std::shuffle(net->in_flight.begin() + static_cast<std::ptrdiff_t>(at), end, net->rng);
  }
  std::vector<Bytes> delivered;
  Bytes buf(65536);
  for (const auto& [index, d] : net->in_flight) {
    co_await tx.async_send_to(asio::buffer(d), rx_addr, asio::use_awaitable);
    udp::endpoint from;
    std::size_t n = co_await rx.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(from, tx.local_endpoint());
    auto r = receiver_side.insert_frame(std::span(buf).first(n), from);
    EXPECT_TRUE(r.is_value());
    if (r.is_value() && r.value()) delivered.push_back(std::move(*r.value()));
  }

  std::size_t complete = 0, incomplete = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bool whole = net->arrived[i].size() == net->fragments[i];
    auto count = std::count(delivered.begin(), delivered.end(), messages[i]);
    if (messages[i].empty()) continue;  // all empty messages look alike; checked below
    (whole ? complete : incomplete)++;
    if (whole)
      EXPECT_GE(count, 1) << "message " << i << " of " << messages[i].size() << " bytes lost";
    else
      EXPECT_EQ(count, 0) << "incomplete message " << i << " delivered";
  }
  for (const auto& d : delivered) EXPECT_NE(std::find(messages.begin(), messages.end(), d), messages.end());
  std::size_t empty_datagrams = 0;
  for (const auto& [index, d] : net->in_flight) empty_datagrams += d.empty();
  EXPECT_EQ(std::size_t(std::count(delivered.begin(), delivered.end(), Bytes{})), empty_datagrams);
  // The seed gives both kinds; a change of seed must keep that.
  EXPECT_GT(complete, 3u);
  EXPECT_GT(incomplete, 3u);
}

TEST(AssemblyBuffer, LoopbackUdpThroughLossyNetwork) {
  Runtime rt{2};
  rt.block_on(lossy_round_trip());
}

}  // namespace
}  // namespace lumerk::assembly_buffer_test
