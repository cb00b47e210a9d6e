// Quoting of texts in the credential store: escape_text leaves a harmless
// text unchanged, puts one with shell-special characters in single quotes and
// rewrites one with quotes, backslashes, white space or invisible characters
// in double quotes with backslash escapes. unescape_text reverses all three
// forms: unescape_text(escape_text(v)) == v for every UTF-8 text v.
#pragma once

#include <string>
#include <string_view>

#include "credential_store/keyring_error.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// `text` is UTF-8; bytes that are not are copied through unchanged.
std::string escape_text(std::string_view text);

// Fails with KeyringError::Generic on a malformed escape or on input that is
// not UTF-8. An unclosed quote or a dangling backslash at the end is no error.
Result<std::string, KeyringError> unescape_text(std::string_view text);

// Whether escape_text writes the code point as \u{...}: the general
// categories Cc, Cf, Co, Zl, Zp and Zs.
bool is_escaped_category(char32_t c);

}  // namespace lumerk
