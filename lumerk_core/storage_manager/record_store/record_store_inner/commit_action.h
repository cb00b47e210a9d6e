// One hand-over of a record store's change log to its table: the write
// transaction on the store's table (record rows and subkey rows), the two
// handed-over change maps, and what the operation that awaits the commit
// logged itself. The index prepares and finishes it (record_index.h); the
// commit writes it between the two, without the store's lock.
//
// Lock order: an action takes no lock; it is prepared and finished under
// its record store's inner mutex and written outside it. Its commit
// (record_store_commit.cpp) takes that mutex only to finish it, after the
// table write, and never across a co_await.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lumerk_core/storage_manager/record_store/record_store_inner/uncommitted_changes.h"
#include "lumerk_core/table_store/table_db.h"

namespace lumerk {

template <class Detail>
class RecordStore;
template <class Detail>
struct CommitAction;

namespace record_store_detail {
// CommitAction::commit (record_store_commit.cpp).
template <class Detail>
Awaitable<APIResult<void>> commit_action(const RecordStore<Detail>& store, CommitAction<Detail> action,
                                         std::shared_ptr<void> held_locks);
}  // namespace record_store_detail

// The entries one operation logged since it began, as a log of its own
// (its writes and the evictions made for them), and the store log's
// entries for the same keys as they were before its first change (nothing
// where the key had no entry).
template <class Detail>
struct OperationChanges {
  UncommittedRecordChanges<Detail> record_changes;
  UncommittedSubkeyChanges subkey_changes;
  std::map<RecordTableKey, std::optional<UncommittedRecordChange<Detail>>> prior_record_entries;
  std::map<SubkeyTableKey, std::optional<UncommittedSubkeyChange>> prior_subkey_entries;

  bool empty() const { return record_changes.empty() && subkey_changes.empty(); }
};

template <class Detail>
struct CommitAction {
  CommitAction() = default;
  CommitAction(CommitAction&&) noexcept = default;
  CommitAction& operator=(CommitAction&&) noexcept = default;
  CommitAction(const CommitAction&) = delete;
  CommitAction& operator=(const CommitAction&) = delete;
  // An action released without being finished leaves its store pending for
  // good: logged at error level.
  ~CommitAction();

  // Present until the commit consumes it; still present after a failure.
  std::optional<TableDBTransaction> xact;
  std::shared_ptr<UncommittedRecordChanges<Detail>> uncommitted_record_changes;
  std::shared_ptr<UncommittedSubkeyChanges> uncommitted_subkey_changes;
  // Those of the operation that awaits this commit and receives its
  // outcome; nothing for a flush.
  std::optional<OperationChanges<Detail>> awaiting_operation_changes;
  bool finished = false;
  bool committed = false;

  // Writes the action's rows (record rows, then subkey rows, each in key
  // order) into its one transaction, commits it, and gives the action back
  // to the store's index under the store's inner mutex, which rolls the
  // index back when the table was not written; a failure is logged once.
  // Shielded: the action moves at once, before the caller next suspends,
  // into a task of its own that runs to its end whatever becomes of the
  // caller, and `held_locks` (the caller's record locks, of any type) are
  // released there only after the finishing. The caller's wait for the
  // outcome is not given up when the caller is cancelled: the cancellation
  // takes effect at its next suspension point. Called on the runtime.
  static Awaitable<APIResult<void>> commit(const RecordStore<Detail>& store, CommitAction action,
                                           std::shared_ptr<void> held_locks = nullptr) {
    return record_store_detail::commit_action<Detail>(store, std::move(action), std::move(held_locks));
  }

  // "CommitAction {" with one "    field: value," line per field in
  // declaration order and "}".
  std::string debug_text() const;

 private:
  bool moved_from() const { return !uncommitted_record_changes && !uncommitted_subkey_changes; }
};

extern template struct CommitAction<LocalRecordDetail>;
extern template struct CommitAction<RemoteRecordDetail>;

}  // namespace lumerk
