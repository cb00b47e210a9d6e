// The version-1 peer collection, the answer budgets and the answer that
// could not be sent.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/envelopes/tests/receive_fixture.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::direct_bootstrap_test {
namespace {

class KeyedSource final : public DirectBootstrapSource {
 public:
  std::vector<SharedPeerInfo> select_boot_answer_peer_infos(std::size_t) override { return {}; }
  std::vector<std::string> bootstrap_list() const override { return {}; }
  Awaitable<Result<std::vector<std::string>, std::string>> txt_bootstrap(std::string) override {
    co_return std::vector<std::string>{};
  }
  Result<std::vector<std::vector<PublicKey>>, std::string> process_bootstrap_records_v1(
      const std::vector<std::string>&) override {
    return std::vector<std::vector<PublicKey>>{};
  }
  bool matches_own_public_key(const std::vector<PublicKey>& keys) const override {
    return !keys.empty() && keys.front() == own;
  }
  SharedPeerInfo own_public_internet_peer_info() const override { return own_peer_info; }
  SharedPeerInfo public_internet_peer_info_of(const PublicKey& key) const override {
    if (key == known) return known_peer_info;
    return nullptr;
  }
  SharedPeerInfo own_peer_info = testing::shared_sample_peer_info(1);
  SharedPeerInfo known_peer_info = testing::shared_sample_peer_info(2);
  PublicKey own{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))};
  PublicKey known{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 2))};
};

TEST(DirectBootstrap, PeersOfVersionOneRecordsInRecordOrder) {
  auto source = std::make_shared<KeyedSource>();
  DirectBootstrapAnswers answers(source, std::make_shared<testing::FakeTransport>());
  const PublicKey unknown{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3))};
  const auto peers = answers.collect_boot_v1_peers({{source->known}, {}, {unknown}, {source->own}});
  EXPECT_EQ(peers, (std::vector<SharedPeerInfo>{source->known_peer_info, source->own_peer_info}));
}

constexpr Timestamp kT0 = 1'000'000'000;
constexpr Timestamp kSecond = 1'000'000;

Address spoofed(uint32_t i) { return Address::ipv4({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}); }

TEST(DirectBootstrap, BudgetRefillsAfterAMinuteAndForgetsTheLeastRecentlySeen) {
  BootAnswerBudget budget(2, 2);
  const Address a = Address::ipv4({192, 0, 2, 1});
  const Address b = Address::ipv4({192, 0, 2, 2});
  const Address c = Address::ipv4({192, 0, 2, 3});
  EXPECT_TRUE(budget.admit(a, kT0));
  EXPECT_TRUE(budget.admit(a, kT0 + 1));
  EXPECT_FALSE(budget.admit(a, kT0 + 2));
  EXPECT_TRUE(budget.admit(b, kT0 + 3));
  // A full table makes room: a third address takes the place of a.
  EXPECT_TRUE(budget.admit(c, kT0 + 4));
  EXPECT_TRUE(budget.admit(b, kT0 + 5));
  EXPECT_FALSE(budget.admit(b, kT0 + 6));
  EXPECT_TRUE(budget.admit(c, kT0 + 7));
  EXPECT_FALSE(budget.admit(c, kT0 + 8));
  // A minute after its first answer an address has its budget again.
  EXPECT_FALSE(budget.admit(b, kT0 + 60 * kSecond + 2));
  EXPECT_TRUE(budget.admit(b, kT0 + 60 * kSecond + 3));
}

TEST(DirectBootstrap, NodeWideCeilingHoldsOverAnyOneSecond) {
  BootAnswerBudget budget(8, 4096, 3);
  std::vector<Timestamp> answered;
  for (uint32_t i = 0; i < 40; ++i) {
    const Timestamp now = kT0 + i * 100'000;
    if (budget.admit(spoofed(i), now)) answered.push_back(now);
  }
  EXPECT_EQ(answered, (std::vector<Timestamp>{kT0, kT0 + 100'000, kT0 + 200'000, kT0 + 1'000'000, kT0 + 1'100'000,
                                              kT0 + 1'200'000, kT0 + 2'000'000, kT0 + 2'100'000, kT0 + 2'200'000,
                                              kT0 + 3'000'000, kT0 + 3'100'000, kT0 + 3'200'000}));
  // An address refused by the ceiling keeps its own budget for later.
  BootAnswerBudget one(1, 16, 1);
  EXPECT_TRUE(one.admit(spoofed(1), kT0));
  EXPECT_FALSE(one.admit(spoofed(2), kT0 + 1));
  EXPECT_TRUE(one.admit(spoofed(2), kT0 + kSecond));
}

struct ManualTime {
  testing::ScopedManualClock clock;
};

// The receive path with the real address filter, on a clock the test moves.
class BootRequests : public ManualTime, public testing::ReceiveFixture {
 protected:
  BootRequests() { source->peer_infos = {testing::shared_sample_peer_info()}; }
  // True when the request from `address` was answered.
  bool ask(const Address& address) {
    const Flow flow{PeerAddress{ProtocolType::UDP, SocketAddress{address, 5150}}, std::nullopt};
    const std::size_t before = transport->sent().size();
    auto r = receive(std::vector<uint8_t>{'B', 'O', 'O', 'T'}, flow);
    EXPECT_TRUE(r);
    const bool answered = transport->sent().size() > before;
    EXPECT_EQ(r && *r, answered);
    return answered;
  }
};

TEST_F(BootRequests, SpoofedSourcesNeitherLockOutANewcomerNorPassTheCeiling) {
  // 5,000 forged sources in ten seconds, then a real requester.
  std::vector<Timestamp> answered;
  for (uint32_t i = 0; i < 5000; ++i) {
    if (ask(spoofed(i))) answered.push_back(steady_timestamp());
    clock->advance_us(2'000);
  }
  for (std::size_t k = 0; k + kBootAnswersPerSecond < answered.size(); ++k)
    ASSERT_GE(answered[k + kBootAnswersPerSecond] - answered[k], kSecond) << "answers " << k << " on";
  EXPECT_GE(answered.size(), 9 * kBootAnswersPerSecond);
  clock->advance_us(kSecond);
  EXPECT_TRUE(ask(Address::ipv4({192, 0, 2, 44})));
}

TEST_F(BootRequests, BudgetsRefillOnTheSteadyClockWhenTheSystemTimeIsSetBack) {
  const Address a = Address::ipv4({192, 0, 2, 45});
  for (uint32_t i = 0; i < kBootAnswersPerMinute; ++i) {
    EXPECT_TRUE(ask(a));
    clock->advance_us(kSecond);
  }
  EXPECT_FALSE(ask(a));
  clock->set_wall_us(clock->wall_us() - 3600 * static_cast<int64_t>(kSecond));
  clock->advance_us(60 * kSecond);
  EXPECT_TRUE(ask(a));
}

TEST_F(BootRequests, AnAnswerNotSentSaysSo) {
  transport->flow_send_result = false;
  const Flow flow{PeerAddress{ProtocolType::UDP, SocketAddress{Address::ipv4({192, 0, 2, 46}), 5150}}, std::nullopt};
  auto outcome = rt.block_on(bootstrap->answer_boot_v0(flow));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->is_no_connection());
  EXPECT_EQ(outcome->io_error()->message(), "bootstrap reply could not be sent");
}

}  // namespace
}  // namespace lumerk::direct_bootstrap_test
