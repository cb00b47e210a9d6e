// The route store's persisted document and the records nested in it
// (compact JSON, members in this order; typed keys as their text, 64-bit
// values as decimal text):
//   RouteSpecStoreContentData {"id_by_key":{PublicKey:RouteId,...},
//                              "details":{RouteId:RouteSetSpecDetail,...}}
//   RouteSetSpecDetail        {"route_set":{PublicKey:RouteSpecDetail,...},
//                              "directions":0..3,"stability":Stability,
//                              "orderings":0..3,"automatic":bool,
//                              "stats":RouteSetSpecDetailStats}
//   RouteSpecDetail           {"secret_key":SecretKey,"hops":[NodeId,...]}
//   RouteSetSpecDetailStats   {"created_ts":"..","transfer":TransferStatsDownUp,
//                              "latency":LatencyStats,
//                              "answer_by_ordering":[[SequenceOrdering,AnswerStats],...]}
//
// Every member is required but "answer_by_ordering" (an empty list). The
// two sets read as any number 0 to 255 of which the two low bits count. In
// a map a repeated key keeps the later value; the pairs of
// "answer_by_ordering" stay as written. The maps are written in key order.
//
// The secret keys are written in clear: the document is stored only in the
// route store's table, which the table store encrypts.
#pragma once

#include <map>
#include <string_view>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/routing_table/route_spec_store/route_set_spec_detail.h"

namespace lumerk {

struct RouteSpecStoreContentData {
  std::map<PublicKey, RouteId> id_by_key;
  std::map<RouteId, RouteSetSpecDetail> details;
};

void json_write(JsonWriter& w, const RouteSetSpecDetailStats& v);
JsonStatus json_read(const JsonValue& j, RouteSetSpecDetailStats& v);

// The records without a default value have codecs of their own.
template <>
struct JsonCodec<RouteSpecDetail> {
  static JsonResult<RouteSpecDetail> read(const JsonValue& j);
  static void write(JsonWriter& w, const RouteSpecDetail& v);
};
template <>
struct JsonCodec<RouteSetSpecDetail> {
  static JsonResult<RouteSetSpecDetail> read(const JsonValue& j);
  // The statistics are read under their lock.
  static void write(JsonWriter& w, const RouteSetSpecDetail& v);
};
template <>
struct JsonCodec<RouteSpecStoreContentData> {
  static JsonResult<RouteSpecStoreContentData> read(const JsonValue& j);
  static void write(JsonWriter& w, const RouteSpecStoreContentData& v);
};

// The stored document; a failure is Internal with the reader's text.
APIResult<RouteSpecStoreContentData> route_spec_store_content_from_json(std::string_view text);
std::string route_spec_store_content_to_json(const RouteSpecStoreContentData& content);

}  // namespace lumerk
