// A scripted transaction client for the DHT scenario: from one core it
// begins transactions on a record's holders with TransactBegin and drives
// them with TransactCommand, through the RPC processor's own senders,
// directly or over a safety route, and retries what the lossy links lost.
// It has no outbound transaction state of its own: every step is the
// test's. Beside it, the hostile core's transaction scripts (a foreign
// descriptor, borrowed ids, bad values, a fresh signer each begin) and
// what a holder's remote store holds of the inbound transactions.
//
// Tests that include this link what dht_scenario.h needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timer.h"

namespace lumerk::sim::testing {

using TransactBeginResult = RPCNetworkResult<Answer<TransactBeginAnswer>>;
using TransactCommandResult = RPCNetworkResult<Answer<TransactCommandAnswer>>;

inline SharedSignedValueDescriptor shared_descriptor(const DhtTestRecord& record) {
  return std::make_shared<const SignedValueDescriptor>(record.descriptor);
}
inline SharedSignedValueData shared_value(SignedValueData value) {
  return std::make_shared<const SignedValueData>(std::move(value));
}

// Whether the call got no answer at all (lost on the way, or refused
// without one).
template <class T>
bool unanswered(const RPCNetworkResult<T>& r) {
  return r && !r->is_value() && outcome(r) == "Timeout";
}

// The transaction id of an accepted begin; none otherwise.
inline std::optional<uint64_t> begun_id(const TransactBeginResult& r) {
  if (!r || !r->is_value() || !r->value().answer.accepted) return std::nullopt;
  return r->value().answer.transaction_id;
}
// An accepted begin that names no transaction and carries no descriptor:
// the node asks for the record's descriptor.
inline bool asks_for_descriptor(const TransactBeginResult& r) {
  return r && r->is_value() && r->value().answer.accepted && !r->value().answer.transaction_id &&
         !r->value().answer.descriptor;
}
// An accepted begin that names no transaction but carries a descriptor:
// the record holds as many transactions of the signer's class as it may.
inline bool limit_reached(const TransactBeginResult& r) {
  return r && r->is_value() && r->value().answer.accepted && !r->value().answer.transaction_id &&
         r->value().answer.descriptor;
}
// Whether the node answered that it holds the transaction.
inline bool valid(const TransactCommandResult& r) { return r && r->is_value() && r->value().answer.transaction_valid; }
// Whether the node answered that the transaction has ended and waits
// for its commit (or is otherwise still open).
inline bool still_open(const TransactCommandResult& r) { return valid(r) && r->value().answer.opt_expiration; }
// Whether the node answered that it holds no such transaction.
inline bool invalid(const TransactCommandResult& r) {
  return r && r->is_value() && !r->value().answer.transaction_valid;
}

// The `count` cores nearest the record's key, nearest first, leaving out
// the cores listed.
inline std::vector<std::size_t> closest_cores(DhtScenario& s, const OpaqueRecordKey& key, std::size_t count,
                                              const std::vector<std::size_t>& excluded) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < s.cores().size(); ++i)
    if (std::find(excluded.begin(), excluded.end(), i) == excluded.end()) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return hash_coordinate_distance(s.core(a).node_id().bytes(), key.bytes()) <
           hash_coordinate_distance(s.core(b).node_id().bytes(), key.bytes());
  });
  order.resize(std::min(count, order.size()));
  return order;
}

// A safety route of `hops` hops chosen by the sender, or the one given.
inline SafetySelection safety_route(uint64_t hops, std::optional<RouteId> preferred = std::nullopt,
                                    Sequencing sequencing = Sequencing::PreferUnordered) {
  return SafetySelection::safe(SafetySpec{std::move(preferred), hops, Stability::Reliable, sequencing});
}

// The calls run at once on the scenario (a refusal costs the question's
// time-out once, not once a call); their outcomes in order.
template <class T>
std::vector<T> run_at_once(DhtScenario& s, std::vector<Awaitable<T>> calls) {
  return s.cores().run([](std::vector<Awaitable<T>> calls) -> Awaitable<std::vector<T>> {
    std::vector<MustJoinHandle<T>> running;
    for (Awaitable<T>& call : calls) running.push_back(spawn("transact client call", std::move(call)));
    std::vector<T> out;
    for (MustJoinHandle<T>& r : running) out.push_back(co_await r.join());
    co_return out;
  }(std::move(calls)));
}

class TransactClient {
 public:
  // A client on `core` for `record`, signing its begins with `signer`
  // (the record's owner when none) and sending over `safety`.
  TransactClient(DhtScenario& s, SimCore& core, DhtTestRecord record, std::optional<KeyPair> signer = std::nullopt,
                 SafetySelection safety = SafetySelection::unsafe())
      : s_(s),
        core_(&core),
        record_(std::move(record)),
        signer_(signer.value_or(record_.owner)),
        safety_(std::move(safety)) {}

  SimCore& core() const { return *core_; }
  const DhtTestRecord& record() const { return record_; }
  void set_safety(SafetySelection safety) { safety_ = std::move(safety); }
  // PreferOrdered sends over streams, which the scenario's lossy links do
  // not drop.
  void set_sequencing(Sequencing sequencing) { sequencing_ = sequencing; }
  void set_signer(KeyPair signer) { signer_ = std::move(signer); }

