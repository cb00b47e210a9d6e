// The in-memory index of one record store: its records in a record cache
// ordered by use, recently used subkey values in a subkey cache, the two
// counters that bound the store: total_storage_space (the storage sizes of
// the cached records) and subkey_cache_total_size (the charges of the
// cached subkey values), and the uncommitted change log that a commit
// writes to the store's table. Generic over the store's record detail
// (local or remote).
//
// Lock order: the index has no lock of its own. Every call runs while the
// caller holds its record store's inner mutex, never across a wait; the
// counters' own locks are only tried (limited_size.h), so a second guard is
// a fault of the index, not a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/commit_action.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/limited_size.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/load_action.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_lru_map.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_settings.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/uncommitted_changes.h"

namespace lumerk {

// The bytes a record counts against its store's storage limit: its JSON
// length, twice its row key's length, 14, and one and a half times its
// subkeys' data (saturating); the last sum wraps. Internal with the
// writer's text when the record cannot be written.
template <class Detail>
APIResult<uint64_t> record_storage_size(const RecordTableKey& key, const Record<Detail>& record);
// The same from the lengths and sizes alone.
uint64_t record_storage_size_of(uint64_t json_length, uint64_t key_length, const std::vector<uint16_t>& subkey_sizes);

// What a cached subkey value is charged in subkey_cache_total_size: 56 for
// the entry, the record key's bytes, 104 for the shared value, its encoded
// value's and its signature's bytes. The same on entry and on exit.
uint64_t record_data_memory_size(const RecordData& data);
uint64_t subkey_cache_entry_size(const SubkeyTableKey& key, const RecordData& data);
// The same from the three lengths.
constexpr uint64_t subkey_cache_charge(uint64_t key_bytes, uint64_t value_bytes, uint64_t signature_bytes) {
  return 56 + key_bytes + 104 + value_bytes + signature_bytes;
}

// One value of a batch write, and the writes of one record.
struct SubkeyWrite {
  uint32_t subkey = 0;
  SharedRecordData data;
};
struct RecordSubkeyWrites {
  RecordTableKey key;
  std::vector<SubkeyWrite> writes;
};

template <class Detail>
class RecordIndex {
 public:
  using RecordCache = RecordLruMap<RecordTableKey, Record<Detail>>;
  using SubkeyCache = RecordLruMap<SubkeyTableKey, SharedRecordData>;

  // Empty caches (the record cache holds max_records, or is unbounded; the
  // subkey cache holds subkey_cache_size) and both counters at 0 with the
  // limits in bytes.
  explicit RecordIndex(std::shared_ptr<const RecordStoreSettings> settings);

  const RecordStoreSettings& settings() const { return *settings_; }
  const std::shared_ptr<const RecordStoreSettings>& shared_settings() const { return settings_; }

  // --- space steps: the guard back on success; an Internal error with the
  // StagingError text otherwise.
  // On overflow the guard is rolled back and the line logged.
  APIResult<LimitedSizeGuard> record_space_add(LimitedSizeGuard guard, uint64_t size);
  // On underflow the counter is clamped: 0 is committed and the line
  // logged. The record cache is kept: it may hold the only copy of a record
  // that is not yet committed.
  APIResult<LimitedSizeGuard> record_space_sub(LimitedSizeGuard guard, uint64_t size);
  APIResult<LimitedSizeGuard> subkey_space_add(LimitedSizeGuard guard, uint64_t charge);
  // On underflow the subkey cache is emptied (it never holds the only copy
  // of a value) and 0 committed.
  APIResult<LimitedSizeGuard> subkey_space_sub(LimitedSizeGuard guard, uint64_t charge);

  // --- subkey cache; never fails: when its accounting goes wrong the cache
  // is purged.
  // Caches `data` as the most recently used entry, evicts the least
  // recently used until both bounds hold, and returns the key's previous
  // value; `data` itself when the key already held equal data; nothing
  // after a purge.
  std::optional<SharedRecordData> cache_subkey(SubkeyTableKey key, SharedRecordData data);
  // Takes the key's value out; nothing when it was not cached or after a
  // purge.
  std::optional<SharedRecordData> uncache_subkey(const SubkeyTableKey& key);

  // --- eviction and deletion.
  // Evicts least recently used records until a record of `new_size` (in
  // place of one of `old_size`) fits the storage limit; counts first and
  // evicts only when enough room can be made (Generic "can not make enough
  // room in record store" otherwise, nothing evicted). A running total
  // below what it must give up is clamped to 0 with an error line, and
  // nothing is cleared.
  APIResult<void> make_room_for_record(uint64_t new_size, std::optional<uint64_t> old_size);
  // Deletes a record its caller took out of the record cache: gives its
  // space back, uncaches its stored subkeys and logs a Delete for each,
  // then one for the record. A failure before anything was logged puts the
  // record back at the least recently used end.
  APIResult<void> purge_record_and_subkeys(const RecordTableKey& key, Record<Detail> record, bool is_lru);

