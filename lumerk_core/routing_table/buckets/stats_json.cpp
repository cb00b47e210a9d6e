#include "lumerk_core/routing_table/buckets/stats_json.h"

#include <array>

namespace lumerk {

namespace {

constexpr json_form::U64Text kStatsU64Text{};

constexpr std::array<std::string_view, 7> kLatencyFields = {"fastest", "average", "slowest", "tm90",
                                                            "tm75",    "p90",     "p75"};
constexpr std::array<std::string_view, 4> kTransferFields = {"total", "maximum", "average", "minimum"};
constexpr std::array<std::string_view, 2> kDownUpFields = {"down", "up"};
constexpr std::array<std::string_view, 2> kPeerStatsFields = {"latency", "transfer"};
constexpr std::array<std::string_view, 9> kRpcStatsFields = {
    "messages_sent", "messages_rcvd",          "recent_lost_questions",         "last_question_ts",
    "last_seen_ts",  "first_steady_answer_ts", "first_steady_lost_question_ts", "failed_to_send",
    "unreachable"};
constexpr std::array<std::string_view, 10> kAnswerStatsFields = {"span",
                                                                 "questions",
                                                                 "answers",
                                                                 "lost_questions",
                                                                 "steady_answers_maximum",
                                                                 "steady_answers_average",
                                                                 "steady_answers_minimum",
                                                                 "steady_lost_questions_maximum",
                                                                 "steady_lost_questions_average",
                                                                 "steady_lost_questions_minimum"};

}  // namespace

void json_write(JsonWriter& w, const LatencyStats& v) {
  const std::array<TimestampDuration, 7> values = {v.fastest, v.average, v.slowest, v.tm90, v.tm75, v.p90, v.p75};
  w.begin_object();
  for (std::size_t i = 0; i < values.size(); ++i) json_write_field(w, kLatencyFields[i], values[i], kStatsU64Text);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, LatencyStats& v) {
  auto r = JsonRecordReader::open(j, "LatencyStats", kLatencyFields);
  if (!r) return err(std::move(r.error()));
  LatencyStats out;
  LUMERK_JSON_TRY(r->required(0, out.fastest, kStatsU64Text));
  LUMERK_JSON_TRY(r->required(1, out.average, kStatsU64Text));
  LUMERK_JSON_TRY(r->required(2, out.slowest, kStatsU64Text));
  LUMERK_JSON_TRY(r->defaulted(3, out.tm90, kStatsU64Text));
  LUMERK_JSON_TRY(r->defaulted(4, out.tm75, kStatsU64Text));
  LUMERK_JSON_TRY(r->defaulted(5, out.p90, kStatsU64Text));
  LUMERK_JSON_TRY(r->defaulted(6, out.p75, kStatsU64Text));
  v = out;
  return {};
}

void json_write(JsonWriter& w, const TransferStats& v) {
  const std::array<ByteCount, 4> values = {v.total, v.maximum, v.average, v.minimum};
  w.begin_object();
  for (std::size_t i = 0; i < values.size(); ++i) json_write_field(w, kTransferFields[i], values[i], kStatsU64Text);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, TransferStats& v) {
  auto r = JsonRecordReader::open(j, "TransferStats", kTransferFields);
  if (!r) return err(std::move(r.error()));
  TransferStats out;
  LUMERK_JSON_TRY(r->required(0, out.total, kStatsU64Text));
  LUMERK_JSON_TRY(r->required(1, out.maximum, kStatsU64Text));
  LUMERK_JSON_TRY(r->required(2, out.average, kStatsU64Text));
  LUMERK_JSON_TRY(r->required(3, out.minimum, kStatsU64Text));
  v = out;
  return {};
}

void json_write(JsonWriter& w, const TransferStatsDownUp& v) {
  w.begin_object();
  json_write_field(w, "down", v.down);
  json_write_field(w, "up", v.up);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, TransferStatsDownUp& v) {
  auto r = JsonRecordReader::open(j, "TransferStatsDownUp", kDownUpFields);
  if (!r) return err(std::move(r.error()));
  TransferStatsDownUp out;
  LUMERK_JSON_TRY(r->required(0, out.down));
  LUMERK_JSON_TRY(r->required(1, out.up));
  v = out;
  return {};
}

void json_write(JsonWriter& w, const PeerStats& v) {
  w.begin_object();
  json_write_field(w, "latency", v.latency);
  json_write_field(w, "transfer", v.transfer);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, PeerStats& v) {
  auto r = JsonRecordReader::open(j, "PeerStats", kPeerStatsFields);
  if (!r) return err(std::move(r.error()));
  PeerStats out;
  // Both values have defaults, in the array form too.
  LUMERK_JSON_TRY(r->defaulted(0, out.latency));
  LUMERK_JSON_TRY(r->defaulted(1, out.transfer));
  v = out;
  return {};
}

void json_write(JsonWriter& w, const RPCStats& v) {
  const json_form::Optional<json_form::U64Text> ts{};
  w.begin_object();
  json_write_field(w, "messages_sent", v.messages_sent);
  json_write_field(w, "messages_rcvd", v.messages_rcvd);
  json_write_field(w, "recent_lost_questions", v.recent_lost_questions);
  json_write_field(w, "last_question_ts", v.last_question_ts, ts);
  json_write_field(w, "last_seen_ts", v.last_seen_ts, ts);
  json_write_field(w, "first_steady_answer_ts", v.first_steady_answer_ts, ts);
  json_write_field(w, "first_steady_lost_question_ts", v.first_steady_lost_question_ts, ts);
  json_write_field(w, "failed_to_send", v.failed_to_send);
  json_write_field(w, "unreachable", v.unreachable);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, RPCStats& v) {
  auto r = JsonRecordReader::open(j, "RPCStats", kRpcStatsFields);
  if (!r) return err(std::move(r.error()));
  RPCStats out;
  LUMERK_JSON_TRY(r->required(0, out.messages_sent));
  LUMERK_JSON_TRY(r->required(1, out.messages_rcvd));
  LUMERK_JSON_TRY(r->required(2, out.recent_lost_questions));
  LUMERK_JSON_TRY(r->optional(3, out.last_question_ts, kStatsU64Text));
  LUMERK_JSON_TRY(r->optional(4, out.last_seen_ts, kStatsU64Text));
  LUMERK_JSON_TRY(r->optional(5, out.first_steady_answer_ts, kStatsU64Text));
  LUMERK_JSON_TRY(r->optional(6, out.first_steady_lost_question_ts, kStatsU64Text));
  LUMERK_JSON_TRY(r->required(7, out.failed_to_send));
  LUMERK_JSON_TRY(r->required(8, out.unreachable));
  v = out;
  return {};
}

void json_write(JsonWriter& w, const AnswerStats& v) {
  const std::array<uint32_t, 9> counts = {v.questions,
                                          v.answers,
                                          v.lost_questions,
                                          v.steady_answers_maximum,
                                          v.steady_answers_average,
                                          v.steady_answers_minimum,
                                          v.steady_lost_questions_maximum,
                                          v.steady_lost_questions_average,
                                          v.steady_lost_questions_minimum};
  w.begin_object();
  json_write_field(w, kAnswerStatsFields[0], v.span, kStatsU64Text);
  for (std::size_t i = 0; i < counts.size(); ++i) json_write_field(w, kAnswerStatsFields[i + 1], counts[i]);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, AnswerStats& v) {
  auto r = JsonRecordReader::open(j, "AnswerStats", kAnswerStatsFields);
  if (!r) return err(std::move(r.error()));
  AnswerStats out;
  std::array<uint32_t*, 9> counts = {&out.questions,
                                     &out.answers,
                                     &out.lost_questions,
                                     &out.steady_answers_maximum,
                                     &out.steady_answers_average,
                                     &out.steady_answers_minimum,
                                     &out.steady_lost_questions_maximum,
                                     &out.steady_lost_questions_average,
                                     &out.steady_lost_questions_minimum};
  LUMERK_JSON_TRY(r->required(0, out.span, kStatsU64Text));
  for (std::size_t i = 0; i < counts.size(); ++i) LUMERK_JSON_TRY(r->required(i + 1, *counts[i]));
  v = out;
  return {};
}

}  // namespace lumerk
