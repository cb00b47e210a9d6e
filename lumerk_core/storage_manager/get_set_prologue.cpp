#include "lumerk_core/storage_manager/get_set_prologue.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace lumerk {

uint64_t estimated_bytes(uint64_t count, uint64_t size) {
  uint64_t product = 0;
  return __builtin_mul_overflow(count, size, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t get_set_weight(uint64_t estimate, uint32_t rpc_timeout_ms) {
  const uint64_t seconds = std::max<uint64_t>(1, rpc_timeout_ms / 1000);
  return std::max<uint64_t>(1, estimate / seconds);
}

std::size_t get_set_limit_permits(uint32_t max_concurrent_operations) {
  return std::max<std::size_t>(1, max_concurrent_operations);
}

uint64_t transfer_budget_bytes(uint64_t rate, uint32_t rpc_timeout_ms) {
  const uint64_t third_us = uint64_t{rpc_timeout_ms} * 1000 / 3;
  return estimated_bytes(rate, third_us) / 1'000'000;
}

Awaitable<GetSetAdmission> take_get_set_admission(AsyncSemaphore limit, AsyncWeightedSemaphore upload_budget,
                                                  AsyncWeightedSemaphore download_budget, uint32_t rpc_timeout_ms,
                                                  std::optional<uint64_t> upload_estimate,
                                                  std::optional<uint64_t> download_estimate) {
  // Each awaited part lands in a named local first: GCC 12 mishandles a
  // co_await inside a braced initializer (the temporary is released twice).
  // A free permit is taken on the spot: only a wait costs a nested frame.
  std::optional<AsyncSemaphorePermit> free_permit = limit.try_acquire();
  if (!free_permit) {
    AsyncSemaphorePermit permit = co_await limit.acquire();
    free_permit.emplace(std::move(permit));
  }
  GetSetAdmission admission{std::move(*free_permit), std::nullopt, std::nullopt};
  if (upload_estimate) {
    const uint64_t weight = get_set_weight(*upload_estimate, rpc_timeout_ms);
    admission.upload = upload_budget.try_acquire(weight);
    if (!admission.upload) {
      AsyncWeightedSemaphoreGuard units = co_await upload_budget.acquire(weight);
      admission.upload.emplace(std::move(units));
    }
  }
  if (download_estimate) {
    const uint64_t weight = get_set_weight(*download_estimate, rpc_timeout_ms);
    admission.download = download_budget.try_acquire(weight);
    if (!admission.download) {
      AsyncWeightedSemaphoreGuard units = co_await download_budget.acquire(weight);
      admission.download.emplace(std::move(units));
    }
  }
  co_return admission;
}

void raise_transfer_budgets(const AsyncWeightedSemaphore& upload_budget, const AsyncWeightedSemaphore& download_budget,
                            uint64_t up_maximum, uint64_t down_maximum, uint32_t rpc_timeout_ms) {
  upload_budget.atomic_fetch_max_notify(transfer_budget_bytes(up_maximum, rpc_timeout_ms));
  download_budget.atomic_fetch_max_notify(transfer_budget_bytes(down_maximum, rpc_timeout_ms));
}

}  // namespace lumerk
