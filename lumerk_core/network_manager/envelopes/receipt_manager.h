// The receipts this node issued and still waits for: each is matched by its
// nonce when it comes back, tells its waiting party how it came back, and
// expires on the first tick after its time is up. Every record ends in
// exactly one event: returned, expired, or cancelled (dropped unresolved).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/envelope_format/receipt/receipt.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_tools/must_join_single_future.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

// How a receipt came back.
struct ReceiptReturnedOutOfBand {
  // Where the bare receipt came from, as this node saw it (after the
  // sender's NAT); none when not known.
  std::optional<SocketAddress> from;
};
struct ReceiptReturnedInBand {
  // The node that sent the statement directly, narrowed to the protocol and
  // address type of the flow it came in on.
  FilteredNetworkNodeRef node;
};
struct ReceiptReturnedSafety {};
struct ReceiptReturnedPrivate {
  PublicKey private_route;  // this node's private route it arrived over
};
using ReceiptReturned =
    std::variant<ReceiptReturnedOutOfBand, ReceiptReturnedInBand, ReceiptReturnedSafety, ReceiptReturnedPrivate>;
// "OutOfBand", "InBand(node)", "Safety", "Private(key)"
std::string to_string(const ReceiptReturned& r);

// What the waiting party receives.
struct ReceiptEvent {
  enum class Kind : uint8_t { ReturnedOutOfBand, ReturnedInBand, ReturnedSafety, ReturnedPrivate, Expired, Cancelled };
  Kind kind;
  FilteredNetworkNodeRef node;             // ReturnedInBand
  std::optional<PublicKey> private_route;  // ReturnedPrivate
  std::optional<SocketAddress> from;       // ReturnedOutOfBand, when known

  static ReceiptEvent of(Kind k) { return ReceiptEvent{k, {}, std::nullopt, std::nullopt}; }
  static ReceiptEvent returned(const ReceiptReturned& how);
};

namespace detail {
struct ReceiptEventualState {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::optional<ReceiptEvent> value;
};
}  // namespace detail

// The waiting side of one receipt: completes with its one event.
class ReceiptWaiter {
 public:
  explicit ReceiptWaiter(std::shared_ptr<detail::ReceiptEventualState> s) : state_(std::move(s)) {}
  // Honours cancellation; may be awaited again after an abandoned wait.
  Awaitable<ReceiptEvent> wait() const;
  // The event, if it has arrived.
  std::optional<ReceiptEvent> try_get() const;

 private:
  std::shared_ptr<detail::ReceiptEventualState> state_;
};

// The resolving side: resolves once; dropped unresolved it resolves with
// Cancelled.
class ReceiptResolver {
 public:
  ReceiptResolver() : state_(std::make_shared<detail::ReceiptEventualState>()) {}
  ReceiptResolver(ReceiptResolver&&) noexcept = default;
  ReceiptResolver& operator=(ReceiptResolver&& o) noexcept;
  ~ReceiptResolver();

  ReceiptWaiter waiter() const { return ReceiptWaiter(state_); }
  void resolve(ReceiptEvent event);

 private:
  std::shared_ptr<detail::ReceiptEventualState> state_;
};

class ReceiptManager {
 public:
  ReceiptManager();

  // "Already started" as the report when it is started.
  Result<void, ErrorReport> startup() const;
  // Records an issued receipt until `expiration_ts` (monotonic clock). Not
  // started: the receipt is dropped and its waiter gets Cancelled at once.
  // A record of the same nonce is replaced (its waiter gets Cancelled).
  void record_single_shot_receipt(ReceiptRCP0 receipt, Timestamp expiration_ts, ReceiptResolver resolver) const;
  // Matches a returned receipt by nonce. It must carry the issuer id of the
  // record, which is this node's own: a receipt re-signed by anybody else
  // under a learned nonce matches nothing.
  Awaitable<NetworkResult<void>> handle_receipt(ReceiptRCP0 receipt, ReceiptReturned how) const;
  // Starts the timeout routine when the earliest expiry has passed.
  void tick() const;
  // Ends the timeout routine and waits for it; records stay.
  Awaitable<void> cancel_tasks() const;
  // Drops every record (their waiters get Cancelled) and stops.
  Awaitable<void> shutdown() const;

  // The earliest expiry of the records held.
  std::optional<Timestamp> next_oldest_ts() const;
  std::size_t record_count() const;

 private:
  struct Record {
    std::mutex mutex;
    std::optional<ReceiptResolver> callback;
    ReceiptRCP0 receipt;
    Timestamp expiration_ts;
    uint32_t expected_returns = 1;
    uint32_t returns_so_far = 0;
    Record(ReceiptRCP0 r, Timestamp e, ReceiptResolver cb)
        : callback(std::move(cb)), receipt(std::move(r)), expiration_ts(e) {}
  };
  struct NonceLess {
    bool operator()(const Nonce& a, const Nonce& b) const { return a < b; }
  };
  struct Inner {
    std::optional<Timestamp> next_oldest_ts;
    MustJoinSingleFuture<bool> timeout_task;
    std::map<Nonce, std::shared_ptr<Record>, NonceLess> records_by_nonce;
    std::optional<StopSource> stop_source;
  };
  struct Shared {
    std::mutex mutex;
    Inner inner;
    StartupLock startup_lock;
  };

  static void update_next_oldest(Inner& inner);
  static Awaitable<bool> timeout_routine(std::shared_ptr<Shared> shared, Timestamp now, StopToken stop);

  std::shared_ptr<Shared> shared_;
};

}  // namespace lumerk
