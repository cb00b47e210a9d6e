// The text forms the database stores and matches keys in, and the parse of
// the control row. All of them are pure functions of their input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumerk {

// The same alias as the crypto layer's byte buffers.
using ByteBuffer = std::vector<uint8_t>;

// Key text form: printable ASCII other than "$" stays as it is; every other
// byte, "$" included, becomes "$" and two upper-case hexadecimal digits.
std::string encode_key(std::span<const uint8_t> key);

// The inverse of encode_key. Any byte other than "$" stands for itself; a "$"
// must be followed by two hexadecimal digits of either case. Nothing when the
// text breaks that rule.
std::optional<ByteBuffer> decode_key(std::string_view text);

// The LIKE pattern of a key prefix: its encode_key form with "%", "_" and "\"
// escaped by "\". The caller appends the final "%" (room for it is reserved).
std::string like_prefix_pattern(std::span<const uint8_t> prefix);

// A control value: an optional "+", then one or more decimal digits, with no
// other character and no overflow of 32 bits.
std::optional<uint32_t> parse_control_u32(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace lumerk
