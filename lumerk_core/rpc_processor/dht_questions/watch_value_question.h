// What a WatchValue question brings back from one node, and the two time
// conversions of the question: the duration it asks for and the absolute
// end of the watch its answer grants. The question itself is
// `RPCProcessor::rpc_call_watch_value` (watch_value_question.cpp; the handler of
// received WatchValue questions lives with the other DHT handlers).
#pragma once

#include <cstdint>

#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct WatchValueAnswer {
  // The node was close enough to the record and looked at its watches;
  // it may still have refused the watch (expiration 0).
  bool accepted = false;
  // When the node's watch ends, on this node's clock; 0 when the node
  // granted no time (a refusal or a cancellation).
  Timestamp expiration_ts = 0;
  PeerList peers;
  // The node's id for the watch; 0 when it holds none.
  uint64_t watch_id = 0;
};

// The duration a question asks for: 0 for an expiration of 0 (the node's
// longest), else what is left of it at `now`, 0 once it has passed.
uint64_t watch_value_question_duration(Timestamp expiration, Timestamp now);

// The end of a granted watch: 0 for a duration of 0, else the question's
// send time plus half the measured latency plus the duration, each sum
// stopping at the largest timestamp.
Timestamp watch_value_answer_expiration(Timestamp send_ts, uint64_t latency_us, uint64_t duration);

}  // namespace lumerk
