// A dropped transaction taken apart (its running background tokens kept in
// order, every route reference released) and the lock order of a
// transaction's record keys.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"
#include "lumerk_tools/log.h"

namespace lumerk::outbound_transaction_take_test {
namespace {

using Token = OutboundTransactionBackgroundToken;

LumerkComponentRegistry make_registry() {
  LumerkConfig config;
  config.program_name = "taketest";
  return LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(std::move(config))});
}

// A route record that only counts its holders.
class CountedRoute final : public AllocatedRouteRecord {
 public:
  std::vector<NodeId> hop_node_ids() const override { return {}; }
  void record_send_failed(bool) override {}
  void record_sent(bool, Timestamp, ByteCount) override {}
};

AllocatedRouteRef route_ref(const std::shared_ptr<CountedRoute>& route, uint8_t n) {
  return AllocatedRouteRef{RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, n))),
                           PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, n))), route};
}

OpaqueRecordKey key_of(CryptoKind kind, std::vector<uint8_t> bytes) {
  return OpaqueRecordKey(kind, BareOpaqueRecordKey(std::move(bytes)));
}

class OutboundTransactionTakeTest : public ::testing::Test {
 protected:
  log::ScopedCapture capture;
  LumerkComponentRegistry registry = make_registry();

  OutboundTransactionState state() const {
    return OutboundTransactionState(TransactionRegistry::of(registry), 0, OutboundTransactionKind::Foreground);
  }
  OutboundTransactionRecordState record(OpaqueRecordKey key) const {
    const KeyPair pair = make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x01)),
                                       BareSecretKey(std::vector<uint8_t>(32, 0x02)));
    const RecordKey full(key.kind(), BareRecordKey{key.value(), std::nullopt});
    return OutboundTransactionRecordState(
        TransactionRegistry::of(registry),
        OutboundTransactionRecordParams{full, pair, 1, 1, SafetySelection::unsafe(), nullptr}, 0);
  }
};

TEST_F(OutboundTransactionTakeTest, KeepsTheRunningTokensInOrderAndReleasesEveryRoute) {
  auto route = std::make_shared<CountedRoute>();
  struct Row {
    const char* name;
    std::vector<bool> running;  // per token: running (Future) or finished (Done)
    std::size_t routes;
    std::vector<std::size_t> kept;  // indices of the tokens kept
  };
  const Row rows[] = {
      {"no tokens, no routes", {}, 0, {}},
      {"no tokens, two routes", {}, 2, {}},
      {"running, finished, running", {true, false, true}, 3, {0, 2}},
      {"only finished", {false, false}, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionState s = state();
    std::vector<StopToken> tokens;
    for (bool running : row.running) {
      if (!running) {
        s.background_tokens.push_back({Token::Done{}});
        tokens.emplace_back();
        continue;
      }
      Token::Future future;
      tokens.push_back(future.stop.token());
      s.background_tokens.push_back({std::move(future)});
    }
    for (std::size_t i = 0; i < row.routes; ++i) s.route_refs.push_back(route_ref(route, uint8_t(i + 1)));
    ASSERT_EQ(route.use_count(), long(1 + row.routes));

    OutboundTransactionCleanupList cleanup = outbound_transaction_take(std::move(s));
    EXPECT_EQ(route.use_count(), 1);
    ASSERT_EQ(cleanup.size(), row.kept.size());
    // Each kept token is the one registered there: stopping it stops that
    // operation and no other.
    for (std::size_t k = 0; k < cleanup.size(); ++k) {
      ASSERT_TRUE(cleanup[k].is_future());
      EXPECT_FALSE(tokens[row.kept[k]].is_stopped());
      std::get<Token::Future>(cleanup[k].value).stop.fire();
      EXPECT_TRUE(tokens[row.kept[k]].is_stopped());
    }
  }
  // The states were let go with nothing left to report.
  EXPECT_TRUE(capture->matching(log::Level::Error, "stor").empty());
}

TEST_F(OutboundTransactionTakeTest, RecordKeysSortInTypedKeyOrder) {
  const CryptoKind other = CryptoKind::from_chars("AAAA");  // below "LMK0" byte-wise
  std::vector<uint8_t> low(32, 0x00);
  std::vector<uint8_t> high(32, 0x00);
  high.back() = 0x01;
  const OpaqueRecordKey lmk_low = key_of(kCryptoKindLMK0, low);
  const OpaqueRecordKey lmk_high = key_of(kCryptoKindLMK0, high);
  const OpaqueRecordKey other_low = key_of(other, std::vector<uint8_t>(32, 0x00));
  const OpaqueRecordKey lmk_ff = key_of(kCryptoKindLMK0, std::vector<uint8_t>(32, 0xff));

  struct Row {
    const char* name;
    std::vector<OpaqueRecordKey> records;
    std::vector<OpaqueRecordKey> sorted;
  };
  const Row rows[] = {
      {"none", {}, {}},
      {"one record is itself", {lmk_high}, {lmk_high}},
      {"the last byte decides", {lmk_high, lmk_low}, {lmk_low, lmk_high}},
      {"LMK0 first whatever the bytes", {other_low, lmk_ff}, {lmk_ff, other_low}},
      {"all of them", {other_low, lmk_high, lmk_ff, lmk_low}, {lmk_low, lmk_high, lmk_ff, other_low}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<OutboundTransactionRecordState> states;
    for (const OpaqueRecordKey& key : row.records) states.push_back(record(key));
    EXPECT_EQ(transaction_record_keys_sorted(states), row.sorted);
  }
}

}  // namespace
}  // namespace lumerk::outbound_transaction_take_test