  Destination destination(const SimCore& at) const {
    NodeRefFilter filter;
    filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
    return Destination::direct(FilteredNodeRef(node_ref(*core_, at), filter, sequencing_), safety_);
  }

  // One begin, sent once.
  TransactBeginResult begin_once(const SimCore& at, TransactDescriptorMode mode) const {
    const int64_t sent = sim_now_ms();
    TransactBeginResult got =
        s_.cores().run(core_->rpc()->rpc_call_transact_begin(destination(at), record_.key, std::move(mode), signer_));
    std::string seen = outcome(got);
    if (got && got->is_value()) {
      const TransactBeginAnswer& answer = got->value().answer;
      seen += !answer.accepted        ? " (refused)"
              : answer.transaction_id ? " (begun)"
              : answer.descriptor     ? " (at the signer's limit)"
                                      : " (asks for the descriptor)";
    }
    note("begin", sent, seen);
    return got;
  }
  // The copies sent by the last begin_sending_when_asked or set_end_commit,
  // each with what it got and when (simulated time), for a failure's text.
  const std::string& trail() const { return trail_; }

  // One command as a call of its own, to run beside others.
  Awaitable<TransactCommandResult> command_call(const SimCore& at, uint64_t id, TransactCommand command,
                                                std::optional<uint32_t> subkey = std::nullopt,
                                                SharedSignedValueData value = nullptr) const {
    return core_->rpc()->rpc_call_transact_command(destination(at), record_.key, shared_descriptor(record_), id,
                                                   command, std::nullopt, subkey, std::move(value));
  }
  // One command, sent once.
  TransactCommandResult command_once(const SimCore& at, uint64_t id, TransactCommand command,
                                     std::optional<uint32_t> subkey = std::nullopt,
                                     SharedSignedValueData value = nullptr) const {
    const int64_t sent = sim_now_ms();
    TransactCommandResult got = s_.cores().run(core_->rpc()->rpc_call_transact_command(
        destination(at), record_.key, shared_descriptor(record_), id, command, std::nullopt, subkey, std::move(value)));
    note(std::string(transact_command_text(command)), sent,
         outcome(got) + (valid(got)     ? " (valid)"
                         : invalid(got) ? " (invalid)"
                                        : ""));
    return got;
  }

  // The same, sent to every node in `at` at once; the outcomes in that
  // order.
  std::vector<TransactBeginResult> begin_at_once(const std::vector<const SimCore*>& at,
                                                 const TransactDescriptorMode& mode) const {
    std::vector<Awaitable<TransactBeginResult>> calls;
    for (const SimCore* node : at)
      calls.push_back(core_->rpc()->rpc_call_transact_begin(destination(*node), record_.key, mode, signer_));
    return run_at_once(s_, std::move(calls));
  }
  std::vector<TransactCommandResult> command_at_once(const std::vector<const SimCore*>& at,
                                                     const std::vector<uint64_t>& ids, TransactCommand command,
                                                     std::optional<uint32_t> subkey = std::nullopt,
                                                     SharedSignedValueData value = nullptr) const {
    std::vector<Awaitable<TransactCommandResult>> calls;
    for (std::size_t i = 0; i < at.size(); ++i)
      calls.push_back(core_->rpc()->rpc_call_transact_command(destination(*at[i]), record_.key,
                                                              shared_descriptor(record_), ids.at(i), command,
                                                              std::nullopt, subkey, value));
    return run_at_once(s_, std::move(calls));
  }

  // The begin, sent again while it goes unanswered (a lost answer leaves
  // a transaction behind that expires unused).
  // When a lost answer's transaction takes the signer's last place on the
  // record, the begin waits for it to expire and is sent once more.
  TransactBeginResult begin(const SimCore& at, TransactDescriptorMode mode) const {
    TransactBeginResult got = begin_once(at, mode);
    bool lost = false;
    for (int tries = 1; tries < kTries && unanswered(got); ++tries) {
      lost = true;
      got = begin_once(at, mode);
    }
    if (lost && limit_reached(got)) {
      s_.cores().run_for(kOrphanExpiryMs);
      got = begin_once(at, mode);
    }
    return got;
  }
  // The begin on a node that may lack the record: without the descriptor
  // first, then with it when the node asks for it. The id, or none.
  std::optional<uint64_t> begin_sending_when_asked(const SimCore& at) const {
    trail_.clear();
    const TransactBeginResult first = begin(at, TransactDescriptorMode::have(shared_descriptor(record_)));
    if (!asks_for_descriptor(first)) return begun_id(first);
    return begun_id(begin(at, TransactDescriptorMode::send(shared_descriptor(record_))));
  }

