// One run of the rehydrate records task.
#include "lumerk_core/storage_manager/rehydrate/rehydrate_records/rehydrate_records_task.h"

#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/future_queue.h"

namespace lumerk {

namespace {

struct TakenRequest {
  OpaqueRecordKey key;
  RehydrationRequest request;
};

std::vector<TakenRequest> take_requests(StorageManager& sm) {
  return sm.with_inner([](StorageManagerInner& inner) {
    std::vector<OpaqueRecordKey> keys;
    for (const auto& [key, request] : inner.rehydration_requests) {
      if (keys.size() == kRehydrationRequestsPerRun) break;
      keys.push_back(key);
    }
    std::vector<TakenRequest> taken;
    taken.reserve(keys.size());
    for (OpaqueRecordKey& key : keys) {
      auto node = inner.rehydration_requests.extract(key);
      taken.push_back(TakenRequest{std::move(node.key()), std::move(node.mapped())});
    }
    return taken;
  });
}

Awaitable<APIResult<RehydrationReport>> rehydrate_with_record(std::shared_ptr<StorageManager> sm, OpaqueRecordKey key,
                                                              ValueSubkeyRangeSet subkeys, uint64_t consensus_count,
                                                              StopToken stop) {
  auto rehydrating =
      rehydrate_record(std::move(sm), std::move(key), std::move(subkeys), consensus_count, std::move(stop));
  co_return co_await std::move(rehydrating);
}

// One unit: the rehydration and the handling of its result; `finished`
// is set once the result has been handled.
Awaitable<void> rehydration_unit(std::shared_ptr<StorageManager> sm, TakenRequest taken, StopToken stop,
                                 RehydrateRecord rehydrate, bool* finished) {
  auto rehydrating = rehydrate(sm, taken.key, taken.request.subkeys, taken.request.consensus_count, std::move(stop));
  APIResult<RehydrationReport> result = co_await std::move(rehydrating);
  if (result) sm->note_rehydration_served(taken.key, taken.request.subkeys, taken.request.consensus_count);
  if (!result) {
    if (result.error().variant() == LumerkAPIError::Variant::TryAgain) {
      core_log(log::Level::Debug, StorageManager::kLogFacility, sm->log_key(),
               "Rehydration request skipped: " + result.error().to_string());
      sm->add_rehydration_request(taken.key, taken.request.subkeys, taken.request.consensus_count);
    } else {
      core_log(log::Level::Error, StorageManager::kLogFacility, sm->log_key(),
               "Rehydration request failed: " + result.error().to_string());
    }
  }
  *finished = true;
}

}  // namespace

Awaitable<Result<void, ErrorReport>> rehydrate_records_task_routine(LumerkComponentRegistry registry, StopToken stop,
                                                                    Timestamp, Timestamp, RehydrateRecord rehydrate) {
  std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(registry);
  if (!rehydrate) rehydrate = rehydrate_with_record;
  std::vector<TakenRequest> taken = take_requests(*sm);
  if (taken.empty()) co_return Result<void, ErrorReport>{};

  // Plain flags: every unit has ended (run or cancelled) before the drain
  // returns.
  std::unique_ptr<bool[]> finished = std::make_unique<bool[]>(taken.size());
  std::vector<Awaitable<void>> units;
  units.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i)
    units.push_back(rehydration_unit(sm, taken[i], stop, rehydrate, &finished[i]));
  co_await drain_future_queue(std::move(units), kRehydrationBatchSize, stop);

  // A unit the stop cut short has not been served: its request goes back
  // (merged with one added meanwhile) so that it is not lost.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (finished[i]) continue;
    core_log(log::Level::Debug, StorageManager::kLogFacility, sm->log_key(),
             "Rehydration request put back on stop: " + taken[i].key.to_string());
    sm->add_rehydration_request(taken[i].key, taken[i].request.subkeys, taken[i].request.consensus_count);
  }
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
