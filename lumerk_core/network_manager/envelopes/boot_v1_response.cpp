#include "lumerk_core/network_manager/envelopes/boot_v1_response.h"

#include <algorithm>
#include <array>

#include "lumerk_core/core_types/values/json_helpers.h"

namespace lumerk {

namespace {
constexpr std::array<std::string_view, 2> kFields = {"records", "peers"};
}  // namespace

bool operator==(const BootV1Response& a, const BootV1Response& b) {
  return a.records == b.records &&
         std::equal(a.peers.begin(), a.peers.end(), b.peers.begin(), b.peers.end(),
                    [](const SharedPeerInfo& x, const SharedPeerInfo& y) { return x && y ? *x == *y : x == y; });
}

void json_write(JsonWriter& w, const BootV1Response& r) {
  w.begin_object();
  json_write_field(w, kFields[0], r.records);
  json_write_field(w, kFields[1], r.peers);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, BootV1Response& out) {
  auto r = JsonRecordReader::open(j, "BootV1Response", kFields);
  if (!r) return err(std::move(r.error()));
  BootV1Response answer;
  LUMERK_JSON_TRY(r->required(0, answer.records));
  LUMERK_JSON_TRY(r->required(1, answer.peers));
  out = std::move(answer);
  return {};
}

APIResult<BootV1Response> boot_v1_response_from_json(std::string_view text) {
  return deserialize_json<BootV1Response>(text);
}

}  // namespace lumerk
