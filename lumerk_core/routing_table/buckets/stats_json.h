// JSON forms of the statistics a routing-table entry keeps and the route
// store nests (members written in this order, compact; every 64-bit value is
// a decimal string, every count a JSON number):
//   LatencyStats        {"fastest","average","slowest","tm90","tm75","p90","p75"}
//   TransferStats       {"total","maximum","average","minimum"}
//   TransferStatsDownUp {"down","up"}
//   PeerStats           {"latency":LatencyStats|null,"transfer":TransferStatsDownUp}
//   RPCStats            {"messages_sent","messages_rcvd","recent_lost_questions",
//                        "last_question_ts","last_seen_ts","first_steady_answer_ts",
//                        "first_steady_lost_question_ts","failed_to_send","unreachable"}
//   AnswerStats         {"span","questions","answers","lost_questions",
//                        "steady_answers_maximum","steady_answers_average",
//                        "steady_answers_minimum","steady_lost_questions_maximum",
//                        "steady_lost_questions_average","steady_lost_questions_minimum"}
//
// Each reads as an object (unknown members skipped, a repeated one refused)
// or as the array of its values in member order. Missing values that read
// as defaults: the last four of LatencyStats (0, also as missing trailing
// array elements); both of PeerStats (no latency, zero transfers; its array
// may stop after any element); the four timestamps of RPCStats in the
// object form (none). Everything else is required.
#pragma once

#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/routing_table/buckets/answer_stats.h"
#include "lumerk_core/net_base/peers/rpc_stats.h"

namespace lumerk {

void json_write(JsonWriter& w, const LatencyStats& v);
JsonStatus json_read(const JsonValue& j, LatencyStats& v);
void json_write(JsonWriter& w, const TransferStats& v);
JsonStatus json_read(const JsonValue& j, TransferStats& v);
void json_write(JsonWriter& w, const TransferStatsDownUp& v);
JsonStatus json_read(const JsonValue& j, TransferStatsDownUp& v);
void json_write(JsonWriter& w, const PeerStats& v);
JsonStatus json_read(const JsonValue& j, PeerStats& v);
void json_write(JsonWriter& w, const RPCStats& v);
JsonStatus json_read(const JsonValue& j, RPCStats& v);
void json_write(JsonWriter& w, const AnswerStats& v);
JsonStatus json_read(const JsonValue& j, AnswerStats& v);

}  // namespace lumerk
