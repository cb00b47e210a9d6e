// Issuing a receipt: build and sign an RCP0 with this node's own key and
// record it in the receipt manager until it comes back or expires.
#pragma once

#include <cstdint>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/envelopes/receipt_manager.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk {

struct SignedReceipt {
  std::vector<uint8_t> bytes;
  ReceiptWaiter waiter;
};

// Holds `network_lock` shared for its whole run. "network is not started"
// before start-up; the receipt check's error as it is; key and signature
// failures under "failed to generate signed receipt". Nothing is recorded
// on failure. The references must outlive the awaited operation.
Awaitable<Result<SignedReceipt, ErrorReport>> generate_signed_receipt(
    const StartupLock& network_lock, const Crypto& crypto, const RoutingTable& routing_table,
    const ReceiptManager& receipt_manager, TimestampDuration expiration_us, std::vector<uint8_t> extra_data);

}  // namespace lumerk
