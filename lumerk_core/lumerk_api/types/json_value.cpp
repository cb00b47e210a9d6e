#include "lumerk_core/lumerk_api/types/json_value.h"

#include <algorithm>

#include "lumerk_tools/utf8_append.h"

namespace lumerk {

std::string json_error_text(const JsonError& error, std::string_view input) {
  const std::size_t offset = std::min(error.offset, input.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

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

JsonValue JsonValue::null() { return JsonValue(); }

JsonValue JsonValue::from_bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = b;
  return v;
}

JsonValue JsonValue::from_string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::from_number(std::string literal) {
  auto parsed = parse_json_value(literal);
  if (parsed && parsed->is_number()) return std::move(*parsed);
  JsonValue v;
  v.kind_ = Kind::Number;
  v.text_ = "0";
  v.integer_ = v.u64_ = true;
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonValue> members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.items_ = std::move(members);
  return v;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_ || a.key_ != b.key_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Boolean: return a.boolean_ == b.boolean_;
    case JsonValue::Kind::Number:
    case JsonValue::Kind::String: return a.text_ == b.text_;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return a.items_ == b.items_;
  }
  return false;
}

// Recursive descent over the input; depth is bounded by kMaxJsonDepth, so
// the recursion is too.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  JsonResult<JsonValue> run() {
    JsonValue v;
    if (auto r = value(v, 0); !r) return err(std::move(r.error()));
    skip_blanks();
    if (pos_ != s_.size()) return err(JsonError{"trailing characters", pos_ + 1});
    return v;
  }

 private:
  JsonStatus fail(std::string message, std::size_t at) const { return err(JsonError{std::move(message), at}); }
  JsonStatus fail_here(std::string message) const { return fail(std::move(message), std::min(pos_ + 1, s_.size())); }

  void skip_blanks() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  JsonStatus value(JsonValue& out, std::size_t depth) {
    skip_blanks();
    if (pos_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
    const char c = s_[pos_];
    switch (c) {
      case '{':
      case '[': {
        if (depth + 1 > kMaxJsonDepth) return fail_here("recursion limit exceeded");
        ++pos_;
        return c == '[' ? array(out, depth + 1) : object(out, depth + 1);
      }
      case '"':
        out.kind_ = JsonValue::Kind::String;
        ++pos_;
        if (auto r = string(out.text_); !r) return r;
        break;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
          if (pos_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
          if (s_[pos_] != word[i]) return fail_here("expected ident");
        }
        out.kind_ = c == 'n' ? JsonValue::Kind::Null : JsonValue::Kind::Boolean;
        out.boolean_ = c == 't';
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto r = number(out); !r) return r;
          break;
        }
        return fail_here("expected value");
    }
    out.end_ = pos_;
    return {};
  }

  JsonStatus array(JsonValue& out, std::size_t depth) {
    out.kind_ = JsonValue::Kind::Array;
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out.end_ = pos_;
      return {};
    }
    for (;;) {
      out.items_.emplace_back();
      if (auto r = value(out.items_.back(), depth); !r) return r;
      skip_blanks();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list", s_.size());
      const char c = s_[pos_++];
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`", pos_);
    }
    out.end_ = pos_;
    return {};
  }

  JsonStatus object(JsonValue& out, std::size_t depth) {
    out.kind_ = JsonValue::Kind::Object;
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out.end_ = pos_;
      return {};
    }
    for (;;) {
      skip_blanks();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] != '"') return fail_here("key must be a string");
      ++pos_;
      JsonValue& member = out.items_.emplace_back();
      if (auto r = string(member.key_); !r) return r;
      skip_blanks();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[pos_] != ':') return fail_here("expected `:`");
      ++pos_;
      if (auto r = value(member, depth); !r) return r;
      skip_blanks();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      const char c = s_[pos_++];
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`", pos_);
    }
    out.end_ = pos_;
    return {};
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  JsonStatus hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      const int d = hex_digit(s_[pos_]);
      if (d < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<uint32_t>(d);
    }
    return {};
  }


  // After the opening quote; leaves pos_ after the closing one.
  JsonStatus string(std::string& out) {
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<uint8_t>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      const auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(s_, pos_);
        if (n == 0) return fail_here("invalid unicode code point");
        out.append(s_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      ++pos_;  // the backslash
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (auto r = hex4(cp); !r) return r;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape", pos_);
            pos_ += 2;
            uint32_t low = 0;
            if (auto r = hex4(low); !r) return r;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape", pos_);
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  JsonStatus number(JsonValue& out) {
    const std::size_t start = pos_;
    out.kind_ = JsonValue::Kind::Number;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
    if (!digit(s_[pos_])) return fail_here("invalid number");
    bool fits = true;
    uint64_t value = 0;
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && digit(s_[pos_])) return fail_here("invalid number");
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) {
        const auto d = static_cast<uint64_t>(s_[pos_] - '0');
        if (value > (UINT64_MAX - d) / 10) fits = false;
        else value = value * 10 + d;
        ++pos_;
      }
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
      if (!digit(s_[pos_])) return fail_here("invalid number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
      if (!digit(s_[pos_])) return fail_here("invalid number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    out.text_.assign(s_.data() + start, pos_ - start);
    out.integer_ = integer;
    out.u64_ = integer && !negative && fits;
    out.value_ = out.u64_ ? value : 0;
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

JsonResult<JsonValue> parse_json_value(std::string_view text) { return JsonParser(text).run(); }

}  // namespace lumerk
