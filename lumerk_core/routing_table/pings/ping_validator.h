// routing_table/pings/: the pings that keep the table's entries known: the
// reasons a node is pinged, the validator that chooses and sends them and the
// validation of the answers.
//
// The ping validation processor's bookkeeping: the keys waiting and in
// flight (a key is in at most one of them, so one destination is never
// pinged twice at once for the same reason), the waiting validations by
// kind and priority (first in, first out within one priority), and the
// per-kind counts of validations in flight. Owned by the processor task
// alone; no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

class PingValidatorState {
 public:
  // False, and the validation dropped, when its key is waiting or in flight.
  bool add(PingValidation validation);
  // Each in batch order; the keys of the accepted ones, in order.
  std::vector<PingValidationKey> add_batch(std::vector<PingValidation> batch);
  // Takes waiting validations, kind by kind and lowest priority first, up
  // to each kind's limit of validations in flight; their keys move to in
  // flight. The caller starts their status questions.
  std::vector<PingValidation> start_validations();
  // One finished validation: its key leaves in flight, and its completion,
  // when it has one, is called with the result; its follow-ups are added
  // (duplicates dropped the same way).
  void complete(PingValidation validation, PingStatusResult result);

  // Validations waiting, over all kinds and priorities.
  std::size_t queued_count() const;
  // Validations in flight, over all kinds.
  std::size_t in_flight_count() const;
  std::size_t in_flight_count(PingValidationKind kind) const;
  // "Ping validation processor stopped. 5 queued, 2 in-flight remaining."
  std::string stopped_text() const;

 private:
  std::unordered_set<PingValidationKey, PingValidationKeyHash> queued_;
  std::unordered_set<PingValidationKey, PingValidationKeyHash> in_flight_;
  std::map<PingValidationKind, std::map<uint64_t, std::deque<PingValidation>>> pending_;
  std::map<PingValidationKind, std::size_t> in_flight_count_;
};

// The processor's body: takes batches from `receiver`, keeps the limits and
// asks `status` for each started validation, until the queue closes or
// `stop` fires. Logs what it accepted ("rtab::state::ping") and, at its
// end, what was left ("rtab"); what was left is dropped, running status
// questions cancelled.
Awaitable<void> run_ping_validation_processor(StopToken stop, UnboundedReceiver<PingValidationBatch> receiver,
                                              std::shared_ptr<PingStatusCaller> status, std::string log_key);

}  // namespace lumerk
