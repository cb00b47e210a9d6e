#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <set>

#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::address_filter_test {
namespace {

using testing::ScopedManualClock;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kMinute = 60 * kSecond;

std::optional<AddressFilterError> refusal(const Result<void, AddressFilterError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

Address addr(std::string_view text) { return Address::parse(text).value(); }

NodeId node(uint32_t n) {
  std::array<uint8_t, 32> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

// The routing table's marks, as a test double.
class FakeMarks final : public NodePunishmentMarks {
 public:
  void mark_node_punished(const NodeId& id, PunishmentReason reason) override {
    std::lock_guard lock(mutex);
    marks[id] = reason;
  }
  void clear_node_punishment(const NodeId& id) override {
    std::lock_guard lock(mutex);
    marks.erase(id);
  }
  std::mutex mutex;
  std::map<NodeId, PunishmentReason> marks;
};

struct Fixture {
  ScopedManualClock clock;
  std::shared_ptr<ComponentDirectory> registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<FakeMarks> marks = std::make_shared<FakeMarks>();
  std::unique_ptr<AddressFilter> filter;

  Fixture() {
    registry->register_component<NodePunishmentMarks>(marks);
    filter = std::make_unique<AddressFilter>(registry);
  }
};

TEST(IpBlockHelper, SetsEveryBitAfterThePrefix) {
  struct Case {
    std::size_t prefix;
    const char* in;
    const char* block;
  } cases[] = {
      {56, "2001:db8:aa:bb00::1", "2001:db8:aa:bbff:ffff:ffff:ffff:ffff"},
      {56, "2001:db8:aa:bbff::2", "2001:db8:aa:bbff:ffff:ffff:ffff:ffff"},
      {56, "2001:db8:aa:bc00::1", "2001:db8:aa:bcff:ffff:ffff:ffff:ffff"},
      {64, "2001:db8::1", "2001:db8::ffff:ffff:ffff:ffff"},
      {57, "2001:db8:aa:bb00::", "2001:db8:aa:bb7f:ffff:ffff:ffff:ffff"},
      {0, "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {128, "2001:db8::1", "2001:db8::1"},
      {200, "2001:db8::1", "2001:db8::1"},
      {56, "192.0.2.7", "192.0.2.7"},
      // No address changes family: a mapped address is an IPv6 block.
      {56, "::ffff:192.0.2.7", "::ff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_block_helper(c.prefix, addr(c.in)).to_string(), c.block) << c.in;
}

TEST(AddressFilter, ThirtyThirdConcurrentConnectionIsRefused) {
  Fixture f;
  const Address a = addr("192.0.2.7");
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(f.filter->check_and_add_connection(a)) << i;
  log::ScopedCapture capture;
  EXPECT_EQ(refusal(f.filter->check_and_add_connection(a)), AddressFilterError::CountExceeded);
  EXPECT_EQ(capture->matching(log::Level::Warn, "net").at(0).message, "Address filter count exceeded: 192.0.2.7");
  ASSERT_TRUE(f.filter->remove_connection(a));
  EXPECT_TRUE(f.filter->check_and_add_connection(a));
  EXPECT_EQ(f.filter->connection_count(a), 32u);
  // Another address has its own count.
  EXPECT_TRUE(f.filter->check_and_add_connection(addr("192.0.2.8")));
}

TEST(AddressFilter, HundredTwentyNinthAdmissionInAMinuteIsRefused) {
  Fixture f;
  const Address a = addr("192.0.2.7");
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(f.filter->check_and_add_connection(a)) << i;
    ASSERT_TRUE(f.filter->remove_connection(a));
    f.clock->advance_us(100'000);  // 12.8 s in all
  }
  EXPECT_EQ(refusal(f.filter->check_and_add_connection(a)), AddressFilterError::RateExceeded);
  // Refusals do not use up the budget, and leave no count behind.
  EXPECT_EQ(f.filter->admission_count(a), 128u);
  EXPECT_EQ(f.filter->connection_count(a), 0u);
  EXPECT_FALSE(f.filter->remove_connection(a));
  // 60 s after the first admission, it has left the window.
  f.clock->advance_us(60 * kSecond - 12'800'000);
  EXPECT_TRUE(f.filter->check_and_add_connection(a));
  EXPECT_EQ(f.filter->admission_count(a), 128u);
}

TEST(AddressFilter, TargetedRequestsAreEightAMinutePerNodeAndKind) {
  Fixture f;
  const NodeId a(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 1)));
  const NodeId b(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 2)));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(f.filter->admit_targeted_request(TargetedRequestKind::ValidateDialInfo, a)) << i;
    f.clock->advance_us(kSecond);
  }
  EXPECT_FALSE(f.filter->admit_targeted_request(TargetedRequestKind::ValidateDialInfo, a));
  // Another node and the other kind have their own budgets.
  EXPECT_TRUE(f.filter->admit_targeted_request(TargetedRequestKind::ValidateDialInfo, b));
  EXPECT_TRUE(f.filter->admit_targeted_request(TargetedRequestKind::Signal, a));
  // A minute after its first request the node starts afresh.
  f.clock->advance_us(60 * kSecond - 8 * kSecond - 1);
  EXPECT_FALSE(f.filter->admit_targeted_request(TargetedRequestKind::ValidateDialInfo, a));
  f.clock->advance_us(1);
  EXPECT_TRUE(f.filter->admit_targeted_request(TargetedRequestKind::ValidateDialInfo, a));
}

TEST(NodeRequestBudget, AFullTableForgetsTheLeastRecentlySeenNode) {
  NodeRequestBudget budget(1, 2);
  const auto id = [](uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); };
  EXPECT_TRUE(budget.admit(id(1), 0));
  EXPECT_TRUE(budget.admit(id(2), 0));
  EXPECT_FALSE(budget.admit(id(1), 0));  // seen again: now the most recent
  EXPECT_TRUE(budget.admit(id(3), 0));   // forgets 2
  EXPECT_EQ(budget.size(), 2u);
  EXPECT_FALSE(budget.admit(id(1), 0));
  EXPECT_TRUE(budget.admit(id(2), 0));  // a newcomer again
}

