// A record's stored values as one fixed picture, taken for a transaction:
// one slot per subkey index, in index order. The picture is built in three
// steps: the loads are prepared under the store's `inner` mutex (the
// record's subkey layout through the accessor, one prepared load per stored
// subkey), run together with the mutex released, and finished under it
// again, which puts every loaded value into the subkey cache.
//
// Lock order: a snapshot takes only its store's `inner` mutex, for the two
// short sections, never across a wait. It takes no record or subkey lock,
// so a caller may hold one of the same record; keeping writers of the record
// away while the picture is built is the caller's business.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/load_action.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/uncommitted_changes.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// Never changed once built; shared by whoever holds the transaction.
struct RecordSnapshot {
  // One slot per subkey index from 0 to the record's last subkey; an empty
  // slot: the subkey holds no value (never written, or its row is missing).
  std::vector<std::optional<SharedRecordData>> all_value_data;
};
using SharedRecordSnapshot = std::shared_ptr<const RecordSnapshot>;

// The load of one prepared action, giving back the slot index it was started
// for with the value (RecordStore::load_subkey_row's slot form). The action
// stays alive until the load has ended.
using SnapshotSlotLoad = std::function<Awaitable<APIResult<std::pair<std::size_t, std::optional<SharedRecordData>>>>(
    std::size_t, LoadAction&)>;

template <class Detail>
class RecordStore;

// RecordStore::take_snapshot with its row loads made by `load`.
template <class Detail>
Awaitable<APIResult<std::optional<SharedRecordSnapshot>>> take_record_snapshot(RecordStore<Detail> store,
                                                                               OpaqueRecordKey key,
                                                                               SnapshotSlotLoad load);

}  // namespace lumerk
