#include "lumerk_tools/json_tokens.h"

#include "lumerk_tools/ascii_runs.h"
#include "lumerk_tools/utf8_append.h"

namespace lumerk {

namespace {

JsonTokenError fault(JsonTokenFault kind, std::size_t at, std::size_t escape_at = 0,
                     std::size_t hex_at = std::string_view::npos) {
  return JsonTokenError{kind, at, escape_at, hex_at};
}

bool json_digit(char c) { return c >= '0' && c <= '9'; }

int json_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four digits of a \u escape whose backslash is at `escape_at`.
JsonTokenResult<uint32_t> read_hex4(std::string_view in, std::size_t& pos, std::size_t escape_at) {
  const std::size_t hex_at = pos;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i, ++pos) {
    if (pos >= in.size()) return err(fault(JsonTokenFault::End, in.size(), escape_at, hex_at));
    const int d = json_hex_value(in[pos]);
    if (d < 0) return err(fault(JsonTokenFault::InvalidHexDigit, pos, escape_at, hex_at));
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

// A \u escape, `pos` at its "u"; a high half takes the low half after it.
JsonTokenResult<uint32_t> read_unicode_escape(std::string_view in, std::size_t& pos, std::size_t escape_at) {
  ++pos;
  auto high = read_hex4(in, pos, escape_at);
  if (!high) return high;
  if (*high >= 0xDC00 && *high <= 0xDFFF) return err(fault(JsonTokenFault::LoneLowSurrogate, pos, escape_at));
  if (*high < 0xD800 || *high > 0xDBFF) return *high;
  if (pos + 1 >= in.size() || in[pos] != '\\' || in[pos + 1] != 'u')
    return err(fault(JsonTokenFault::MissingLowSurrogate, pos, escape_at));
  pos += 2;
  auto low = read_hex4(in, pos, escape_at);
  if (!low) return low;
  if (*low < 0xDC00 || *low > 0xDFFF) return err(fault(JsonTokenFault::InvalidLowSurrogate, pos, escape_at));
  return 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
}

// Digits at `pos`, at least one.
JsonTokenResult<void> read_digits(std::string_view in, std::size_t& pos) {
  if (pos >= in.size()) return err(fault(JsonTokenFault::End, in.size()));
  if (!json_digit(in[pos])) return err(fault(JsonTokenFault::NoDigit, pos));
  while (pos < in.size() && json_digit(in[pos])) ++pos;
  return {};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  std::size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (i + n > s.size() || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return n;
}

void skip_json_blanks(std::string_view in, std::size_t& pos) {
  while (pos < in.size()) {
    const char c = in[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos;
  }
}

JsonTokenResult<void> read_json_string_body(std::string_view in, std::size_t& pos, std::string& out, bool check_utf8) {
  for (;;) {
    const std::size_t run = pos;
    pos += json_plain_run(in.data() + pos, in.size() - pos, check_utf8);
    out.append(in.data() + run, pos - run);
    if (pos >= in.size()) return err(fault(JsonTokenFault::End, in.size()));
    const auto c = static_cast<uint8_t>(in[pos]);
    if (c == '"') {
      ++pos;
      return {};
    }
    if (c < 0x20) return err(fault(JsonTokenFault::ControlCharacter, pos));
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(in, pos);
      if (n == 0) return err(fault(JsonTokenFault::InvalidUtf8, pos));
      out.append(in.data() + pos, n);
      pos += n;
      continue;
    }
    const std::size_t escape_at = pos++;
    if (pos >= in.size()) return err(fault(JsonTokenFault::End, in.size(), escape_at));
    switch (in[pos]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto scalar = read_unicode_escape(in, pos, escape_at);
        if (!scalar) return err(scalar.error());
        append_utf8(out, *scalar);
        continue;
      }
      default: return err(fault(JsonTokenFault::InvalidEscape, pos, escape_at));
    }
    ++pos;
  }
}

JsonTokenResult<JsonInteger> read_json_integer_part(std::string_view in, std::size_t& pos) {
  JsonInteger t;
  if (pos < in.size() && in[pos] == '-') {
    t.negative = true;
    ++pos;
  }
  if (pos >= in.size()) return err(fault(JsonTokenFault::End, in.size()));
  if (!json_digit(in[pos])) return err(fault(JsonTokenFault::NoDigit, pos));
  if (in[pos] == '0' && pos + 1 < in.size() && json_digit(in[pos + 1]))
    return err(fault(JsonTokenFault::LeadingZero, pos));
  while (pos < in.size() && json_digit(in[pos])) {
    const auto d = static_cast<uint64_t>(in[pos] - '0');
    if (t.magnitude > (UINT64_MAX - d) / 10)
      t.overflow = true;
    else
      t.magnitude = t.magnitude * 10 + d;
    ++pos;
  }
  return t;
}

JsonTokenResult<bool> read_json_number_rest(std::string_view in, std::size_t& pos) {
  bool integer = true;
  if (pos < in.size() && in[pos] == '.') {
    integer = false;
    ++pos;
    if (auto r = read_digits(in, pos); !r) return err(r.error());
  }
  if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
    integer = false;
    ++pos;
    if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
    if (auto r = read_digits(in, pos); !r) return err(r.error());
  }
  return integer;
}

JsonTokenResult<void> read_json_word(std::string_view in, std::size_t& pos, std::string_view word) {
  for (const char c : word) {
    if (pos >= in.size()) return err(fault(JsonTokenFault::End, in.size()));
    if (in[pos] != c) return err(fault(JsonTokenFault::WordMismatch, pos));
    ++pos;
  }
  return {};
}

}  // namespace lumerk
