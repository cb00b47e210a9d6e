// Transfer statistics: counting per node and per address, rolling into
// rates over the 10-sample window, idle expiry and the size bound of the
// per-address table.
#include <gtest/gtest.h>

#include <string>

#include "lumerk_core/network_manager/transfer_stats.h"

namespace lumerk::network_manager_stats_test {
namespace {

constexpr Timestamp kT0 = 1'700'000'000'000'000;
constexpr Timestamp kSecond = 1'000'000;

StatsAddress ip(const char* text) { return *Address::parse(text); }

StatsAddress nth_ip(uint32_t n) {
  return Address::ipv4({10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

TEST(NetworkManagerStats, CountsGoToNodeAndAddress) {
  NetworkManagerStats s;
  s.count_bytes_received(ip("192.0.2.1"), 100, kT0);
  s.count_bytes_sent(ip("192.0.2.1"), 7, kT0 + 1);
  s.count_bytes_sent(ip("2001:db8::1"), 0, kT0 + 2);  // a hole punch counts 0 bytes
  EXPECT_EQ(s.self_stats.transfer_stats_accounting.current_transfer, (TransferCount{100, 7}));
  ASSERT_EQ(s.per_address_stats.size(), 2u);
  const PerAddressStats* a = s.per_address_stats.peek(ip("192.0.2.1"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->transfer_stats_accounting.current_transfer, (TransferCount{100, 7}));
  EXPECT_EQ(a->last_seen_ts, kT0 + 1);
  EXPECT_EQ(s.per_address_stats.peek(ip("2001:db8::1"))->last_seen_ts, kT0 + 2);
  // The most recently counted address is last in use order.
  EXPECT_EQ(s.per_address_stats.lru()->first, ip("192.0.2.1"));
}

TEST(NetworkManagerStats, RollTurnsBytesIntoRates) {
  struct Case {
    ByteCount bytes;
    Timestamp interval;
    ByteCount rate;
  };
  const Case cases[] = {{5000, kSecond, 5000}, {5000, 2 * kSecond, 2500}, {999, kSecond, 999}};
  for (const auto& c : cases) {
    NetworkManagerStats s;
    s.roll_transfers(0, kT0);  // the first roll: the interval is the whole clock
    s.count_bytes_received(ip("192.0.2.1"), c.bytes, kT0);
    s.roll_transfers(kT0, kT0 + c.interval);
    EXPECT_EQ(s.self_stats.transfer_stats.down.maximum, c.rate) << c.bytes << " / " << c.interval;
    EXPECT_EQ(s.per_address_stats.peek(ip("192.0.2.1"))->transfer_stats.down.maximum, c.rate);
    EXPECT_EQ(s.self_stats.transfer_stats.down.total, c.bytes);
    EXPECT_EQ(s.self_stats.transfer_stats.up.total, 0u);
  }
}

TEST(NetworkManagerStats, FirstRollHasNoRateButCountsTotals) {
  NetworkManagerStats s;
  s.count_bytes_sent(ip("192.0.2.1"), 3000, kT0);
  s.roll_transfers(0, kT0);
  EXPECT_EQ(s.self_stats.transfer_stats.up.maximum, 0u);
  EXPECT_EQ(s.self_stats.transfer_stats.up.total, 3000u);
}

TEST(NetworkManagerStats, WindowOfTenSamples) {
  NetworkManagerStats s;
  Timestamp t = kT0;
  // Samples 0, 0, 3000 at one-second intervals.
  for (ByteCount bytes : {0, 0, 3000}) {
    s.count_bytes_received(ip("192.0.2.1"), bytes, t);
    s.roll_transfers(t, t + kSecond);
    t += kSecond;
  }
  const TransferStats& down = s.self_stats.transfer_stats.down;
  EXPECT_EQ(down.maximum, 3000u);
  EXPECT_EQ(down.minimum, 0u);
  EXPECT_EQ(down.average, 1000u);
  EXPECT_EQ(down.total, 3000u);
  // Seven more silent rolls keep the 3000 in the window of ten ...
  for (int i = 0; i < 7; ++i, t += kSecond) s.roll_transfers(t, t + kSecond);
  EXPECT_EQ(s.self_stats.transfer_stats_accounting.rolling_transfers.size(), 10u);
  EXPECT_EQ(s.self_stats.transfer_stats.down.maximum, 3000u);
  EXPECT_EQ(s.self_stats.transfer_stats.down.average, 300u);
  // ... the eleventh drops the oldest sample, the twelfth the 3000.
  s.roll_transfers(t, t + kSecond), t += kSecond;
  EXPECT_EQ(s.self_stats.transfer_stats.down.maximum, 3000u);
  s.roll_transfers(t, t + kSecond), t += kSecond;
  s.roll_transfers(t, t + kSecond), t += kSecond;
  EXPECT_EQ(s.self_stats.transfer_stats_accounting.rolling_transfers.size(), 10u);
  EXPECT_EQ(s.self_stats.transfer_stats.down.maximum, 0u);
  EXPECT_EQ(s.self_stats.transfer_stats.down.total, 3000u);
}

TEST(NetworkManagerStats, ShortIntervalDoesNotDivideByZero) {
  NetworkManagerStats s;
  s.count_bytes_received(ip("192.0.2.1"), 10, kT0);
  s.roll_transfers(kT0, kT0 + 10);      // under a millisecond
  s.roll_transfers(kT0 + 10, kT0 + 5);  // a clock that went back
  EXPECT_EQ(s.self_stats.transfer_stats.down.total, 10u);
}

TEST(NetworkManagerStats, SilentAddressExpiresAfterFiveMinutes) {
  NetworkManagerStats s;
  s.count_bytes_received(ip("192.0.2.1"), 4000, kT0);
  s.count_bytes_received(ip("192.0.2.2"), 1, kT0 + kSecond);
  s.roll_transfers(kT0, kT0 + 300 * kSecond - 1);
  ASSERT_TRUE(s.per_address_stats.contains(ip("192.0.2.1")));
  EXPECT_EQ(s.per_address_stats.peek(ip("192.0.2.1"))->transfer_stats.down.total, 4000u);
  s.roll_transfers(kT0 + 300 * kSecond - 1, kT0 + 300 * kSecond);
  EXPECT_FALSE(s.per_address_stats.contains(ip("192.0.2.1")));
  EXPECT_TRUE(s.per_address_stats.contains(ip("192.0.2.2")));
  // Counting it again starts a fresh entry; the node's totals stay.
  s.count_bytes_received(ip("192.0.2.1"), 5, kT0 + 301 * kSecond);
  const PerAddressStats* again = s.per_address_stats.peek(ip("192.0.2.1"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->transfer_stats.down.total, 0u);
  EXPECT_TRUE(again->transfer_stats_accounting.rolling_transfers.empty());
  EXPECT_EQ(s.self_stats.transfer_stats.down.total, 4001u);
  // An entry stamped after the roll's time is not idle.
  s.count_bytes_received(ip("192.0.2.3"), 1, kT0 + 900 * kSecond);
  s.roll_transfers(kT0 + 301 * kSecond, kT0 + 302 * kSecond);
  EXPECT_TRUE(s.per_address_stats.contains(ip("192.0.2.3")));
}

TEST(NetworkManagerStats, TableDropsLeastRecentlyUsedBeyondItsCapacity) {
  NetworkManagerStats s;
  for (uint32_t i = 0; i < kPerAddressStatsCapacity; ++i) s.count_bytes_sent(nth_ip(i), 1, kT0 + i);
  s.count_bytes_sent(nth_ip(0), 1, kT0 + 5000);  // the oldest is used again
  ASSERT_EQ(s.per_address_stats.size(), 1024u);
  s.count_bytes_sent(nth_ip(5000), 1, kT0 + 5001);  // full: the LRU goes after the insert
  EXPECT_EQ(s.per_address_stats.size(), 1024u);
  EXPECT_TRUE(s.per_address_stats.contains(nth_ip(0)));
  EXPECT_FALSE(s.per_address_stats.contains(nth_ip(1)));
  EXPECT_TRUE(s.per_address_stats.contains(nth_ip(5000)));

  // The least recently used address, counted again, keeps its counters:
  // the entry that goes is the next one.
  s.count_bytes_sent(nth_ip(2), 1, kT0 + 5002);
  EXPECT_EQ(s.per_address_stats.size(), 1024u);
  ASSERT_TRUE(s.per_address_stats.contains(nth_ip(2)));
  EXPECT_EQ(s.per_address_stats.peek(nth_ip(2))->transfer_stats_accounting.current_transfer.up, 2u);
  EXPECT_EQ(s.per_address_stats.peek(nth_ip(2))->last_seen_ts, kT0 + 5002);
  // Counting a known address in a full table drops nothing.
  s.count_bytes_sent(nth_ip(0), 1, kT0 + 5003);
  EXPECT_EQ(s.per_address_stats.size(), 1024u);
  EXPECT_TRUE(s.per_address_stats.contains(nth_ip(3)));
  EXPECT_EQ(s.self_stats.transfer_stats_accounting.current_transfer.up, 1024u + 4u);

  // Traffic from many more addresses: never more than the capacity, and
  // the node's own total counts every byte.
  for (uint32_t i = 0; i < 1500; ++i) s.count_bytes_sent(nth_ip(10000 + i), 1, kT0 + 6000 + i);
  EXPECT_EQ(s.per_address_stats.size(), 1024u);
  EXPECT_TRUE(s.per_address_stats.contains(nth_ip(10000 + 1499)));
  EXPECT_FALSE(s.per_address_stats.contains(nth_ip(10000 + 1499 - 1024)));
  EXPECT_EQ(s.self_stats.transfer_stats_accounting.current_transfer.up, 1024u + 4u + 1500u);
}

}  // namespace
}  // namespace lumerk::network_manager_stats_test
