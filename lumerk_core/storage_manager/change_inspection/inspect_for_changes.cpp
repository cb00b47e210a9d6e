// The plain change inspection of a watched record: which subkeys the
// network holds newer than this node, then their values one by one until
// one is newer than the local copy, which is reported once.
//
// Locks: none of its own. inspect_record and get_value take the start-up
// lock and their peek or subkey lock while they run; the report waits for
// the record's `Watch` lock after both have let go.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "lumerk_core/storage_manager/change_inspection/change_inspection_task.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

Awaitable<APIResult<std::optional<ChangeInspectionChoice>>> choose_change_inspection_report(
    RecordReport report, ChangeInspectionFetch fetch) {
  using Chosen = APIResult<std::optional<ChangeInspectionChoice>>;
  const ValueSubkeyRangeSet changed = report.changed_subkeys();
  for (const auto& [first, last] : changed.ranges()) {
    for (uint64_t at = first; at <= last; ++at) {
      const auto subkey = static_cast<uint32_t>(at);
      auto fetching = fetch(subkey);
      APIResult<std::optional<ValueData>> fetched = co_await std::move(fetching);
      if (!fetched) co_return err(std::move(fetched.error()));
      if (!*fetched || (*fetched)->seq == kNoValueSeqNum) continue;
      const std::optional<ValueSeqNum> local = report.local_seq(subkey);
      if (local && (*fetched)->seq <= *local) continue;
      ValueSubkeyRangeSet upwards;
      upwards.insert(subkey, std::numeric_limits<uint32_t>::max());
      co_return Chosen(ChangeInspectionChoice{std::move(**fetched), subkey, changed.intersection(upwards)});
    }
  }
  co_return Chosen(std::nullopt);
}

Awaitable<APIResult<void>> StorageManager::inspect_for_changes(RecordKey record_key, ValueSubkeyRangeSet subkeys) {
  auto inspecting = inspect_record(record_key, std::move(subkeys), InspectScope::FreshGet);
  APIResult<RecordReport> report = co_await std::move(inspecting);
  if (!report) co_return err(std::move(report.error()));

  auto choosing = choose_change_inspection_report(
      std::move(*report), [this, &record_key](uint32_t subkey) { return get_value(record_key, subkey, true); });
  APIResult<std::optional<ChangeInspectionChoice>> chosen = co_await std::move(choosing);
  if (!chosen) co_return err(std::move(chosen.error()));
  if (!*chosen) co_return APIResult<void>{};

  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  auto reporting = change_inspect_report(std::move((*chosen)->value), record_key, key, std::move((*chosen)->subkeys),
                                         (*chosen)->subkey, false);
  co_await std::move(reporting);
  co_return APIResult<void>{};
}

}  // namespace lumerk
