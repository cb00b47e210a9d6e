#include "src/secure_service/formats/codec/json_cursor.h"

#include <vector>

#include "lumerk_tools/ascii_runs.h"

namespace messenger::codec {

using lumerk::err;

std::string ReadError::to_string() const { return text + " at " + std::to_string(offset); }

void JsonCursor::skip_white_space() { lumerk::skip_json_blanks(in_, pos_); }

ReadError JsonCursor::string_error(const lumerk::JsonTokenError& e) const {
  using lumerk::JsonTokenFault;
  // A \u escape with fewer than four bytes left is short, whatever they are.
  const bool short_escape = e.hex_at != std::string_view::npos && in_.size() - e.hex_at < 4;
  switch (e.fault) {
    case JsonTokenFault::End:
      return short_escape ? ReadError{e.hex_at, "short unicode escape"} : ReadError{in_.size(), "unterminated string"};
    case JsonTokenFault::InvalidHexDigit:
      return short_escape ? ReadError{e.hex_at, "short unicode escape"} : ReadError{e.at + 1, "invalid unicode escape"};
    case JsonTokenFault::InvalidEscape: return ReadError{e.escape_at, "invalid escape"};
    case JsonTokenFault::LoneLowSurrogate:
    case JsonTokenFault::MissingLowSurrogate:
    case JsonTokenFault::InvalidLowSurrogate: return ReadError{e.escape_at, "lone surrogate escape"};
    default: return ReadError{e.at, "control character in string"};
  }
}

ReadError JsonCursor::number_error(const lumerk::JsonTokenError& e) const {
  if (e.fault == lumerk::JsonTokenFault::LeadingZero) return ReadError{e.at, "leading zero in number"};
  return ReadError{e.at, "invalid number"};
}

char JsonCursor::peek() {
  skip_white_space();
  return pos_ < in_.size() ? in_[pos_] : '\0';
}

bool JsonCursor::consume(char c) {
  if (peek() != c || pos_ >= in_.size()) return false;
  ++pos_;
  return true;
}

ReadResult<void> JsonCursor::expect(char c) {
  if (consume(c)) return {};
  return err(error(std::string("expected '") + c + "'"));
}

ReadResult<void> JsonCursor::literal(std::string_view word) {
  const std::size_t start = pos_;
  if (auto r = lumerk::read_json_word(in_, pos_, word); !r) return err(ReadError{start, "invalid literal"});
  return {};
}

bool JsonCursor::consume_null() {
  if (peek() != 'n' || in_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

ReadResult<bool> JsonCursor::boolean() {
  const char c = peek();
  if (c == 't' && in_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (c == 'f' && in_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return err(error("expected true or false"));
}

ReadResult<std::string> JsonCursor::string() {
  if (peek() != '"') return err(error("expected a string"));
  ++pos_;
  std::string out;
  if (auto r = lumerk::read_json_string_body(in_, pos_, out, false); !r) return err(string_error(r.error()));
  return out;
}

ReadResult<std::string_view> JsonCursor::string_view(std::string& scratch) {
  if (peek() == '"') {
    const std::size_t start = pos_ + 1;
    const std::size_t end = start + lumerk::json_plain_run(in_.data() + start, in_.size() - start, false);
    if (end < in_.size() && in_[end] == '"') {
      pos_ = end + 1;
      return in_.substr(start, end - start);
    }
  }
  auto decoded = string();
  if (!decoded) return err(std::move(decoded.error()));
  scratch = std::move(*decoded);
  return std::string_view(scratch);
}

ReadResult<IntegerToken> JsonCursor::integer() {
  const char first = peek();
  if (first != '-' && (first < '0' || first > '9')) return err(error("expected an integer"));
  const std::size_t start = pos_;
  auto t = lumerk::read_json_integer_part(in_, pos_);
  if (!t) return err(number_error(t.error()));
  if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E'))
    return err(ReadError{start, "number is not an integer"});
  return *t;
}

ReadResult<void> JsonCursor::skip_number() {
  auto whole = lumerk::read_json_integer_part(in_, pos_);
  if (!whole) return err(number_error(whole.error()));
  auto rest = lumerk::read_json_number_rest(in_, pos_);
  if (!rest) return err(number_error(rest.error()));
  return {};
}

ReadResult<void> JsonCursor::skip_value() {
  // The closers of the containers open around the value being scanned.
  std::vector<char> open;
  while (true) {
    // One value starts here.
    const char c = peek();
    bool scalar_done = true;
    if (c == '{' || c == '[') {
      ++pos_;
      const char closer = c == '{' ? '}' : ']';
      if (!consume(closer)) {
        open.push_back(closer);
        if (closer == '}') {
          if (auto k = string(); !k) return err(k.error());
          if (auto r = expect(':'); !r) return r;
        }
        scalar_done = false;
      }
    } else if (c == '"') {
      if (auto s = string(); !s) return err(s.error());
    } else if (c == 't') {
      if (auto r = literal("true"); !r) return r;
    } else if (c == 'f') {
      if (auto r = literal("false"); !r) return r;
    } else if (c == 'n') {
      if (auto r = literal("null"); !r) return r;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto r = skip_number(); !r) return r;
    } else {
      return err(error("expected a value"));
    }
    if (!scalar_done) continue;
    // After a value: close what ends here, or go on to the next element.
    while (true) {
      if (open.empty()) return {};
      if (consume(',')) {
        if (open.back() == '}') {
          if (auto k = string(); !k) return err(k.error());
          if (auto r = expect(':'); !r) return r;
        }
        break;
      }
      if (!consume(open.back())) return err(error(std::string("expected ',' or '") + open.back() + "'"));
      open.pop_back();
    }
  }
}

ReadResult<void> JsonCursor::expect_end() {
  skip_white_space();
  if (pos_ != in_.size()) return err(error("trailing characters"));
  return {};
}

}  // namespace messenger::codec