TEST(AddressFilter, AdmissionWindowEdgeAndMaintenancePurge) {
  Fixture f;
  const Address a = addr("192.0.2.7");
  ASSERT_TRUE(f.filter->check_and_add_connection(a));
  f.clock->advance_us(60 * kSecond - 1);
  f.filter->maintenance_step();
  EXPECT_EQ(f.filter->admission_count(a), 1u);  // 59.999999 s stays
  f.clock->advance_us(1);
  f.filter->maintenance_step();
  EXPECT_EQ(f.filter->admission_count(a), 0u);   // exactly 60 s goes
  EXPECT_EQ(f.filter->connection_count(a), 1u);  // the open connection is still counted
}

TEST(AddressFilter, Ipv6BlocksShareCountAndRate) {
  Fixture f;
  const Address a = addr("2001:db8:aa:bb00::1");
  const Address b = addr("2001:db8:aa:bbff::2");
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(f.filter->check_and_add_connection(a));
    ASSERT_TRUE(f.filter->check_and_add_connection(b));
  }
  log::ScopedCapture capture;
  EXPECT_FALSE(f.filter->check_and_add_connection(b));
  EXPECT_EQ(capture->matching(log::Level::Warn, "net").at(0).message,
            "Address filter count exceeded: 2001:db8:aa:bbff:ffff:ffff:ffff:ffff");
  EXPECT_TRUE(f.filter->check_and_add_connection(addr("2001:db8:aa:bc00::1")));
  // All v4-mapped addresses fall into one IPv6 block, apart from IPv4.
  EXPECT_TRUE(f.filter->check_and_add_connection(addr("::ffff:192.0.2.7")));
  EXPECT_EQ(f.filter->connection_count(addr("::ffff:10.1.1.1")), 1u);
  EXPECT_EQ(f.filter->connection_count(addr("192.0.2.7")), 0u);
}

TEST(AddressFilter, ReleaseAndResetOfCounts) {
  Fixture f;
  const Address a = addr("192.0.2.7");
  EXPECT_FALSE(f.filter->remove_connection(a));
  ASSERT_TRUE(f.filter->check_and_add_connection(a));
  ASSERT_TRUE(f.filter->remove_connection(a));
  EXPECT_FALSE(f.filter->remove_connection(a));
  EXPECT_EQ(f.filter->admission_count(a), 1u);  // release never touches the window

  for (int i = 0; i < 32; ++i) ASSERT_TRUE(f.filter->check_and_add_connection(a));
  f.filter->reset_connection_counts();
  EXPECT_EQ(f.filter->connection_count(a), 0u);
  EXPECT_EQ(f.filter->admission_count(a), 33u);  // the window carries over a restart
  EXPECT_TRUE(f.filter->check_and_add_connection(a));
}

