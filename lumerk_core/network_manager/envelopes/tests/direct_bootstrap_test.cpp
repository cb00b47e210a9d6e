// The version-1 peer collection and the per-address answer budget.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/envelopes/tests/receive_fixture.h"

namespace lumerk {
namespace {

class KeyedSource final : public DirectBootstrapSource {
 public:
  std::vector<nlohmann::json> select_boot_answer_peer_infos(std::size_t) override { return {}; }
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
  std::optional<nlohmann::json> own_public_internet_peer_info() const override { return nlohmann::json("own"); }
  std::optional<nlohmann::json> public_internet_peer_info_of(const PublicKey& key) const override {
    if (key == known) return nlohmann::json("known");
    return std::nullopt;
  }
  PublicKey own{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))};
  PublicKey known{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 2))};
};

TEST(DirectBootstrap, PeersOfVersionOneRecordsInRecordOrder) {
  auto source = std::make_shared<KeyedSource>();
  DirectBootstrapAnswers answers(source, std::make_shared<testing::FakeTransport>());
  const PublicKey unknown{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3))};
  const auto peers = answers.collect_boot_v1_peers({{source->known}, {}, {unknown}, {source->own}});
  EXPECT_EQ(peers, (std::vector<nlohmann::json>{"known", "own"}));
}

TEST(DirectBootstrap, BudgetRefillsAfterAMinute) {
  BootAnswerBudget budget(2, 2);
  const Address a = Address::ipv4({192, 0, 2, 1});
  const Address b = Address::ipv4({192, 0, 2, 2});
  const Address c = Address::ipv4({192, 0, 2, 3});
  const Timestamp t0 = 1'000'000'000;
  EXPECT_TRUE(budget.admit(a, t0));
  EXPECT_TRUE(budget.admit(a, t0 + 1));
  EXPECT_FALSE(budget.admit(a, t0 + 2));
  EXPECT_TRUE(budget.admit(b, t0 + 3));
  EXPECT_FALSE(budget.admit(c, t0 + 4));  // no room for a third address
  EXPECT_TRUE(budget.admit(a, t0 + 60'000'000));
  EXPECT_TRUE(budget.admit(c, t0 + 60'000'004));  // b's window has passed
}

}  // namespace
}  // namespace lumerk
