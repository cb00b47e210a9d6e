// The record of the addresses this node sent to lately: the five-minute
// window on the manual clock, addresses matched by IP alone, the bound on
// its size, and its caution once the bound pushed an address out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/network_manager/recent_sends.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::recent_sends_test {
namespace {

constexpr uint64_t kSecondUs = 1'000'000;

Address ip(const char* text) { return *Address::parse(text); }

Address nth_ip(uint8_t n) { return Address::ipv4({198, 51, 100, n}); }

TEST(RecentSendAddresses, TheWindowEndsFiveMinutesAfterTheLastSend) {
  testing::ScopedManualClock clock;
  struct Case {
    std::string name;
    uint64_t after_us;  // from the last send
    bool sent;
  };
  const std::vector<Case> cases = {
      {"at once", 0, true},
      {"after a minute", 60 * kSecondUs, true},
      {"a microsecond short of five minutes", RecentSendAddresses::kWindowUs - 1, true},
      {"five minutes", RecentSendAddresses::kWindowUs, false},
      {"an hour", 3600 * kSecondUs, false},
  };
  for (const Case& c : cases) {
    RecentSendAddresses record;
    record.record(ip("203.0.113.7"), steady_timestamp());
    clock->advance_us(c.after_us);
    EXPECT_EQ(record.sent_within_window(ip("203.0.113.7"), steady_timestamp()), c.sent) << c.name;
    EXPECT_FALSE(record.sent_within_window(ip("203.0.113.8"), steady_timestamp())) << c.name;
  }

  // Another send starts the window again.
  RecentSendAddresses record;
  record.record(ip("203.0.113.7"), steady_timestamp());
  clock->advance_us(4 * 60 * kSecondUs);
  record.record(ip("203.0.113.7"), steady_timestamp());
  clock->advance_us(4 * 60 * kSecondUs);
  EXPECT_TRUE(record.sent_within_window(ip("203.0.113.7"), steady_timestamp()));
  // A send stamped before one already recorded keeps the later time.
  record.record(ip("203.0.113.7"), steady_timestamp() - 10 * 60 * kSecondUs);
  EXPECT_TRUE(record.sent_within_window(ip("203.0.113.7"), steady_timestamp()));
}

TEST(RecentSendAddresses, AddressesMatchByIpAlone) {
  testing::ScopedManualClock clock;
  RecentSendAddresses record;
  record.record(ip("203.0.113.7"), steady_timestamp());
  record.record(ip("2001:db8::5"), steady_timestamp());
  // The IPv4 address written as an IPv4-mapped IPv6 address is the same.
  EXPECT_TRUE(record.sent_within_window(ip("::ffff:203.0.113.7"), steady_timestamp()));
  EXPECT_TRUE(record.sent_within_window(ip("2001:db8::5"), steady_timestamp()));
  EXPECT_FALSE(record.sent_within_window(ip("2001:db8::6"), steady_timestamp()));
  EXPECT_EQ(record.size(), 2u);
}

TEST(RecentSendAddresses, TheBoundPushesOutTheLeastRecentAndTheRecordTurnsCautious) {
  testing::ScopedManualClock clock;
  RecentSendAddresses record(4);
  const Timestamp start = steady_timestamp();
  for (uint8_t n = 1; n <= 4; ++n) {
    record.record(nth_ip(n), steady_timestamp());
    clock->advance_us(kSecondUs);
  }
  EXPECT_FALSE(record.sent_within_window(nth_ip(9), steady_timestamp()));
  // The fifth address pushes out the first, least recently sent to.
  record.record(nth_ip(5), steady_timestamp());
  EXPECT_EQ(record.size(), 4u);
  // It may still be open at a NAT: until its window ends, every address
  // not held counts as sent to.
  EXPECT_TRUE(record.sent_within_window(nth_ip(1), steady_timestamp()));
  EXPECT_TRUE(record.sent_within_window(nth_ip(9), steady_timestamp()));
  // Its window ends five minutes after its own last send.
  clock->advance_us(start + RecentSendAddresses::kWindowUs - steady_timestamp());
  EXPECT_FALSE(record.sent_within_window(nth_ip(1), steady_timestamp()));
  EXPECT_FALSE(record.sent_within_window(nth_ip(9), steady_timestamp()));
  EXPECT_TRUE(record.sent_within_window(nth_ip(5), steady_timestamp()));

  // Expired entries leave at the next send: a new address then takes a
  // free place and pushes nobody out.
  clock->advance_us(RecentSendAddresses::kWindowUs);
  record.record(nth_ip(6), steady_timestamp());
  EXPECT_EQ(record.size(), 1u);
  EXPECT_FALSE(record.sent_within_window(nth_ip(9), steady_timestamp()));
  EXPECT_TRUE(record.sent_within_window(nth_ip(6), steady_timestamp()));
}

}  // namespace
}  // namespace lumerk::recent_sends_test
