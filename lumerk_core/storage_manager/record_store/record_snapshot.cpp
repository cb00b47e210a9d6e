// Record snapshots: the loads prepared under `inner`, run together on a
// strand of the calling task, and finished under `inner` again.
#include "lumerk_core/storage_manager/record_store/record_snapshot.h"

#include <exception>
#include <string_view>

#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace {

constexpr std::string_view kSnapshotNoRecord =
    "Should not get a no-record result here since it was asserted the record existed earlier";
constexpr std::string_view kSnapshotNoSubkey =
    "Should not get a no-subkey result here since it was listed in stored_subkeys";

using SnapshotLoadResult = APIResult<std::pair<std::size_t, std::optional<SharedRecordData>>>;
using SnapshotSlots = std::vector<std::optional<SharedRecordData>>;

// One entry per subkey index: the prepared load of a stored subkey, nothing
// for a subkey without a value. Dropped unfinished, an action logs itself.
using SnapshotEntries = std::vector<std::optional<LoadAction>>;

// Under `inner`: every prepared action finished, in index order (each value
// it holds goes to the subkey cache).
template <class Detail>
void finish_snapshot_entries(RecordStoreInner<Detail>& inner, SnapshotEntries& entries) {
  for (std::optional<LoadAction>& entry : entries)
    if (entry) inner.record_index.finish_subkey_load(std::move(*entry));
}

// Under `inner`: the record's layout through the accessor (which touches the
// record and logs an update), then one prepared load per stored subkey.
// Nothing when the record is not held. On a failure the actions prepared so
// far are finished before the error is returned.
template <class Detail>
APIResult<std::optional<SnapshotEntries>> prepare_snapshot_entries(RecordStoreInner<Detail>& inner,
                                                                   const OpaqueRecordKey& key) {
  APIResult<std::optional<SubkeyLayout>> layout = inner.subkey_layout(key);
  if (!layout) return err(std::move(layout.error()));
  if (!*layout) return std::optional<SnapshotEntries>();
  const SubkeyLayout& l = **layout;
  SnapshotEntries entries;
  entries.reserve(std::size_t{l.last_subkey} + 1);
  for (uint64_t subkey = 0; subkey <= l.last_subkey; ++subkey) {
    const auto index = static_cast<uint32_t>(subkey);
    if (!l.stored_subkeys.contains(index)) {
      entries.emplace_back();
      continue;
    }
    APIResult<PreparedSubkeyLoad> prepared = inner.record_index.prepare_subkey_load(key, index);
    std::optional<LumerkAPIError> failure;
    if (!prepared)
      failure = std::move(prepared.error());
    else if (std::holds_alternative<SubkeyLoadNoRecord>(*prepared))
      failure = LumerkAPIError::internal(kSnapshotNoRecord);
    else if (std::holds_alternative<SubkeyLoadNotStored>(*prepared))
      failure = LumerkAPIError::internal(kSnapshotNoSubkey);
    if (failure) {
      finish_snapshot_entries(inner, entries);
      return err(std::move(*failure));
    }
    entries.emplace_back(std::move(std::get<SubkeyLoadPrepared>(*prepared).action));
  }
  return std::optional<SnapshotEntries>(std::move(entries));
}

// Runs one load per prepared action, all together on this coroutine's
// strand, and puts each value into its slot as the loads complete. The
// first failure ends the loads still running and is returned; however the
// run ends, no load is left running when it returns (the actions are the
// caller's and outlive it).
Awaitable<APIResult<SnapshotSlots>> run_snapshot_loads(SnapshotEntries& entries, const SnapshotSlotLoad& load) {
  SnapshotSlots slots(entries.size());
  TaskGroup<SnapshotLoadResult> loads(co_await asio::this_coro::executor);
  std::optional<LumerkAPIError> failure;
  std::exception_ptr abandoned;
  try {
    for (std::size_t index = 0; index < entries.size(); ++index)
      if (entries[index]) loads.add(load(index, *entries[index]));
    while (!failure) {
      while (auto done = loads.try_next()) {
        if (!*done) {
          failure = std::move(done->error());
          break;
        }
        auto& [index, value] = **done;
        slots[index] = std::move(value);
      }
      if (failure || loads.size() == 0) break;
      auto activity = loads.wait_activity();
      co_await std::move(activity);
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  // The loads use the caller's actions: they must have ended before this
  // returns, also when the caller is being cancelled.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto ending = loads.shutdown();
  co_await std::move(ending);
  if (abandoned) std::rethrow_exception(abandoned);
  if (failure) co_return err(std::move(*failure));
  co_return slots;
}

}  // namespace

template <class Detail>
Awaitable<APIResult<std::optional<SharedRecordSnapshot>>> take_record_snapshot(RecordStore<Detail> store,
                                                                               OpaqueRecordKey key,
                                                                               SnapshotSlotLoad load) {
  using R = APIResult<std::optional<SharedRecordSnapshot>>;
  APIResult<std::optional<SnapshotEntries>> prepared =
      store.with_inner([&](RecordStoreInner<Detail>& inner) { return prepare_snapshot_entries(inner, key); });
  if (!prepared) co_return err(std::move(prepared.error()));
  if (!*prepared) co_return R(std::nullopt);
  SnapshotEntries& entries = **prepared;

  // `inner` is not held while the rows are read.
  auto loading = on_own_strand(run_snapshot_loads(entries, load));
  APIResult<SnapshotSlots> loaded = co_await std::move(loading);
  // A failed snapshot caches nothing: its actions are dropped unfinished
  // with this frame, each logging itself.
  if (!loaded) co_return err(std::move(loaded.error()));

  store.with_inner([&](RecordStoreInner<Detail>& inner) { finish_snapshot_entries(inner, entries); });
  co_return R(std::make_shared<const RecordSnapshot>(RecordSnapshot{std::move(*loaded)}));
}

template Awaitable<APIResult<std::optional<SharedRecordSnapshot>>> take_record_snapshot(RecordStore<LocalRecordDetail>,
                                                                                        OpaqueRecordKey,
                                                                                        SnapshotSlotLoad);
template Awaitable<APIResult<std::optional<SharedRecordSnapshot>>> take_record_snapshot(RecordStore<RemoteRecordDetail>,
                                                                                        OpaqueRecordKey,
                                                                                        SnapshotSlotLoad);

}  // namespace lumerk
