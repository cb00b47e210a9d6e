// The token reader under both JSON readers (the persisted forms' value
// tree and the messenger's record codec): blanks, string bodies with their
// escapes, numbers and the three words, read strictly by RFC 8259 from a
// byte position that each call moves on. The containers, the nesting and
// the error texts are the readers' own: a failed token says only what
// stopped it and at which byte, and each reader words that as it always
// has. Plain functions over the caller's input; no state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace lumerk {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4 for
// a lead byte >= 0x80 that starts one), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

enum class JsonTokenFault : uint8_t {
  End,                  // the input ended inside the token
  ControlCharacter,     // a raw byte below 0x20 in a string
  InvalidUtf8,          // a byte >= 0x80 that starts no well-formed sequence
  InvalidEscape,        // a backslash before a byte that starts no escape
  InvalidHexDigit,      // a \u escape with a byte that is no hex digit
  LoneLowSurrogate,     // \uDC00 to \uDFFF with no high half before it
  MissingLowSurrogate,  // a high half not followed by "\u"
  InvalidLowSurrogate,  // a high half followed by a \u escape that is no low half
  NoDigit,              // a number's sign, point or exponent without a digit after it
  LeadingZero,          // a number's integer part of two digits or more starting with 0
  WordMismatch,         // a byte that differs from true, false or null
};

struct JsonTokenError {
  JsonTokenFault fault = JsonTokenFault::End;
  // The byte that stopped the token: the input's size for End; the escape's
  // letter for InvalidEscape; the zero for LeadingZero; the byte after the
  // escape's digits for the three surrogate faults.
  std::size_t at = 0;
  // Faults inside an escape: its backslash.
  std::size_t escape_at = 0;
  // End and InvalidHexDigit inside \u digits: the first of those four.
  std::size_t hex_at = std::string_view::npos;
};

template <class T>
using JsonTokenResult = Result<T, JsonTokenError>;

// A number's integer part as written: its sign and magnitude, `overflow`
// when the magnitude does not fit 64 bits.
struct JsonInteger {
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
};

// Moves `pos` past space, tab, line feed and carriage return.
void skip_json_blanks(std::string_view in, std::size_t& pos);

// A string's body, `pos` just after its opening quote; on success `pos` is
// just after the closing one and `out` has the text appended with its
// escapes decoded to UTF-8 (a surrogate pair as one scalar). With
// `check_utf8` bytes >= 0x80 must form well-formed UTF-8; without, they are
// taken as they are (the caller checked the whole input).
JsonTokenResult<void> read_json_string_body(std::string_view in, std::size_t& pos, std::string& out, bool check_utf8);

// The optional minus and the integer part of a number at `pos`.
JsonTokenResult<JsonInteger> read_json_integer_part(std::string_view in, std::size_t& pos);
// The fraction and exponent that may follow an integer part at `pos`:
// true when there is neither.
JsonTokenResult<bool> read_json_number_rest(std::string_view in, std::size_t& pos);

// `word` ("true", "false" or "null") at `pos`.
JsonTokenResult<void> read_json_word(std::string_view in, std::size_t& pos, std::string_view word);

}  // namespace lumerk
