#include "lumerk_core/routing_table/route_spec_store/route_spec_store_content_json.h"

#include <array>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/net_base/types/types_json.h"
#include "lumerk_core/net_base/routes/safety_selection_json.h"
#include "lumerk_core/routing_table/buckets/stats_json.h"

namespace lumerk {

namespace {

constexpr std::array<std::string_view, 2> kContentDataFields = {"id_by_key", "details"};
constexpr std::array<std::string_view, 6> kRouteSetSpecDetailFields = {"route_set", "directions", "stability",
                                                                       "orderings", "automatic",  "stats"};
constexpr std::array<std::string_view, 2> kRouteSpecDetailFields = {"secret_key", "hops"};
constexpr std::array<std::string_view, 4> kRouteSetStatsFields = {"created_ts", "transfer", "latency",
                                                                  "answer_by_ordering"};

// The pairs as a list (PairMap's element rule, without merging).
JsonResult<std::vector<std::pair<SequenceOrdering, AnswerStats>>> read_answer_pairs(const JsonValue& j) {
  if (!j.is_array()) return err(json_invalid_type(j, "a sequence"));
  std::vector<std::pair<SequenceOrdering, AnswerStats>> out;
  out.reserve(j.items().size());
  for (const auto& pair : j.items()) {
    if (!pair.is_array()) return err(json_invalid_type(pair, "a tuple of size 2"));
    if (pair.items().size() != 2) return err(json_invalid_length(pair, pair.items().size(), "a tuple of size 2"));
    auto ordering = json_read_as<SequenceOrdering>(pair.items()[0]);
    if (!ordering) return err(std::move(ordering.error()));
    auto stats = json_read_as<AnswerStats>(pair.items()[1]);
    if (!stats) return err(std::move(stats.error()));
    out.emplace_back(*ordering, std::move(*stats));
  }
  return out;
}

}  // namespace

void json_write(JsonWriter& w, const RouteSetSpecDetailStats& v) {
  w.begin_object();
  json_write_field(w, "created_ts", v.created_ts, json_form::U64Text{});
  json_write_field(w, "transfer", v.transfer);
  json_write_field(w, "latency", v.latency);
  w.key("answer_by_ordering");
  w.begin_array();
  for (const auto& [ordering, stats] : v.answer_by_ordering) {
    w.begin_array();
    json_write_as(w, ordering);
    json_write_as(w, stats);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, RouteSetSpecDetailStats& v) {
  auto r = JsonRecordReader::open(j, "RouteSetSpecDetailStats", kRouteSetStatsFields);
  if (!r) return err(std::move(r.error()));
  RouteSetSpecDetailStats out;
  LUMERK_JSON_TRY(r->required(0, out.created_ts, json_form::U64Text{}));
  LUMERK_JSON_TRY(r->required(1, out.transfer));
  LUMERK_JSON_TRY(r->required(2, out.latency));
  if (const JsonValue* pairs = r->find(3)) {
    auto read = read_answer_pairs(*pairs);
    if (!read) return err(std::move(read.error()));
    out.answer_by_ordering = std::move(*read);
  }
  v = std::move(out);
  return {};
}

JsonResult<RouteSpecDetail> JsonCodec<RouteSpecDetail>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "RouteSpecDetail", kRouteSpecDetailFields);
  if (!r) return err(std::move(r.error()));
  auto secret = r->get<SecretKey>(0);
  if (!secret) return err(std::move(secret.error()));
  auto hops = r->get<std::vector<NodeId>>(1);
  if (!hops) return err(std::move(hops.error()));
  return RouteSpecDetail{std::move(*secret), std::move(*hops)};
}

void JsonCodec<RouteSpecDetail>::write(JsonWriter& w, const RouteSpecDetail& v) {
  w.begin_object();
  json_write_field(w, "secret_key", v.secret_key);
  json_write_field(w, "hops", v.hops);
  w.end_object();
}

JsonResult<RouteSetSpecDetail> JsonCodec<RouteSetSpecDetail>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "RouteSetSpecDetail", kRouteSetSpecDetailFields);
  if (!r) return err(std::move(r.error()));
  auto route_set = r->get<RouteSpecDetailMap>(0);
  if (!route_set) return err(std::move(route_set.error()));
  DirectionSet directions;
  LUMERK_JSON_TRY(r->required(1, directions));
  Stability stability = Stability::Reliable;
  LUMERK_JSON_TRY(r->required(2, stability));
  SequenceOrderingSet orderings;
  LUMERK_JSON_TRY(r->required(3, orderings));
  bool automatic = false;
  LUMERK_JSON_TRY(r->required(4, automatic));
  RouteSetSpecDetailStats stats;
  LUMERK_JSON_TRY(r->required(5, stats));
  return RouteSetSpecDetail::restore(std::move(*route_set), directions, stability, orderings, automatic,
                                     std::move(stats));
}

void JsonCodec<RouteSetSpecDetail>::write(JsonWriter& w, const RouteSetSpecDetail& v) {
  w.begin_object();
  json_write_field(w, "route_set", v.route_set());
  json_write_field(w, "directions", v.directions());
  json_write_field(w, "stability", v.stability());
  json_write_field(w, "orderings", v.orderings());
  json_write_field(w, "automatic", v.automatic());
  json_write_field(w, "stats", v.stats());
  w.end_object();
}

JsonResult<RouteSpecStoreContentData> JsonCodec<RouteSpecStoreContentData>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "RouteSpecStoreContentData", kContentDataFields);
  if (!r) return err(std::move(r.error()));
  RouteSpecStoreContentData out;
  LUMERK_JSON_TRY(r->required(0, out.id_by_key));
  auto details = r->get<std::map<RouteId, RouteSetSpecDetail>>(1);
  if (!details) return err(std::move(details.error()));
  out.details = std::move(*details);
  return out;
}

void JsonCodec<RouteSpecStoreContentData>::write(JsonWriter& w, const RouteSpecStoreContentData& v) {
  w.begin_object();
  json_write_field(w, "id_by_key", v.id_by_key);
  json_write_field(w, "details", v.details);
  w.end_object();
}

APIResult<RouteSpecStoreContentData> route_spec_store_content_from_json(std::string_view text) {
  auto read = read_json_text<RouteSpecStoreContentData>(text);
  if (!read) return err(LumerkAPIError::internal(read.error()));
  return std::move(*read);
}

std::string route_spec_store_content_to_json(const RouteSpecStoreContentData& content) {
  return serialize_json(content);
}

}  // namespace lumerk
