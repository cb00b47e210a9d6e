// Receipts issued, returned, expired and cancelled, on a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lumerk_core/network_manager/envelopes/receipt_generation.h"
#include "lumerk_core/network_manager/envelopes/receipt_manager.h"
#include "lumerk_core/network_manager/envelopes/tests/doubles.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::receipt_manager_test {
namespace {

using Kind = ReceiptEvent::Kind;

class Receipts : public ::testing::Test {
 protected:
  Receipts() {
    EXPECT_TRUE(network_lock_guard());
    EXPECT_TRUE(manager.startup());
  }
  ~Receipts() override { registry->release_all(); }

  bool network_lock_guard() {
    auto g = network_lock.startup();
    if (!g) return false;
    std::move(*g).success();
    return true;
  }
  SignedReceipt issue(TimestampDuration expiration_us, std::vector<uint8_t> extra = {}) {
    auto r = rt.block_on(
        generate_signed_receipt(network_lock, *crypto, *routing.table, manager, expiration_us, std::move(extra)));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return *std::move(r);
  }
  ReceiptRCP0 decode(const std::vector<uint8_t>& bytes) {
    auto r = rt.block_on(ReceiptRCP0::decode_signed(bytes, *crypto));
    EXPECT_TRUE(r);
    return *std::move(r);
  }
  NetworkResult<void> give_back(const ReceiptRCP0& receipt, ReceiptReturned how = ReceiptReturnedOutOfBand{}) {
    return rt.block_on(manager.handle_receipt(receipt, std::move(how)));
  }
  // Runs the tick on the runtime and lets the timeout routine finish.
  void tick() {
    rt.block_on([](ReceiptManager m) -> Awaitable<void> {
      m.tick();
      for (int i = 0; i < 5; ++i) co_await lumerk::sleep(0);
    }(manager));
  }
  static std::optional<Kind> kind_of(const ReceiptWaiter& w) {
    auto e = w.try_get();
    if (!e) return std::nullopt;
    return e->kind;
  }

