// A stand-in for the portable identity state that a pairing transfer
// carries, until the identity backup's own record replaces it: a JSON
// object whose `username`, `fingerprint` and `identitySecret` are texts
// (other members are skipped), kept with its exact text so that a writer
// embeds it unchanged. No locks.
#pragma once

#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/codec/record_codec.h"

namespace messenger {

struct PortableIdentityState {
  std::string username;
  std::string fingerprint;
  std::string identity_secret;
  // The state's JSON text exactly as read, or as make_portable_identity_state wrote it.
  std::string json;
  bool operator==(const PortableIdentityState&) const = default;
};

// A state of the three texts, its JSON text written compactly.
lumerk::Result<PortableIdentityState, codec::WriteError> make_portable_identity_state(std::string username,
                                                                                      std::string fingerprint,
                                                                                      std::string identity_secret);

// Reads a state at the cursor (an object nesting at `depth`), keeping the
// bytes of `input` it spans.
codec::ReadResult<PortableIdentityState> read_portable_identity_state(codec::JsonCursor& in, std::string_view input,
                                                                      int depth);

// One document: the state, then only white space.
codec::ReadResult<PortableIdentityState> parse_portable_identity_state(std::string_view text);

}  // namespace messenger
