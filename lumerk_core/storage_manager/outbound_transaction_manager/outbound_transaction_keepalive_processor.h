// The keepalives of the node transactions of this node's outbound
// transactions. A node that accepted a begin keeps its transaction only
// until an expiration it renews whenever it hears from us; the processor
// sends each node transaction a TransactCommand `Get` without subkey about
// three round trips before the node's last reported expiration (never
// sooner than a tenth and never later than a third of `ttl` after the
// previous one), records the fresh expiration and round trip, and
// schedules the next one.
//
// The manager makes and starts one processor at its start-up, registers a
// keepalive for every new node transaction and stops the processor with
// the future of its shut-down. The processor runs one task of its own
// (`transaction_keepalive_processor`): once a turn it starts the due
// keepalives (`dispatch_due_keepalives`), then waits for a finished
// exchange, the earliest deadline, a new keepalive or the stop. A
// keepalive ends when it is removed (its node transaction finished or
// dropped), when its node answers without keeping the transaction, or when
// recording a result fails.
//
// Locks, in the order they nest: the storage manager's `inner`, then the
// deadline map's mutex, then one keepalive's state mutex. The task never
// holds two at once and none across a co_await.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/node_transaction.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

// What one keepalive sends; never changed once made.
struct OutboundTransactionKeepaliveParams {
  LocalNodeTransactionId lnxid;
  OpaqueRecordKey opaque_record_key;
  RemoteNodeTransactionId rnxid;
  Destination dest;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

// What one keepalive learnt; under its own mutex.
struct OutboundTransactionKeepaliveState {
  std::mutex mutex;
  std::optional<TimestampDuration> opt_last_rtt;  // under mutex
  std::optional<Timestamp> opt_last_expiration;   // under mutex
  bool dead = false;                              // under mutex; never scheduled or sent again
};

struct OutboundTransactionKeepalive {
  std::shared_ptr<const OutboundTransactionKeepaliveParams> params;
  std::shared_ptr<OutboundTransactionKeepaliveState> state;

