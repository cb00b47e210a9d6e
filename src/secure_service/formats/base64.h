// The two Base64 forms of the messenger. Byte strings inside its JSON
// records are standard Base64 with "=" padding; texts that users paste use
// base64url without padding. Both decoders are strict: only the form's own
// alphabet, padding exactly as the encoder writes it, zero spare bits, and
// no white space anywhere. No locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_tools/result.h"

namespace messenger {

std::string encode_base64(std::span<const uint8_t> bytes);
// The same text, written over `out` (whose room is kept).
void assign_base64(std::string& out, std::span<const uint8_t> bytes);
lumerk::Result<std::vector<uint8_t>, lumerk::Base64DecodeError> decode_base64(std::string_view text);

std::string encode_base64url(std::span<const uint8_t> bytes);
lumerk::Result<std::vector<uint8_t>, lumerk::Base64DecodeError> decode_base64url(std::string_view text);

// A 32-byte public key from its standard Base64 text, white space around it
// trimmed: "Secure public key is invalid." when the rest does not decode,
// "Secure public key must be exactly 32 bytes." when it decodes to another
// length.
lumerk::Result<std::vector<uint8_t>, std::string> parse_secure_public_key(std::string_view text);

}  // namespace messenger
