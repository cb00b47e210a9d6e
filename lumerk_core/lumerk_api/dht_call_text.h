// The texts of the DHT record operations' call log (routing_context.h):
// schemas, descriptors, key pairs, values and durations as their start and
// end events show them. No text here shows a secret: a key pair's secret
// half and a record key's encryption key are runs of "*", a descriptor's
// owner secret only present or absent, and a value's bytes appear only in
// the value's own debug form.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/core_types/values/set_dht_value_options.h"

namespace lumerk {

// "DFLT(DHTSchemaDFLT { o_cnt: 1 })" or "SMPL(DHTSchemaSMPL { o_cnt: 1,
// members: [DHTSchemaSMPLMember { m_key: ..., m_cnt: 2 }] })".
std::string dht_schema_call_text(const DHTSchema& schema);

// "DHTRecordDescriptor { key: LMK0:...:***, owner: LMK0:..., owner_secret:
// Some(<secret>) | None, schema: DFLT(...) }".
std::string dht_descriptor_call_text(const DHTRecordDescriptor& descriptor);

// "None", or "Some(" + the pair's text with its secret half masked + ")".
std::string optional_key_pair_call_text(const std::optional<KeyPair>& pair);

// "None", or "Some(" + the value's debug form + ")".
std::string optional_value_call_text(const std::optional<ValueData>& value);

// "None", or "Some(SetDHTValueOptions { writer: None | Some(<masked pair>),
// allow_offline: None | Some(AllowOffline(true | false)) })".
std::string set_options_call_text(const std::optional<SetDHTValueOptions>& options);

// The short form of a duration: from one second on whole seconds and a
// fraction followed by "s" ("5s", "1.5s"), below it "ms", "µs" or "ns" the
// same way ("200ms", "1.5ms", "3µs", "7ns").
std::string short_duration_text(std::chrono::nanoseconds duration);

// "None", or "Some(" + short_duration_text + ")".
std::string optional_duration_call_text(const std::optional<std::chrono::nanoseconds>& duration);

}  // namespace lumerk
