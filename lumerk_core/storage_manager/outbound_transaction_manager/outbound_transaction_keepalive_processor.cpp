#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_keepalive_processor.h"

#include <algorithm>

#include "lumerk_core/lumerk_config/internal_config.h"

namespace lumerk {

std::shared_ptr<OutboundTransactionKeepaliveProcessor> OutboundTransactionKeepaliveProcessor::create(
    const LumerkComponentRegistry& registry) {
  return std::make_shared<OutboundTransactionKeepaliveProcessor>(TransactionRegistry::of(registry));
}

OutboundTransactionKeepaliveProcessor::OutboundTransactionKeepaliveProcessor(TransactionRegistry registry) {
  deadlines_.registry = std::move(registry);
  deadlines_.ttl = static_cast<TimestampDuration>(internal_config().network.rpc.timeout_ms) * 2000;
}

void OutboundTransactionKeepaliveProcessor::start() {}

void OutboundTransactionKeepaliveProcessor::add_keepalive(OutboundTransactionKeepaliveParams params,
                                                          Timestamp expiration) {
  // Released: nothing sends keepalives yet.
  (void)params;
  (void)expiration;
}

Awaitable<void> OutboundTransactionKeepaliveProcessor::stop() { co_return; }

void remove_node_transaction_keepalives(OutboundTransactionKeepaliveDeadlines& deadlines,
                                        LocalNodeTransactionId lnxid) {
  for (auto it = deadlines.deadlines.begin(); it != deadlines.deadlines.end();) {
    std::vector<OutboundTransactionKeepalive>& list = it->second;
    auto removed = std::stable_partition(list.begin(), list.end(), [&](const OutboundTransactionKeepalive& k) {
      return k.params->lnxid != lnxid;
    });
    for (auto k = removed; k != list.end(); ++k) {
      std::lock_guard lock(k->state->mutex);
      k->state->dead = true;
    }
    list.erase(removed, list.end());
    it = list.empty() ? deadlines.deadlines.erase(it) : std::next(it);
  }
}

}  // namespace lumerk
