// Small text checks shared by the network helpers and the messenger: UTF-8
// validation with the position of the first bad sequence, lossy UTF-8
// decoding, the length of a text in Unicode scalar values, and strict
// decimal parsing of unsigned 16-bit numbers (ports).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace lumerk {

// Where a byte string stops being UTF-8. `error_len` is absent when the text
// ends inside a sequence that could still have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3",
  // "incomplete utf-8 byte sequence from index 3".
  std::string to_string() const;
  bool operator==(const Utf8Error&) const = default;
};

// Nothing when `bytes` is valid UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
std::optional<Utf8Error> utf8_check(std::span<const uint8_t> bytes);
inline std::optional<Utf8Error> utf8_check(std::string_view text) {
  return utf8_check(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// `bytes` as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

// The number of Unicode scalar values of `text`, a valid UTF-8 text.
std::size_t char_count(std::string_view text);

enum class ParseIntError : uint8_t { Empty, InvalidDigit, PosOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view parse_int_error_text(ParseIntError e);

// An unsigned 16-bit decimal number: one leading "+" is allowed; the empty
// text and a lone sign are errors; digits are read left to right and the
// first non-digit or the first overflow decides the error.
Result<uint16_t, ParseIntError> parse_u16(std::string_view text);

}  // namespace lumerk
