#include "credential_store/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "lumerk_tools/utf8_append.h"

namespace lumerk {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "credential_store/escape_table.inc"
};

// One decoded code point and the bytes it took; none on bytes that are not
// UTF-8 (the caller then takes one byte).
struct Decoded {
  char32_t cp;
  std::size_t len;
};

std::optional<Decoded> decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

std::string utf8_of(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

// Characters a shell would act on: the text goes in single quotes.
bool is_special(char32_t c) {
  switch (c) {
    case U' ':
    case U'!':
    case U'"':
    case U'#':
    case U'$':
    case U'&':
    case U'(':
    case U')':
    case U'*':
    case U';':
    case U'<':
    case U'>':
    case U'?':
    case U'[':
    case U'`':
    case U'|':
    case U'~': return true;
    default: return false;
  }
}

// Characters single quotes cannot carry: the text goes in double quotes.
// Every white-space character other than the space is in one of the escaped
// categories.
bool forces_double_quotes(char32_t c) { return c == U'\'' || c == U'\\' || (c != U' ' && is_escaped_category(c)); }

void append_double_quoted(std::string& out, char32_t c) {
  switch (c) {
    case 0x07: out += "\\a"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0B: out += "\\v"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    case 0x1B: out += "\\e"; return;
    case U'"': out += "\\\""; return;
    case U'$': out += "\\$"; return;
    case U'\\': out += "\\\\"; return;
    case U'`': out += "\\`"; return;
    case U' ': out += ' '; return;
    default: break;
  }
  if (is_escaped_category(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

std::optional<uint32_t> hex_digit(char32_t c) {
  if (c >= U'0' && c <= U'9') return c - U'0';
  if (c >= U'a' && c <= U'f') return c - U'a' + 10;
  if (c >= U'A' && c <= U'F') return c - U'A' + 10;
  return std::nullopt;
}

}  // namespace

bool is_escaped_category(char32_t c) {
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.first; });
  if (it == std::begin(kEscapedRanges)) return false;
  return c <= std::prev(it)->last;
}

std::string escape_text(std::string_view text) {
  bool special = false;
  bool double_quotes = false;
  for (std::size_t i = 0; i < text.size() && !double_quotes;) {
    auto d = decode_one(text, i);
    if (!d) {
      ++i;
      continue;
    }
    i += d->len;
    if (forces_double_quotes(d->cp))
      double_quotes = true;
    else if (is_special(d->cp))
      special = true;
  }
  if (!double_quotes) {
    if (!special) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
  }

  std::string out;
  out.reserve(text.size() + 8);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_one(text, i);
    if (!d) {
      out += text[i++];
      continue;
    }
    i += d->len;
    append_double_quoted(out, d->cp);
  }
  out += '"';
  return out;
}

Result<std::string, KeyringError> unescape_text(std::string_view text) {
  enum class State { Plain, Single, Double, Escape, UnicodeOpen, UnicodeDigits };
  State state = State::Plain;
  uint32_t value = 0;
  int digits = 0;
  std::string out;
  out.reserve(text.size());

  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_one(text, i);
    if (!d) return err(KeyringError::generic(fmt::format("invalid utf-8 at index {}", i)));
    i += d->len;
    const char32_t c = d->cp;
    switch (state) {
      case State::Plain:
        if (c == U'"')
          state = State::Double;
        else if (c == U'\'')
          state = State::Single;
        else
          append_utf8(out, c);
        break;
      case State::Single:
        if (c == U'\'')
          state = State::Plain;
        else
          append_utf8(out, c);
        break;
      case State::Double:
        if (c == U'"')
          state = State::Plain;
        else if (c == U'\\')
          state = State::Escape;
        else
          append_utf8(out, c);
        break;
      case State::Escape: {
        char32_t r;
        switch (c) {
          case U' ':
          case U'"':
          case U'$':
          case U'\'':
          case U'\\':
          case U'`': r = c; break;
          case U'a': r = 0x07; break;
          case U'b': r = 0x08; break;
          case U'e':
          case U'E': r = 0x1B; break;
          case U'f': r = 0x0C; break;
          case U'n': r = 0x0A; break;
          case U'r': r = 0x0D; break;
          case U't': r = 0x09; break;
          case U'v': r = 0x0B; break;
          case U'u': state = State::UnicodeOpen; continue;
          default: return err(KeyringError::generic("invalid escape character: " + utf8_of(c)));
        }
        append_utf8(out, r);
        state = State::Double;
        break;
      }
      case State::UnicodeOpen:
        if (c != U'{') return err(KeyringError::generic("expected unicode escape brace: " + utf8_of(c)));
        state = State::UnicodeDigits;
        value = 0;
        digits = 0;
        break;
      case State::UnicodeDigits:
        if (auto h = hex_digit(c)) {
          if (digits == 6) return err(KeyringError::generic("overlong unicode escape"));
          value = value * 16 + *h;
          ++digits;
        } else if (c == U'}') {
          if (digits == 0) return err(KeyringError::generic("empty unicode escape"));
          if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return err(KeyringError::generic(fmt::format("invalid unicode character: {:x}", value)));
          append_utf8(out, value);
          state = State::Double;
        } else {
          return err(KeyringError::generic("invalid character in unicode escape: " + utf8_of(c)));
        }
        break;
    }
  }
  return out;
}

}  // namespace lumerk
