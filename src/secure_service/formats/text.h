// Text helpers of the messenger. Every length limit counts Unicode scalar
// values, never bytes or UTF-16 units; trimming removes the characters of
// the Unicode White_Space property. The texts given are valid UTF-8. No
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/text_checks.h"

namespace messenger {

// The number of Unicode scalar values of `text` (the toolkit's count, which
// the sealing primitives use too).
using lumerk::char_count;

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The first `n` scalar values of `text` (all of it when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t n);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// `text` for one line of a log: CR and LF as the two characters "\r" and
// "\n"; every other byte as it is. Works on bytes, so any text is taken.
std::string escape_line_breaks(std::string_view text);
// The same, and every other control character (general category Cc) as
// "\x" and two lowercase hex digits (C0 and DEL) or "\u00" and two (C1,
// whose UTF-8 form is the byte C2 and one of 80 to 9F), so that text from
// elsewhere cannot break a log line, forge one or drive a terminal.
std::string escape_control_characters(std::string_view text);

// Decodes the scalar value that starts at `pos` of a valid UTF-8 text and
// moves `pos` past it.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The whole text is one optional "+" or "-" followed by one or more ASCII
// digits whose value fits a signed 64-bit integer; anything else (blanks,
// other characters, a lone sign, an empty text, overflow) is none.
std::optional<int64_t> parse_decimal_i64(std::string_view text);

}  // namespace messenger
