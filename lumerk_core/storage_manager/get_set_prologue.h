// The admission of the storage manager's network value operations (a get,
// a set, a watch change inspection): one permit of a concurrency limit and
// the operation's estimated bytes, spread over one RPC time-out, drawn from
// an upload and a download budget. The three are always taken in that
// order (limit, upload, download), so two admissions never wait on each
// other in a cycle. The budgets rise with the node's measured peak transfer
// rates and are never lowered.
//
// Lock order: no lock of its own; the semaphores' internal locks are never
// held across a wait. An admission is taken with no blocking mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/async_semaphore.h"
#include "lumerk_tools/async_weighted_semaphore.h"

namespace lumerk {

// What one operation holds while its network work runs. Dropping it gives
// everything back: the download units, the upload units, then the limit
// permit.
struct GetSetAdmission {
  AsyncSemaphorePermit limit;
  std::optional<AsyncWeightedSemaphoreGuard> upload;    // with an upload estimate
  std::optional<AsyncWeightedSemaphoreGuard> download;  // with a download estimate
};

// count × size bytes, the largest value when the product does not fit.
uint64_t estimated_bytes(uint64_t count, uint64_t size);

// The units an estimate takes from its budget: the rate in bytes per second
// that moves it within one RPC time-out (in whole seconds, at least 1), at
// least 1.
uint64_t get_set_weight(uint64_t estimate, uint32_t rpc_timeout_ms);

// The permits of the concurrency limit: at least 1.
std::size_t get_set_limit_permits(uint32_t max_concurrent_operations);

// The bytes a rate of `rate` bytes per second moves in a third of the RPC
// time-out; the product saturates before the division.
uint64_t transfer_budget_bytes(uint64_t rate, uint32_t rpc_timeout_ms);

// Takes the limit permit, then the upload weight, then the download weight,
// waiting as long as each needs. A cancelled wait gives back what was
// already taken.
Awaitable<GetSetAdmission> take_get_set_admission(AsyncSemaphore limit, AsyncWeightedSemaphore upload_budget,
                                                  AsyncWeightedSemaphore download_budget, uint32_t rpc_timeout_ms,
                                                  std::optional<uint64_t> upload_estimate,
                                                  std::optional<uint64_t> download_estimate);

// Raises each budget's capacity to what its peak rate moves in a third of
// the RPC time-out when that is more; waiters are woken when it rises.
void raise_transfer_budgets(const AsyncWeightedSemaphore& upload_budget, const AsyncWeightedSemaphore& download_budget,
                            uint64_t up_maximum, uint64_t down_maximum, uint32_t rpc_timeout_ms);

}  // namespace lumerk
