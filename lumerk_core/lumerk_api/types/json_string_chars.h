// The characters of a JSON string as the compact writer escapes them: `"`
// and `\` get a backslash, \b \t \n \f \r their short forms, other control
// characters \u00xx in lower case; every other byte stands as it is. No
// locks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumerk {

// Writes the start of `text` as it stands between the quotes of a JSON
// string at `out`: as much as fits before `end`, each escape whole. Bytes
// from 0x80 up are copied as they are: the caller has checked the text as
// UTF-8 or has its own rule for bad bytes. With room for six bytes or
// more, at least one byte of a nonempty text is taken.
struct JsonCharsWritten {
  char* end;          // where the writing stopped
  std::size_t taken;  // the bytes of `text` written
};
JsonCharsWritten write_json_string_chars(char* out, char* end, std::string_view text);

// Appends `text` to `out` as write_json_string_chars writes it.
void append_json_string_chars(std::string& out, std::string_view text);

}  // namespace lumerk
