// The flush of a record store: whatever its change log holds, handed over
// and committed as one action.
#include <utility>

#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::flush() const {
  // No operation awaits this commit: a failure keeps every handed-over
  // change queued for the next one.
  std::optional<CommitAction<Detail>> action =
      with_inner([](Inner& inner) { return inner.record_index.prepare_commit_action(false); });
  if (!action) co_return APIResult<void>{};
  auto committing = CommitAction<Detail>::commit(*this, std::move(*action));
  co_return co_await std::move(committing);
}

template Awaitable<APIResult<void>> RecordStore<LocalRecordDetail>::flush() const;
template Awaitable<APIResult<void>> RecordStore<RemoteRecordDetail>::flush() const;

}  // namespace lumerk
