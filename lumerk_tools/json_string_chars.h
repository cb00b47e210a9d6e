// The characters of a JSON string as the compact writer escapes them: `"`
// and `\` get a backslash, \b \t \n \f \r their short forms, other control
// characters \u00xx in lower case; every other byte stands as it is. No
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumerk_tools/ascii_runs.h"
#include "lumerk_tools/json_tokens.h"

namespace lumerk {

// Writes the escape of `c` (a '"', a '\\' or a byte below 0x20) at `out`,
// which has room for six bytes; returns its length.
inline std::size_t write_json_escape(uint8_t c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\r': out[1] = 'r'; return 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 15];
      return 6;
  }
}

// Appends `text` as it stands between the quotes of a JSON string to `out`
// (anything with append(const char*, std::size_t)). With kCheckUtf8 every
// well-formed UTF-8 sequence is copied and every byte that starts none is
// dropped and its index given to `bad_byte`; without it bytes from 0x80 up
// are copied as they are, for a text its caller has checked.
template <bool kCheckUtf8, class Out, class BadByte>
void append_json_string_chars(Out& out, std::string_view text, BadByte&& bad_byte) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = json_plain_run(text.data() + i, text.size() - i, kCheckUtf8);
    out.append(text.data() + i, run);
    i += run;
    if (i >= text.size()) break;
    const auto c = static_cast<uint8_t>(text[i]);
    if constexpr (kCheckUtf8) {
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
          bad_byte(i);
          ++i;
        } else {
          out.append(text.data() + i, n);
          i += n;
        }
        continue;
      }
    }
    char escape[6];
    out.append(escape, write_json_escape(c, escape));
    ++i;
  }
}

}  // namespace lumerk
