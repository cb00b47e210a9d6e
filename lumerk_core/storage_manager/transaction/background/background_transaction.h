// Background transactions: short multi-record transactions the storage
// manager runs for its own maintenance. One run wraps a caller's action in
// a whole transaction life: the gate (no foreground transaction open and
// none active for 5 s), a probe of the members' locks that never waits,
// the member checks and temporary opens, a background begin with each
// member's stored operation signer, the action, and the teardown.
//
// The teardown rolls back whatever the action left open unless the action
// reports that it committed; when that rollback fails the transaction is
// still dropped here (its node transactions expire on their servers), so
// its records are free for plain sets and later runs. The members this
// run opened for itself are removed again on every way out, a run
// dropped half-way included; a run dropped after its begin also gets its
// transaction dropped and rolled back in the background.
//
// Lock order: the start-up lock (shared, for the whole run), the probe's
// shared holds on the members (handed to the begin), then the storage
// manager's `inner` for the checks and the opens, never across a
// co_await. The members' local records are read before `inner` is taken
// (the record store's lock is never held together with it). The teardown's rollback waits
// for the members' `TransactRollback` locks, which no caller of a run
// holds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

inline constexpr std::string_view kBackgroundDeferredText = "background transaction deferred for foreground activity";
inline constexpr std::string_view kBackgroundPeekContendedText = "background transaction set peek contended";
inline constexpr std::string_view kBackgroundMemberBusyPrefix =
    "background transaction member already in a transaction: ";
inline constexpr std::string_view kBackgroundTeardownFailedPrefix = "background transaction teardown rollback failed: ";

// What an action hands back: its output, and whether it finished the
// transaction itself (committed it), so that the teardown leaves it alone.
template <class T>
struct BackgroundActionResult {
  APIResult<T> output;
  bool committed = false;
};

// The action: called once with the members' record keys in member order
// (with the opened encryption key of a member that was open) and the
// begun transaction's handle.
template <class T>
using BackgroundAction =
    std::function<Awaitable<BackgroundActionResult<T>>(std::vector<RecordKey>, OutboundTransactionHandle)>;

// One run from its preparation to its teardown. Move-only; the last owner
// removes the temporary opens (only entries still as this run made them)
// and, when the transaction it began is still registered and the teardown
// never ran, drops it and rolls it back in the background. The start-up
// lock entry goes last.
class BackgroundTransactionRun {
 public:
  BackgroundTransactionRun(BackgroundTransactionRun&& other) noexcept;
  BackgroundTransactionRun& operator=(BackgroundTransactionRun&&) = delete;
  BackgroundTransactionRun(const BackgroundTransactionRun&) = delete;
  ~BackgroundTransactionRun();

  const std::vector<RecordKey>& record_keys() const { return record_keys_; }
  OutboundTransactionHandle handle() const { return *handle_; }

  // The teardown: rolls the transaction back unless `committed` (nothing
  // when it is gone); a failed rollback is logged at debug under "stor"
  // and the transaction dropped all the same.
  Awaitable<void> teardown(bool committed);

 private:
  friend Awaitable<APIResult<BackgroundTransactionRun>> prepare_background_transaction(std::shared_ptr<StorageManager>,
                                                                                       TransactionMembership,
                                                                                       RecordKey);
  BackgroundTransactionRun(StartupLockEnterGuard entered, std::shared_ptr<StorageManager> storage_manager);
  void remove_temporary_opens();
  void abandon_transaction();

  std::optional<StartupLockEnterGuard> entered_;
  std::shared_ptr<StorageManager> storage_manager_;
  std::vector<std::pair<OpaqueRecordKey, OpenedRecord>> temporary_opens_;
  std::vector<RecordKey> record_keys_;
  std::optional<OutboundTransactionHandle> handle_;
  bool torn_down_ = false;
};

// Steps up to the begin: gate, probe, member checks, temporary opens and
// the background begin. Errors: NotInitialized (not started, stopping, or
// no local store); TryAgain kBackgroundDeferredText or
// kBackgroundPeekContendedText; Generic "triggering record missing for
// background transaction"; TryAgain kBackgroundMemberBusyPrefix + key;
// Generic "background transaction member has no local record: " + key or
// "background transaction member has no stored operation signer: " +
// key; the local store's; the begin's. On an error nothing of the run is
// left behind.
Awaitable<APIResult<BackgroundTransactionRun>> prepare_background_transaction(
    std::shared_ptr<StorageManager> storage_manager, TransactionMembership membership, RecordKey triggering);

// A whole run over the members of `membership` (its own operation signer
// is not used), `triggering` lending its safety selection to members that
// are not open. The action's output, or the first error of the
// preparation.
template <class T>
Awaitable<APIResult<T>> background_transaction(std::shared_ptr<StorageManager> storage_manager,
                                               TransactionMembership membership, RecordKey triggering,
                                               BackgroundAction<T> action) {
  auto preparing =
      prepare_background_transaction(std::move(storage_manager), std::move(membership), std::move(triggering));
  APIResult<BackgroundTransactionRun> run = co_await std::move(preparing);
  if (!run) co_return err(std::move(run.error()));
  auto acting = action(run->record_keys(), run->handle());
  BackgroundActionResult<T> acted = co_await std::move(acting);
  auto tearing_down = run->teardown(acted.committed);
  co_await std::move(tearing_down);
  co_return std::move(acted.output);
}

}  // namespace lumerk
