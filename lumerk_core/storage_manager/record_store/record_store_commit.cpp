#include "lumerk_core/storage_manager/record_store/record_store_commit.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

namespace {

constexpr std::string_view kCommitLogFacility = "stor";

// The test fault; the flag keeps the commits of a process without one off
// the mutex.
std::atomic<bool> g_fault_set{false};
std::mutex g_fault_mutex;
std::optional<CommitFaultForTesting> g_fault;

std::optional<CommitFaultForTesting> commit_fault(const std::string& store_name) {
  if (!g_fault_set.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(g_fault_mutex);
  if (g_fault && g_fault->store_name && *g_fault->store_name != store_name) return std::nullopt;
  return g_fault;
}

// What the commit's task hands to the caller waiting for it.
struct CommitOutcome {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  bool done = false;
  std::optional<APIResult<void>> result;
  std::exception_ptr fault;

  void complete(std::optional<APIResult<void>> r, std::exception_ptr e) {
    std::lock_guard lock(mutex);
    result = std::move(r);
    fault = std::move(e);
    done = true;
    waiters.notify_all();
  }
};

// Every row of the handed-over log into `xact`: the record rows, then the
// subkey rows, each map in its key order. The first failure ends it.
template <class Detail>
Awaitable<APIResult<void>> add_rows(const TableDBTransaction& xact, const CommitAction<Detail>& action,
                                    std::optional<std::size_t> failing_row) {
  using RChange = UncommittedRecordChange<Detail>;
  using SChange = UncommittedSubkeyChange;
  std::size_t row = 0;
  const auto injected = [&]() -> std::optional<LumerkAPIError> {
    if (failing_row && *failing_row == row) return LumerkAPIError::internal("injected row failure");
    ++row;
    return std::nullopt;
  };
  if (action.uncommitted_record_changes) {
    for (const auto& [key, change] : *action.uncommitted_record_changes) {
      if (auto fault = injected()) co_return err(std::move(*fault));
      const std::vector<uint8_t> row_key = key.bytes();
      APIResult<void> added;
      if (const auto* c = std::get_if<typename RChange::Create>(&change.change)) {
        auto adding = xact.store_json(kRecordRowsColumn, row_key, c->new_record);
        added = co_await std::move(adding);
      } else if (const auto* u = std::get_if<typename RChange::Update>(&change.change)) {
        auto adding = xact.store_json(kRecordRowsColumn, row_key, u->new_record);
        added = co_await std::move(adding);
      } else {
        auto adding = xact.delete_key(kRecordRowsColumn, row_key);
        added = co_await std::move(adding);
      }
      if (!added) co_return added;
    }
  }
  if (action.uncommitted_subkey_changes) {
    for (const auto& [key, change] : *action.uncommitted_subkey_changes) {
      if (auto fault = injected()) co_return err(std::move(*fault));
      const std::vector<uint8_t> row_key = key.bytes();
      APIResult<void> added;
      if (const auto* c = std::get_if<SChange::Create>(&change.change)) {
        auto adding = xact.store_json(kSubkeyRowsColumn, row_key, *c->new_data);
        added = co_await std::move(adding);
      } else if (const auto* u = std::get_if<SChange::Update>(&change.change)) {
        auto adding = xact.store_json(kSubkeyRowsColumn, row_key, *u->new_data);
        added = co_await std::move(adding);
      } else {
        auto adding = xact.delete_key(kSubkeyRowsColumn, row_key);
        added = co_await std::move(adding);
      }
      if (!added) co_return added;
    }
  }
  co_return APIResult<void>{};
}

// The table side of a commit. On success the action holds no
// transaction; on a failure after the transaction was taken it is put
// back, so that the finishing drops it and rolls the index back.
template <class Detail>
Awaitable<APIResult<void>> write_action(const std::string& store_name, CommitAction<Detail>& action) {
  if (action.committed) co_return err(LumerkAPIError::internal("commit action already committed"));
  action.committed = true;
  if (!action.xact) co_return err(LumerkAPIError::internal("xact is dead"));
  TableDBTransaction xact = std::move(*action.xact);
  action.xact.reset();

  const std::optional<CommitFaultForTesting> fault = commit_fault(store_name);
  auto adding = add_rows(xact, action, fault ? fault->failing_row : std::nullopt);
  APIResult<void> written = co_await std::move(adding);
  if (written && fault && fault->failing_write) written = err(LumerkAPIError::internal("injected write failure"));
  if (written) {
    // Through a copy: it shares the batch, and `xact` stays to be put back.
    TableDBTransaction copy = xact;
    auto committing = std::move(copy).commit();
    written = co_await std::move(committing);
  }
  if (!written) action.xact.emplace(std::move(xact));
  co_return written;
}

template <class Detail>
Awaitable<void> run_commit(RecordStore<Detail> store, CommitAction<Detail> action, std::shared_ptr<void> held_locks,
                           std::shared_ptr<CommitOutcome> outcome) {
  auto writing = write_action(store.name(), action);
  APIResult<void> result = co_await std::move(writing);
  if (!result) {
    core_log(log::Level::Error, kCommitLogFacility, store.settings().log_key, [&] {
      return "Error committing record index: " + result.error().to_string() + "\n" + action.debug_text();
    });
  }
  {
    auto inner = store.lock_inner();
    inner->record_index.finish_commit_action(std::move(action));
  }
  // The caller's locks outlast the finishing.
  held_locks.reset();
  outcome->complete(std::move(result), nullptr);
}

// The caller's side. The wait has no cancellation slot: a caller that is
// cancelled meanwhile still waits for the end, and meets its cancellation
// at its next suspension point.
Awaitable<APIResult<void>> await_outcome(std::shared_ptr<CommitOutcome> outcome) {
  auto ready = [&outcome] { return outcome->done; };
  auto waiting = outcome->waiters.async_wait(
      std::monostate{}, ready, [] {}, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await std::move(waiting);
  std::unique_lock lock(outcome->mutex);
  if (outcome->fault) std::rethrow_exception(outcome->fault);
  co_return std::move(*outcome->result);
}

}  // namespace

void set_commit_fault_for_testing(std::optional<CommitFaultForTesting> fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault_set.store(fault.has_value(), std::memory_order_release);
  g_fault = std::move(fault);
}

namespace record_store_detail {

template <class Detail>
Awaitable<APIResult<void>> commit_action(const RecordStore<Detail>& store, CommitAction<Detail> action,
                                         std::shared_ptr<void> held_locks) {
  auto outcome = std::make_shared<CommitOutcome>();
  // The task owns the action from here; it is scheduled, not run inline.
  asio::co_spawn(current_executor(), run_commit<Detail>(store, std::move(action), std::move(held_locks), outcome),
                 [outcome](std::exception_ptr fault) {
                   if (!fault) return;
                   // A broken invariant goes to whoever waits, or ends the
                   // thread when nobody does any more.
                   const bool awaited = outcome.use_count() > 1;
                   outcome->complete(std::nullopt, fault);
                   if (!awaited) std::rethrow_exception(fault);
                 });
  return await_outcome(std::move(outcome));
}

template Awaitable<APIResult<void>> commit_action(const RecordStore<LocalRecordDetail>&,
                                                  CommitAction<LocalRecordDetail>, std::shared_ptr<void>);
template Awaitable<APIResult<void>> commit_action(const RecordStore<RemoteRecordDetail>&,
                                                  CommitAction<RemoteRecordDetail>, std::shared_ptr<void>);

}  // namespace record_store_detail

}  // namespace lumerk