  // "OutboundTransactionKeepalive { lnxid: ..., rnxid: ..., record: ... }"
  std::string debug_text() const;
};

// Every scheduled keepalive, by when it is due (keepalives due at the same
// microsecond share a list, in the order they were added).
struct OutboundTransactionKeepaliveDeadlines {
  TransactionRegistry registry;
  std::map<Timestamp, std::vector<OutboundTransactionKeepalive>> deadlines;
  // The scheduling horizon: twice the RPC time-out.
  TimestampDuration ttl = 0;
};

// The deadline map with its mutex, shared by the processor, its task and
// the manager.
struct OutboundTransactionKeepaliveSchedule {
  std::mutex mutex;
  OutboundTransactionKeepaliveDeadlines deadlines;  // under mutex
};

// What one keepalive exchange brought back: no answer (both none), an
// answer keeping the transaction (an expiration and the round trip), or an
// answer without keeping it (the round trip alone).
struct OutboundTransactionKeepaliveReply {
  std::optional<Timestamp> opt_expiration;
  std::optional<TimestampDuration> opt_rtt;
  friend bool operator==(const OutboundTransactionKeepaliveReply&, const OutboundTransactionKeepaliveReply&) = default;
};
// The reply, or the text of an error that kept the question from being
// made.
using OutboundTransactionKeepaliveOutcome = Result<OutboundTransactionKeepaliveReply, std::string>;

// One started keepalive: the registry it reaches the node through and the
// keepalive it sends.
struct OutboundTransactionKeepaliveJob {
  TransactionRegistry registry;
  OutboundTransactionKeepalive keepalive;
};
// The exchange of one job; `send_transaction_keepalive` outside tests.
using OutboundTransactionKeepaliveExchange =
    std::function<Awaitable<OutboundTransactionKeepaliveOutcome>(OutboundTransactionKeepaliveJob)>;
// A finished job: its keepalive and the outcome of its exchange.
struct OutboundTransactionKeepaliveJobResult {
  OutboundTransactionKeepalive keepalive;
  OutboundTransactionKeepaliveOutcome outcome;
};
// The running jobs of the processor's task, run together on its strand.
using OutboundTransactionKeepaliveJobs = TaskGroup<OutboundTransactionKeepaliveJobResult>;

// --- the dispatch (outbound_transaction_keepalive_dispatch.cpp) ---

// With the deadline map locked: takes every keepalive due before `now` +
// 1000 µs (saturating), by ascending deadline and within one deadline in
// insertion order; the later deadlines stay.
std::vector<OutboundTransactionKeepalive> take_due_keepalives(OutboundTransactionKeepaliveDeadlines& deadlines,
                                                              Timestamp now);
// With the deadline map locked: puts a live keepalive at its next
// deadline. Without a reported expiration that is `now` + ttl/3; with an
// expiration E it is E − 3 × rtt (ttl/10 without a measured rtt; 0 when
// the margin passes E), but never before `now` + ttl/10 nor after `now` +
// ttl/3. Additions saturate, divisions round down. A dead keepalive is
// released.
void schedule_keepalive(OutboundTransactionKeepaliveDeadlines& deadlines, OutboundTransactionKeepalive keepalive,
                        Timestamp now);
// One turn of the task's dispatch: takes the due keepalives, drops the
// dead ones for good, and puts each live one back at its next deadline
// before its job is made with `exchange` and added to `running`, in the
// order taken.
void dispatch_due_keepalives(const TransactionRegistry& registry, OutboundTransactionKeepaliveSchedule& schedule,
                             const OutboundTransactionKeepaliveExchange& exchange,
                             OutboundTransactionKeepaliveJobs& running);

// --- one job (outbound_transaction_keepalive_job.cpp) ---

// The TransactCommand `Get` without subkey to the keepalive's node: an RPC
// error's text; no answer; or the answer's expiration (none when the node
// no longer holds the transaction) with the round trip since the start (0
// when the clock went back). Needs the registry's RPC processor.
Awaitable<OutboundTransactionKeepaliveOutcome> send_transaction_keepalive(OutboundTransactionKeepaliveJob job);
// A reply handed on: with an expiration, it is stored in the keepalive
// (with the round trip when measured) and in the node transaction through
// the registry's storage manager (under its `inner`); a node transaction
// that is gone or past Begin loses its keepalives (a failure is logged at
// debug level "Keepalive result recording failed: keepalive=..."). An
// answer without expiration removes the node transaction's keepalives; no
// answer changes nothing.
void record_keepalive_result(const TransactionRegistry& registry, const OutboundTransactionKeepalive& keepalive,
                             const OutboundTransactionKeepaliveReply& reply,
                             OutboundTransactionKeepaliveSchedule& schedule);

class OutboundTransactionKeepaliveProcessor {
 public:
  // An empty deadline map with ttl = the RPC time-out × 2000 µs, a new
  // channel, no task. `exchange` replaces the network exchange (tests).
  static std::shared_ptr<OutboundTransactionKeepaliveProcessor> create(
      const LumerkComponentRegistry& registry, OutboundTransactionKeepaliveExchange exchange = {});
  OutboundTransactionKeepaliveProcessor(TransactionRegistry registry, OutboundTransactionKeepaliveExchange exchange);
  ~OutboundTransactionKeepaliveProcessor();

  // Spawns the task on the current runtime (replacing a running one,
  // which is told to stop).
  void start();
  // A keepalive for a new node transaction, due before `expiration`;
  // nothing when that has already come.
  void add_keepalive(OutboundTransactionKeepaliveParams params, Timestamp expiration);
  // Tells the task to end; completes when it has ended. The scheduled
  // keepalives stay in the map.
  Awaitable<void> stop();

  // Runs `f` on the deadline map with its mutex held.
  template <class F>
  decltype(auto) with_deadlines(F&& f) {
    std::lock_guard lock(schedule_->mutex);
    return std::forward<F>(f)(schedule_->deadlines);
  }

 private:
  using NewKeepalive = std::pair<OutboundTransactionKeepalive, Timestamp>;

  TransactionRegistry registry_;
  OutboundTransactionKeepaliveExchange exchange_;
  std::shared_ptr<OutboundTransactionKeepaliveSchedule> schedule_;
  std::optional<UnboundedSender<NewKeepalive>> sender_;        // set once, by the constructor
  std::shared_ptr<UnboundedReceiver<NewKeepalive>> receiver_;  // read by the task
  std::mutex task_mutex_;
  std::optional<MustJoinHandle<void>> jh_;  // under task_mutex_
  std::optional<StopSource> stop_source_;   // under task_mutex_
};

// With the deadline map locked: removes every keepalive of `lnxid`, marks
// each one dead, and drops the deadlines left with no keepalive. The other
// keepalives keep their order.
void remove_node_transaction_keepalives(OutboundTransactionKeepaliveDeadlines& deadlines, LocalNodeTransactionId lnxid);

}  // namespace lumerk
