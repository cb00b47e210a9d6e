#include "lumerk_core/network_manager/envelopes/receipt_generation.h"

#include <limits>

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

Awaitable<Result<SignedReceipt, ErrorReport>> generate_signed_receipt(
    const StartupLock& network_lock, const Crypto& crypto, const RoutingTable& routing_table,
    const ReceiptManager& receipt_manager, TimestampDuration expiration_us, std::vector<uint8_t> extra_data) {
  auto entered = network_lock.enter();
  if (!entered) co_return err(ErrorReport("network is not started"));

  auto cs_opt = crypto.get(kCryptoKindLMK0);
  if (!cs_opt) raise_fatal("the crypto component should hold its LMK0 system");
  const CryptoSystemGuard cs = *std::move(cs_opt);
  auto nonce_task = cs.random_nonce_async();
  const Nonce nonce = co_await std::move(nonce_task);
  const CryptoKind kind = cs->kind();
  const auto own_id = routing_table.find_node_id(kind);
  const auto own_secret = routing_table.find_secret_key(kind);
  if (!own_id || !own_secret) raise_fatal("the routing table should hold this node's own keys");

  auto receipt = ReceiptRCP0::try_new(crypto, kind, nonce, *own_id, std::move(extra_data));
  if (!receipt) co_return err(ErrorReport(receipt.error().to_string()));
  if (auto r = cs->check_secret_key(*own_secret); !r)
    co_return err(ErrorReport::wrap("failed to generate signed receipt", r.error()));

  auto sign_task = receipt->to_signed_data(crypto, *own_secret);
  auto bytes = co_await std::move(sign_task);
  if (!bytes) co_return err(ErrorReport::wrap("failed to generate signed receipt", bytes.error()));

  const Timestamp now = monotonic_timestamp();
  const Timestamp expiration = expiration_us > std::numeric_limits<Timestamp>::max() - now
                                   ? std::numeric_limits<Timestamp>::max()
                                   : now + expiration_us;
  ReceiptResolver resolver;
  ReceiptWaiter waiter = resolver.waiter();
  receipt_manager.record_single_shot_receipt(*std::move(receipt), expiration, std::move(resolver));
  co_return SignedReceipt{*std::move(bytes), std::move(waiter)};
}

}  // namespace lumerk
