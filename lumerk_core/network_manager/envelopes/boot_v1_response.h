// The answer to a "B01T" direct bootstrap request: the version-1 bootstrap
// record texts and the peer infos of the nodes they name, as far as the
// answering node has them. Exchanged only, never stored. Its JSON form:
//   {"records":["<record text>",...],"peers":[PeerInfo,...]}
// read as a record (object or two-element array, both members required,
// unknown members skipped), with nothing but blanks after it. The reader
// checks the shape only (see peer_info_json.h): the record texts are
// checked and the peer infos verified by the bootstrap.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/net_base/peers/peer_info_json.h"

namespace lumerk {

struct BootV1Response {
  std::vector<std::string> records;
  std::vector<SharedPeerInfo> peers;

  // The records, and the peer infos by content.
  friend bool operator==(const BootV1Response& a, const BootV1Response& b);
};

void json_write(JsonWriter& w, const BootV1Response& r);
JsonStatus json_read(const JsonValue& j, BootV1Response& r);

// The whole text as one answer; a failure is the ParseError of
// deserialize_json.
APIResult<BootV1Response> boot_v1_response_from_json(std::string_view text);

}  // namespace lumerk