  // --- writes. None takes a lock, awaits or opens a transaction; the
  // commit is the store's.
  // The data, or Internal "record data too large for record index {name}:
  // {size} > {max_subkey_size}".
  APIResult<SharedRecordData> check_record_data_size(SharedRecordData data) const;
  // Adds an empty record as the most recently used one and logs its Create.
  APIResult<void> new_record(const RecordTableKey& key, Record<Detail> record);
  // Stores one subkey value of a cached record.
  APIResult<void> set_subkey(const RecordTableKey& key, uint32_t subkey, SharedRecordData data);
  // The writes of several records, in order, with one space guard for the
  // whole batch: all of its space is committed, or none; nothing is cached
  // or logged for a batch that fails before its space is staged.
  APIResult<void> set_subkeys_multiple_records(std::vector<RecordSubkeyWrites> batch);

  // --- the uncommitted change log. Each step merges one change into the
  // key's entry (or makes one, copying the key), taking the values offered;
  // an impossible sequence (a second create, a change after a delete, a
  // create after an update) is refused with an error line and leaves the
  // logged entry as it was. Never fails towards the caller.
  void add_uncommitted_record_create(const RecordTableKey& key, Record<Detail> record, uint64_t record_size);
  void add_uncommitted_record_update(const RecordTableKey& key, Record<Detail> new_record, uint64_t new_record_size,
                                     Record<Detail> old_record, uint64_t old_record_size);
  void add_uncommitted_record_delete(const RecordTableKey& key, Record<Detail> old_record, uint64_t old_record_size,
                                     bool is_lru);
  void add_uncommitted_subkey_create(const SubkeyTableKey& key, SharedRecordData new_data);
  void add_uncommitted_subkey_update(const SubkeyTableKey& key, SharedRecordData new_data,
                                     std::optional<SharedRecordData> opt_old_data);
  void add_uncommitted_subkey_delete(const SubkeyTableKey& key, std::optional<SharedRecordData> opt_old_data,
                                     bool is_lru);

  // What a subkey read finds in the log after missing the subkey cache: the
  // current map's entry, else (only without one) the pending map's; a
  // Create or an Update gives its new data, a Delete or no entry gives
  // nothing and the value is read from the table.
  std::optional<SharedRecordData> uncommitted_subkey_data(const SubkeyTableKey& key) const;

  // --- subkey reads (record_index_subkey_load.cpp).
  // Looks the subkey up for a read: the record found in the record cache
  // (moved to the most recently used end) or no record; InvalidArgument
  // ("subkey out of range", "subkey") at or above its subkey count; not
  // stored when the record holds no value for it; otherwise an action with
  // the value memory holds: the subkey cache's (touched), else
  // uncommitted_subkey_data's, else none, to be read from the table.
  APIResult<PreparedSubkeyLoad> prepare_subkey_load(const OpaqueRecordKey& record_key, uint32_t subkey);
  // Marks the action finished and caches the value it holds, if any (a
  // value found in memory is cached again). Never fails.
  void finish_subkey_load(LoadAction action);

  // --- the hand-over to a commit. The writes above begin noting their own
  // changes; a commit that one of them awaits carries those.
  void begin_operation() { operation_changes_.emplace(); }
  // Nothing while a commit is pending or with nothing logged. Otherwise
  // both maps move behind shared holders into a new action (the index
  // keeps the second holders as its pending maps) with one transaction on
  // the store's table, and, with `awaiting_operation`, the changes the
  // last write noted. The noting ends either way.
  std::optional<CommitAction<Detail>> prepare_commit_action(bool awaiting_operation);
  // Clears the pending maps and finishes the action. When it still holds
  // its transaction the commit failed: the transaction is dropped, the
  // handed-over entries go back into the log beneath those logged since,
  // except the awaiting operation's, which are undone in memory and in
  // the log (its caller gets the error; every other caller was told its
  // change succeeded, so it stays queued). What was changed since on top
  // of the operation's changes stands: a record written since loses only
  // the operation's subkeys (and its touch), keeping every later change;
  // a subkey written since keeps its later value; a record created by the
  // operation and written since, removed since, or created again after
  // the operation evicted it keeps the operation's change queued beneath
  // the later one. Never fails.
  void finish_commit_action(CommitAction<Detail> action);
  // Undo a log on the caches and counters, newest key first: creations in
  // a first pass, then updates and deletions. Never fail; each
  // inconsistency is an error line.
  void rollback_record_changes(UncommittedRecordChanges<Detail> changes);
  void rollback_subkey_changes(UncommittedSubkeyChanges changes);