TEST(AddressFilter, PunishedAddressIsRefusedFirstAndLeavesNoTrace) {
  Fixture f;
  f.filter->punish_ip_addr(addr("2001:db8:aa:bb00::1"), PunishmentReason::ShortPacket);
  EXPECT_TRUE(f.filter->is_ip_addr_punished(addr("2001:db8:aa:bbff::2")));
  EXPECT_FALSE(f.filter->is_ip_addr_punished(addr("2001:db8:aa:bc00::1")));
  EXPECT_EQ(refusal(f.filter->check_and_add_connection(addr("2001:db8:aa:bb12::9"))), AddressFilterError::Punished);
  EXPECT_EQ(f.filter->admission_count(addr("2001:db8:aa:bb00::1")), 0u);
  EXPECT_EQ(f.filter->connection_count(addr("2001:db8:aa:bb00::1")), 0u);
  EXPECT_EQ(to_string(AddressFilterError::Punished), "Address is punished");
}

TEST(AddressFilter, PunishmentLastsAnHourFromTheLatestOffence) {
  Fixture f;
  const Address a = addr("192.0.2.7");
  f.filter->punish_ip_addr(a, PunishmentReason::ShortPacket);
  f.clock->advance_us(30 * kMinute);
  f.filter->punish_ip_addr(a, PunishmentReason::InvalidFraming);
  EXPECT_EQ(f.filter->address_punishment(a)->reason, PunishmentReason::InvalidFraming);

  f.clock->advance_us(60 * kMinute);  // exactly an hour after the second offence
  f.filter->maintenance_step();
  EXPECT_TRUE(f.filter->is_ip_addr_punished(a));
  log::ScopedCapture capture;
  f.clock->advance_us(1);
  f.filter->maintenance_step();
  EXPECT_FALSE(f.filter->is_ip_addr_punished(a));
  EXPECT_EQ(capture->matching(log::Level::Warn, "net").at(0).message, "Forgiving: 192.0.2.7");
}

TEST(AddressFilter, PunishmentEndsAtTheNextMaintenanceAfterSixtyMinutes) {
  Fixture f;
  f.filter->punish_ip_addr(addr("192.0.2.7"), PunishmentReason::FailedToDecodeEnvelope);
  f.filter->punish_ip_addr(addr("2001:db8::1"), PunishmentReason::ShortPacket);
  f.filter->punish_node_id(node(1), PunishmentReason::FailedToDecodeOperation);
  for (int minute = 1; minute <= 60; ++minute) {
    f.clock->advance_us(kMinute);
    f.filter->maintenance_step();
  }
  EXPECT_TRUE(f.filter->is_ip_addr_punished(addr("192.0.2.7")));
  EXPECT_TRUE(f.filter->is_node_punished(node(1)));
  f.clock->advance_us(kMinute);
  f.filter->maintenance_step();
  EXPECT_FALSE(f.filter->is_ip_addr_punished(addr("192.0.2.7")));
  EXPECT_FALSE(f.filter->is_ip_addr_punished(addr("2001:db8::1")));
  EXPECT_FALSE(f.filter->is_node_punished(node(1)));
  EXPECT_TRUE(f.marks->marks.empty());
}

TEST(AddressFilter, WallClockStepsDoNotMoveExpiry) {
  Fixture f;
  const Address a = addr("192.0.2.7");
  f.filter->punish_ip_addr(a, PunishmentReason::ShortPacket);
  ASSERT_EQ(refusal(f.filter->check_and_add_connection(a)), AddressFilterError::Punished);
  // The system time is set back two hours, then forward a day: neither
  // stretches nor cuts the hour.
  f.clock->set_wall_us(f.clock->wall_us() - 2 * 60 * static_cast<int64_t>(kMinute));
  f.clock->advance_us(61 * kMinute);
  f.filter->maintenance_step();
  EXPECT_FALSE(f.filter->is_ip_addr_punished(a));

  f.filter->punish_ip_addr(a, PunishmentReason::ShortPacket);
  f.clock->set_wall_us(f.clock->wall_us() + 24 * 60 * static_cast<int64_t>(kMinute));
  f.filter->maintenance_step();
  EXPECT_TRUE(f.filter->is_ip_addr_punished(a));
}

TEST(AddressFilter, NodeIdPunishmentMarksTheRoutingTableEntry) {
  Fixture f;
  log::ScopedCapture capture;
  f.filter->punish_node_id(node(7), PunishmentReason::WrongSenderPeerInfo);
  EXPECT_TRUE(f.filter->is_node_punished(node(7)));
  EXPECT_FALSE(f.filter->is_node_punished(node(8)));
  EXPECT_EQ(f.marks->marks.at(node(7)), PunishmentReason::WrongSenderPeerInfo);
  EXPECT_EQ(capture->matching(log::Level::Debug, "net").at(0).message,
            "DEBUGWARN: Punished: " + node(7).to_string() + " for WrongSenderPeerInfo");
}

