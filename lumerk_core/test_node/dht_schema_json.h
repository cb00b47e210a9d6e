// The JSON form in which lumerk-test-node is given a DHT record's schema:
// one object with one member naming the kind,
//
//   {"DFLT": {"o_cnt": 1}}
//   {"SMPL": {"o_cnt": 1, "members": [{"m_key": "LMK0:...", "m_cnt": 2}]}}
//
// counts as whole numbers from 0 to 65535, a member key as a public key's
// text (the kind LMK0, or the base64url alone). Every member is required;
// an unknown or repeated member, or deeper nesting, is refused, and so is
// a schema the record rules refuse (too few or too many subkeys, ...).
#pragma once

#include <string>
#include <string_view>

#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_tools/result.h"

namespace lumerk::test_node {

// The schema `text` describes; the error says what is wrong with it.
Result<DHTSchema, std::string> schema_from_json(std::string_view text);

}  // namespace lumerk::test_node
