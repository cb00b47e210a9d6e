#include "lumerk_core/core_types/values/json_value.h"

#include <algorithm>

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

  void skip_blanks() { skip_json_blanks(s_, pos_); }

  // The parser's words for a string token that failed.
  JsonStatus string_fault(const JsonTokenError& e) const {
    switch (e.fault) {
      case JsonTokenFault::End: return fail("EOF while parsing a string", s_.size());
      case JsonTokenFault::ControlCharacter:
        return fail("control character (\\u0000-\\u001F) found while parsing a string", e.at + 1);
      case JsonTokenFault::InvalidUtf8: return fail("invalid unicode code point", e.at + 1);
      case JsonTokenFault::MissingLowSurrogate: return fail("unexpected end of hex escape", e.at);
      case JsonTokenFault::LoneLowSurrogate:
      case JsonTokenFault::InvalidLowSurrogate: return fail("lone leading surrogate in hex escape", e.at);
      default: return fail("invalid escape", e.at + 1);
    }
  }

  // ... and for a number or a word.
  JsonStatus scalar_fault(const JsonTokenError& e) const {
    switch (e.fault) {
      case JsonTokenFault::End: return fail("EOF while parsing a value", s_.size());
      case JsonTokenFault::WordMismatch: return fail("expected ident", e.at + 1);
      // The byte after the zero's second digit, as the digits are taken one by one.
      case JsonTokenFault::LeadingZero: return fail("invalid number", e.at + 2);
      default: return fail("invalid number", e.at + 1);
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
        if (auto r = read_json_word(s_, pos_, word); !r) return scalar_fault(r.error());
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

  // After the opening quote; leaves pos_ after the closing one.
  JsonStatus string(std::string& out) {
    if (auto r = read_json_string_body(s_, pos_, out, true); !r) return string_fault(r.error());
    return {};
  }

  JsonStatus number(JsonValue& out) {
    const std::size_t start = pos_;
    out.kind_ = JsonValue::Kind::Number;
    auto whole = read_json_integer_part(s_, pos_);
    if (!whole) return scalar_fault(whole.error());
    auto integer = read_json_number_rest(s_, pos_);
    if (!integer) return scalar_fault(integer.error());
    out.text_.assign(s_.data() + start, pos_ - start);
    out.integer_ = *integer;
    out.u64_ = *integer && !whole->negative && !whole->overflow;
    out.value_ = out.u64_ ? whole->magnitude : 0;
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

JsonResult<JsonValue> parse_json_value(std::string_view text) { return JsonParser(text).run(); }

}  // namespace lumerk