  // A command sent again while it goes unanswered. A commit whose answer
  // was lost finds the transaction gone when sent again: `settled` tells
  // the caller that the node may have carried out an earlier copy.
  TransactCommandResult command(const SimCore& at, uint64_t id, TransactCommand c,
                                std::optional<uint32_t> subkey = std::nullopt, SharedSignedValueData value = nullptr,
                                bool* resent = nullptr) const {
    TransactCommandResult got = command_once(at, id, c, subkey, value);
    for (int tries = 1; tries < kTries && unanswered(got); ++tries) {
      if (resent) *resent = true;
      got = command_once(at, id, c, subkey, value);
    }
    return got;
  }

  // The staged values, the end and the commit of transaction `id` on
  // `at`; an empty text when each step was valid, else what failed.
  std::string set_end_commit(const SimCore& at, uint64_t id,
                             const std::vector<std::pair<uint32_t, SignedValueData>>& values) const {
    trail_.clear();
    for (const auto& [subkey, value] : values) {
      const TransactCommandResult set = command(at, id, TransactCommand::Set, subkey, shared_value(value));
      if (!valid(set)) return "set " + std::to_string(subkey) + ": " + outcome(set) + trail_;
      if (set->value().answer.opt_value) return "set " + std::to_string(subkey) + ": not staged";
    }
    const TransactCommandResult end = command(at, id, TransactCommand::End);
    if (!valid(end)) return "end: " + outcome(end) + trail_;
    bool resent = false;
    const TransactCommandResult commit = command(at, id, TransactCommand::Commit, std::nullopt, nullptr, &resent);
    if (valid(commit) || (resent && invalid(commit))) return "";
    return "commit: " + outcome(commit) + trail_;
  }

 private:
  static int64_t sim_now_ms() { return TimerClock::now().time_since_epoch().count() / 1'000'000; }
  void note(const std::string& what, int64_t sent_ms, const std::string& got) const {
    trail_ += "\n  " + what + " sent at " + std::to_string(sent_ms) + " ms: " + got + " at " +
              std::to_string(sim_now_ms()) + " ms";
  }

  static constexpr int kTries = 4;
  // The holders' transaction time-out and one expiry tick.
  static constexpr uint32_t kOrphanExpiryMs = 11'000;

  DhtScenario& s_;
  SimCore* core_;
  DhtTestRecord record_;
  KeyPair signer_;
  SafetySelection safety_;
  Sequencing sequencing_ = Sequencing::PreferUnordered;
  mutable std::string trail_;
};

// --- what a holder holds ---

inline RemoteRecordStore remote_store(const SimCore& core) {
  return *registry_component<StorageManager>(core.context())->remote_record_store();
}
inline std::size_t inbound_transaction_count(const SimCore& core) {
  return remote_store(core).with_inner(
      [](const RecordStoreInner<RemoteRecordDetail>& in) { return in.inbound_transactions.transaction_count(); });
}
// The inbound transactions the holder keeps for the node `from`'s own id.
inline std::size_t inbound_transactions_of(const SimCore& core, const SimCore& from) {
  const InboundTransactionOrigin origin = InboundTransactionOrigin::direct(from.node_id());
  return remote_store(core).with_inner([&](const RecordStoreInner<RemoteRecordDetail>& in) {
    return in.inbound_transactions.origin_transaction_count(origin);
  });
}
// Whether the holder keeps the transaction `id` on the record.
inline bool holds_transaction(const SimCore& core, const OpaqueRecordKey& key, uint64_t id) {
  return remote_store(core).with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
    InboundTransactionList* list = in.inbound_transactions.record_transactions_get(key);
    return list && list->find(id);
  });
}
// When the holder's transaction `id` on the record expires; none when it
// holds no such transaction.
inline std::optional<Timestamp> transaction_expiration(const SimCore& core, const OpaqueRecordKey& key, uint64_t id) {
  return remote_store(core).with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) -> std::optional<Timestamp> {
    InboundTransactionList* list = in.inbound_transactions.record_transactions_get(key);
    const InboundTransaction* transaction = list ? list->find(id) : nullptr;
    if (!transaction) return std::nullopt;
    return transaction->expiration;
  });
}
inline bool holds_record(const SimCore& core, const OpaqueRecordKey& key) { return remote_store(core).has_record(key); }
// The holder's value of the subkey, read from its remote store.
inline std::optional<SignedValueData> held_value(DhtScenario& s, const SimCore& core, const OpaqueRecordKey& key,
                                                 uint32_t subkey) {
  APIResult<GetResult> got = s.cores().run(remote_store(core).get_subkey(key, subkey, false));
  if (!got || !got->opt_value || !*got->opt_value) return std::nullopt;
  return **got->opt_value;
}

// --- the hostile core's transaction scripts ---

// A descriptor of another owner (the hostile core's own record) for a key
// it does not own.
inline DhtTestRecord with_foreign_descriptor(const DhtTestRecord& target, const DhtTestRecord& own) {
  DhtTestRecord forged = target;
  forged.descriptor = own.descriptor;
  return forged;
}
// The value with its signature all zeros: never signed.
inline SignedValueData unsigned_value(const SignedValueData& value) {
  const std::vector<uint8_t> zeros(value.signature.bytes().size(), 0);
  return SignedValueData{value.value_data, Signature(value.signature.kind(), BareSignature(zeros))};
}

}  // namespace lumerk::sim::testing