  // --- start-up. Fills a new index from its store's table: unusable rows
  // deleted, records out of step with their subkey count rebuilt from
  // their subkey rows and rewritten (committed first), then the records
  // beyond max_records and beyond the storage limit purged, oldest touch
  // first, with every subkey row whose record is not kept, in one
  // transaction; the rest accounted and cached, the most recently touched
  // as the most recently used. An error of the table store itself fails
  // the load and deletes nothing.
  Awaitable<Result<void, ErrorReport>> load();
  // Deletes a record's row and its stored subkeys' rows in `purge`; the
  // record and its subkeys must be out of the caches already.
  Awaitable<APIResult<void>> purge_record_rows(RecordTableKey key, Record<Detail> record, TableDBTransaction purge);

  // A record creation hands the log over once this many record entries are
  // logged, counted after the creation.
  static constexpr std::size_t kRecordChangesPerCommit = 32;
  std::size_t uncommitted_record_change_count() const { return uncommitted_record_changes.size(); }

  RecordCache record_cache;
  SubkeyCache subkey_cache;
  LimitedSize subkey_cache_total_size;
  LimitedSize total_storage_space;

  // The changes logged since the last hand-over, and those of the commit
  // that was prepared and is not finished yet (empty otherwise; only read).
  UncommittedRecordChanges<Detail> uncommitted_record_changes;
  UncommittedSubkeyChanges uncommitted_subkey_changes;
  std::shared_ptr<const UncommittedRecordChanges<Detail>> pending_uncommitted_record_changes;
  std::shared_ptr<const UncommittedSubkeyChanges> pending_uncommitted_subkey_changes;

 private:
  // "RecordIndex(" + the store's name + ")".
  std::string index_name() const { return "RecordIndex(" + settings_->name + ")"; }
  void log_error(std::string message) const;
  // The debug line of a change-log step, built only when it is logged.
  template <class F>
  void log_debug(F&& text) const;
  // One record's part of a write: its key, the records before and after,
  // their sizes, and per write the data and whether it was newly stored.
  struct StagedRecordWrite;
  APIResult<StagedRecordWrite> stage_record_write(const RecordTableKey& key, std::vector<SubkeyWrite> writes);
  APIResult<void> apply_record_writes(std::vector<StagedRecordWrite> staged);
  // While a write notes its changes, each change-log step is also merged
  // into the write's own log (quietly) and the key's earlier entry kept.
  bool noting() const { return operation_changes_.has_value() && !noting_paused_; }
  template <class F>
  void in_operation_log(F&& step);
  void note_prior_record_entry(const RecordTableKey& key);
  void note_prior_subkey_entry(const SubkeyTableKey& key);
  // One entry merged as the next change-log step on top of what is logged.
  void merge_record_change(const RecordTableKey& key, UncommittedRecordChange<Detail> change);
  void merge_subkey_change(const SubkeyTableKey& key, UncommittedSubkeyChange change);
  // How a failed commit settles each record the awaiting operation changed:
  // undone (nothing changed it since), rebased (written since: memory and
  // the log keep the later changes without the operation's subkeys; the
  // record's new size), or kept (its change stays beneath a later one).
  struct OwnRecordFate {
    enum class Kind { undone, rebased, kept };
    Kind kind = Kind::undone;
    uint64_t rebased_size = 0;
  };
  std::map<RecordTableKey, OwnRecordFate> settle_own_record_changes(
      const OperationChanges<Detail>& own, const UncommittedRecordChanges<Detail>& later_records,
      const UncommittedSubkeyChanges& later_subkeys);
  // The cached record without the subkeys the operation wrote that were
  // not written since, its space accounted; its size, or nothing (logged)
  // when it cannot be accounted and stays as it is.
  std::optional<uint64_t> rebase_without_own_writes(const RecordTableKey& key,
                                                    const typename UncommittedRecordChange<Detail>::Update& written,
                                                    const UncommittedSubkeyChanges& own_subkeys,
                                                    const UncommittedSubkeyChanges& later_subkeys);
  // A rollback restoring `key` into a full record cache first deletes its
  // least recently used record (logged, its space given back).
  void make_room_for_restore(const RecordTableKey& key);
  // Empties the subkey cache and sets its counter to 0.
  void purge_subkey_cache();
  // Opens a guard on `counter`; a guard already open is a broken invariant.
  static LimitedSizeGuard open_guard(const LimitedSize& counter, SourceLocation location = SourceLocation::current());

  std::shared_ptr<const RecordStoreSettings> settings_;
  std::optional<OperationChanges<Detail>> operation_changes_;
  bool noting_paused_ = false;
};

extern template class RecordIndex<LocalRecordDetail>;
extern template class RecordIndex<RemoteRecordDetail>;

}  // namespace lumerk
