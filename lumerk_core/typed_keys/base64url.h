// Unpadded base64url (RFC 4648, section 5): the text form of every key,
// identifier and raw byte string of the network core. Only the canonical
// encoding of each byte string is accepted: no padding, no foreign
// characters, zero unused bits in the last character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"

namespace lumerk {

enum class Base64DecodeErrorKind : uint8_t { InvalidLength, InvalidSymbol, NonZeroTrailingBits };

struct Base64DecodeError {
  Base64DecodeErrorKind kind;
  std::size_t position;  // offset of the offending character

  // "invalid length at 5", "invalid symbol at 3", "non-zero trailing bits at 42"
  std::string text() const;
};

std::size_t base64url_encoded_length(std::size_t byte_count);
std::string display_base64url(std::span<const uint8_t> bytes);
void append_base64url(std::string& out, std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>, Base64DecodeError> decode_base64url_bytes(std::string_view text);

// Standard-alphabet unpadded base64, the B64 of password-hash strings.
std::string display_base64_standard(std::span<const uint8_t> bytes);

}  // namespace lumerk