TEST(AddressFilter, NodeIdTableHoldsAtMost65536) {
  Fixture f;
  for (uint32_t i = 0; i < 65536; ++i) f.filter->punish_node_id(node(i), PunishmentReason::FailedToDecryptEnvelopeBody);
  EXPECT_EQ(f.filter->punished_node_count(), 65536u);
  log::ScopedCapture capture;
  f.filter->punish_node_id(node(65536), PunishmentReason::FailedToDecryptEnvelopeBody);
  EXPECT_FALSE(f.filter->is_node_punished(node(65536)));
  EXPECT_EQ(capture->matching(log::Level::Debug, "net").at(0).message,
            "DEBUGWARN: Punishment table full: " + node(65536).to_string());
  // The routing-table mark is made all the same.
  EXPECT_EQ(f.marks->marks.count(node(65536)), 1u);
  // Re-punishing a present node id is refused too while the table is full.
  f.clock->advance_us(kMinute);
  f.filter->punish_node_id(node(5), PunishmentReason::ShortPacket);
  EXPECT_EQ(f.filter->node_punishment(node(5))->reason, PunishmentReason::FailedToDecryptEnvelopeBody);
}

TEST(AddressFilter, ConcurrentAdmissionsAndReleasesKeepTheCount) {
  Fixture f;
  std::atomic<int> admitted{0};
  std::atomic<int> release_failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Four addresses of one /56 block.
      const Address mine = addr("2001:db8:aa:bb0" + std::to_string(t) + "::1");
      for (int i = 0; i < 100; ++i) {
        if (!f.filter->check_and_add_connection(mine)) continue;
        ++admitted;
        if (!f.filter->remove_connection(mine)) ++release_failures;
        (void)f.filter->is_ip_addr_punished(mine);
      }
    });
  }
  for (auto& t : threads) t.join();
  const Address block_member = addr("2001:db8:aa:bbff::9");
  EXPECT_EQ(admitted.load(), 128);  // the block's rate limit, shared by all four
  EXPECT_EQ(release_failures.load(), 0);
  EXPECT_EQ(f.filter->connection_count(block_member), 0u);
  EXPECT_EQ(f.filter->admission_count(block_member), 128u);
}

TEST(AddressFilter, MissingRoutingTableIsABrokenInvariant) {
  ScopedManualClock clock;
  AddressFilter filter(std::make_shared<ComponentDirectory>());
  EXPECT_THROW(filter.punish_node_id(node(1), PunishmentReason::Manual), FatalFault);
}

TEST(PunishmentReason, ThreeTextForms) {
  struct Case {
    PunishmentReason r;
    const char* name;
    const char* text;
    const char* code;
  } cases[] = {
      {PunishmentReason::Manual, "Manual", "Manual", "PMANUL"},
      {PunishmentReason::FailedToDecryptEnvelopeBody, "FailedToDecryptEnvelopeBody", "Failed to decrypt envelope body",
       "PCRYPT"},
      {PunishmentReason::FailedToDecodeEnvelope, "FailedToDecodeEnvelope", "Failed to decode envelope", "PDECEN"},
      {PunishmentReason::ShortPacket, "ShortPacket", "Short packet", "PSHORT"},
      {PunishmentReason::InvalidFraming, "InvalidFraming", "Invalid framing", "PFRAME"},
      {PunishmentReason::FailedToDecodeOperation, "FailedToDecodeOperation", "Failed to decode operation", "PDECOP"},
      {PunishmentReason::WrongSenderPeerInfo, "WrongSenderPeerInfo", "Wrong sender peer info", "PSPBAD"},
      {PunishmentReason::FailedToRegisterSenderPeerInfo, "FailedToRegisterSenderPeerInfo",
       "Failed to register sender peer info", "PSPREG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punishment_reason_name(c.r), c.name);
    EXPECT_EQ(to_string(c.r), c.text);
    EXPECT_EQ(punishment_reason_code(c.r), c.code);
    EXPECT_EQ(punishment_reason_from_value(static_cast<uint8_t>(c.r)), c.r);
  }
  EXPECT_FALSE(punishment_reason_from_value(8));
}

}  // namespace
}  // namespace lumerk::address_filter_test
