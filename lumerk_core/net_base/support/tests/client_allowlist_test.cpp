#include <gtest/gtest.h>

#include "lumerk_core/net_base/support/client_allowlist.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::client_allowlist_test {
namespace {

constexpr uint64_t kSecond = 1'000'000;

NodeId node(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b[0] = n;
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

TEST(ClientAllowlist, CheckRefreshesPresentEntriesOnly) {
  testing::ScopedManualClock clock;
  ClientAllowlist list;
  EXPECT_FALSE(list.check(node(1)));
  EXPECT_TRUE(list.empty());
  list.add(node(1));
  const Timestamp added = list.find(node(1))->last_seen_ts;
  clock->advance_us(kSecond);
  EXPECT_TRUE(list.check(node(1)));
  EXPECT_EQ(list.find(node(1))->last_seen_ts, added + kSecond);
  // Same key bytes under another kind is another node.
  EXPECT_FALSE(list.check(NodeId(CryptoKind::from_chars("AAAA"), node(1).value())));
}

TEST(ClientAllowlist, PurgeEdgeIsTheTimeoutExactly) {
  ClientAllowlist list;
  const Timestamp now = 1'000'000'000;
  list.add_at(node(1), now - 300 * kSecond - 1);
  list.add_at(node(2), now - 300 * kSecond);
  log::ScopedCapture capture;
  list.purge_at(now, 300000);
  EXPECT_EQ(list.find(node(1)), nullptr);
  EXPECT_NE(list.find(node(2)), nullptr);
  auto lines = capture->matching(log::Level::Trace, "net");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "purge_client_allowlist: remove_lru");
  EXPECT_EQ(*lines[0].field("key"), node(1).to_string());

  ClientAllowlist empty;
  capture->clear();
  empty.purge_at(now, 300000);
  EXPECT_TRUE(capture->records().empty());
}

TEST(ClientAllowlist, RefreshedOldestEntryStopsThePurge) {
  ClientAllowlist list;
  list.add_at(node(1), 0);
  list.add_at(node(2), 1);
  list.add_at(node(3), 2);
  list.check_at(node(1), 10 * kSecond);  // refreshed, keeps its place in front
  list.purge_at(10 * kSecond, 1000);
  EXPECT_EQ(list.size(), 3u);  // the stale ones behind it stay
  list.purge_at(20 * kSecond, 1000);
  EXPECT_EQ(list.size(), 0u);
}

TEST(ClientAllowlist, DefaultPurgeUsesOneSteadyClock) {
  testing::ScopedManualClock clock;
  ClientAllowlist list;
  list.add(node(1));
  // The system time set back two hours does not keep the entry alive.
  clock->set_wall_us(clock->wall_us() - 7200 * static_cast<int64_t>(kSecond));
  clock->advance_us(300 * kSecond);
  list.purge();
  EXPECT_EQ(list.size(), 1u);
  clock->advance_us(1);
  list.purge();
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace lumerk::client_allowlist_test