  testing::ScopedManualClock clock;
  Runtime rt{1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  testing::TableRouting routing{crypto, (*crypto->get(kCryptoKindLMK0))->generate_keypair()};
  StartupLock network_lock;
  ReceiptManager manager;
};

TEST_F(Receipts, ReturnedOutOfBandOnceThenNotRecorded) {
  SignedReceipt issued = issue(5'000'000);
  ASSERT_EQ(issued.bytes.size(), 130u);
  const ReceiptRCP0 receipt = decode(issued.bytes);
  EXPECT_EQ(receipt.sender_id(), routing.own_id());
  EXPECT_EQ(manager.record_count(), 1u);

  EXPECT_TRUE(give_back(receipt).is_value());
  EXPECT_EQ(kind_of(issued.waiter), Kind::ReturnedOutOfBand);
  EXPECT_EQ(manager.record_count(), 0u);
  EXPECT_EQ(manager.next_oldest_ts(), std::nullopt);

  auto again = give_back(receipt);
  ASSERT_TRUE(again.is_invalid_message());
  EXPECT_EQ(*again.invalid_message_text(), "receipt not recorded");
}

TEST_F(Receipts, ReceiptOfAnotherIssuerUnderOurNonceIsRefused) {
  SignedReceipt issued = issue(5'000'000);
  const ReceiptRCP0 ours = decode(issued.bytes);
  auto cs = *crypto->get(kCryptoKindLMK0);
  const KeyPair other = cs->generate_keypair();
  auto forged = ReceiptRCP0::try_new(*crypto, kCryptoKindLMK0, ours.nonce(),
                                     NodeId(kCryptoKindLMK0, BareNodeId(other.value().key.bytes())), {});
  auto forged_bytes = rt.block_on(forged->to_signed_data(*crypto, key_pair_secret(other)));
  auto r = give_back(decode(*forged_bytes));
  ASSERT_TRUE(r.is_invalid_message());
  EXPECT_EQ(*r.invalid_message_text(), "receipt not issued by this node");
  EXPECT_EQ(kind_of(issued.waiter), std::nullopt);
  EXPECT_TRUE(give_back(ours).is_value());
  EXPECT_EQ(kind_of(issued.waiter), Kind::ReturnedOutOfBand);
}

TEST_F(Receipts, ExpiryAtTheNextTick) {
  SignedReceipt zero = issue(0);
  SignedReceipt later = issue(2'000'000);
  SignedReceipt latest = issue(9'000'000);
  const Timestamp first = *manager.next_oldest_ts();

  // Returned after its expiry but before a tick: still delivered.
  clock->advance_us(3'000'000);
  EXPECT_TRUE(give_back(decode(later.bytes)).is_value());
  EXPECT_EQ(kind_of(later.waiter), Kind::ReturnedOutOfBand);
  EXPECT_EQ(manager.next_oldest_ts(), first);

  tick();
  EXPECT_EQ(kind_of(zero.waiter), Kind::Expired);
  EXPECT_EQ(kind_of(latest.waiter), std::nullopt);
  EXPECT_EQ(manager.record_count(), 1u);
  EXPECT_EQ(manager.next_oldest_ts(), first + 9'000'000);
  auto late = give_back(decode(zero.bytes));
  ASSERT_TRUE(late.is_invalid_message());
  EXPECT_EQ(*late.invalid_message_text(), "receipt not recorded");
}

TEST_F(Receipts, ShutdownCancelsPendingAndRefusesLaterReturns) {
  SignedReceipt pending = issue(60'000'000);
  const ReceiptRCP0 receipt = decode(pending.bytes);
  rt.block_on(manager.cancel_tasks());
  rt.block_on(manager.shutdown());
  EXPECT_EQ(kind_of(pending.waiter), Kind::Cancelled);
  auto r = give_back(receipt);
  ASSERT_TRUE(r.is_service_unavailable());
  EXPECT_EQ(*r.service_unavailable_text(), "receipt manager not started");

  // Recorded while not started: cancelled at once.
  SignedReceipt unrecorded = issue(1'000'000);
  EXPECT_EQ(kind_of(unrecorded.waiter), Kind::Cancelled);
  // And a shut-down manager starts again.
  EXPECT_TRUE(manager.startup());
  SignedReceipt fresh = issue(1'000'000);
  EXPECT_TRUE(give_back(decode(fresh.bytes)).is_value());
}

TEST_F(Receipts, SameNonceRecordedAgainCancelsTheFirstWaiter) {
  SignedReceipt issued = issue(1'000'000);
  const ReceiptRCP0 receipt = decode(issued.bytes);
  ReceiptResolver second;
  ReceiptWaiter second_waiter = second.waiter();
  manager.record_single_shot_receipt(receipt, monotonic_timestamp() + 1, std::move(second));
  EXPECT_EQ(kind_of(issued.waiter), Kind::Cancelled);
  EXPECT_TRUE(give_back(receipt, ReceiptReturnedSafety{}).is_value());
  EXPECT_EQ(kind_of(second_waiter), Kind::ReturnedSafety);
}

TEST_F(Receipts, NotStartedNetworkIssuesNothing) {
  StartupLock stopped;
  auto r = rt.block_on(generate_signed_receipt(stopped, *crypto, *routing.table, manager, 1, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "network is not started");
  auto big = rt.block_on(
      generate_signed_receipt(network_lock, *crypto, *routing.table, manager, 1, std::vector<uint8_t>(1251, 0)));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().to_string().find("extra data too large for receipt"), std::string::npos);
  EXPECT_EQ(manager.record_count(), 0u);
}

TEST_F(Receipts, WaiterAwaitsItsEvent) {
  SignedReceipt issued = issue(1'000'000);
  const ReceiptRCP0 receipt = decode(issued.bytes);
  auto event = rt.block_on([](ReceiptWaiter w, ReceiptManager m, ReceiptRCP0 r) -> Awaitable<ReceiptEvent> {
    auto wait = w.wait();
    auto give = m.handle_receipt(r, ReceiptReturnedOutOfBand{});
    (void)co_await std::move(give);
    co_return co_await std::move(wait);
  }(issued.waiter, manager, receipt));
  EXPECT_EQ(event.kind, Kind::ReturnedOutOfBand);
}

}  // namespace
}  // namespace lumerk::receipt_manager_test
