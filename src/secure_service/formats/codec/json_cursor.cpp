#include "src/secure_service/formats/codec/json_cursor.h"

#include <vector>

#include "lumerk_tools/ascii_runs.h"
#include "lumerk_tools/utf8_append.h"

namespace messenger::codec {

using lumerk::err;

std::string ReadError::to_string() const { return text + " at " + std::to_string(offset); }

void JsonCursor::skip_white_space() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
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
  if (in_.substr(pos_, word.size()) != word) return err(error("invalid literal"));
  pos_ += word.size();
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

ReadResult<uint32_t> JsonCursor::hex4() {
  if (in_.size() - pos_ < 4) return err(error("short unicode escape"));
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = in_[pos_++];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return err(error("invalid unicode escape"));
  }
  return v;
}


ReadResult<std::string> JsonCursor::string() {
  if (peek() != '"') return err(error("expected a string"));
  ++pos_;
  std::string out;
  while (true) {
    const std::size_t run = pos_;
    pos_ += lumerk::json_plain_run(in_.data() + pos_, in_.size() - pos_, false);
    out.append(in_.data() + run, pos_ - run);
    if (pos_ >= in_.size()) return err(error("unterminated string"));
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') return err(error("control character in string"));
    const std::size_t escape_at = pos_;
    if (++pos_ >= in_.size()) return err(error("unterminated string"));
    switch (in_[pos_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = hex4();
        if (!cp) return err(cp.error());
        uint32_t value = *cp;
        if (value >= 0xDC00 && value <= 0xDFFF) return err(ReadError{escape_at, "lone surrogate escape"});
        if (value >= 0xD800 && value <= 0xDBFF) {
          if (in_.substr(pos_, 2) != "\\u") return err(ReadError{escape_at, "lone surrogate escape"});
          pos_ += 2;
          auto low = hex4();
          if (!low) return err(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return err(ReadError{escape_at, "lone surrogate escape"});
          value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
        }
        lumerk::append_utf8(out, value);
        break;
      }
      default:
        return err(ReadError{escape_at, "invalid escape"});
    }
  }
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
  IntegerToken t;
  if (first == '-') {
    t.negative = true;
    ++pos_;
  }
  if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') return err(error("invalid number"));
  if (in_[pos_] == '0' && pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9')
    return err(error("leading zero in number"));
  while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
    const auto digit = static_cast<uint64_t>(in_[pos_] - '0');
    if (t.magnitude > (UINT64_MAX - digit) / 10) t.overflow = true;
    else t.magnitude = t.magnitude * 10 + digit;
    ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E'))
    return err(ReadError{start, "number is not an integer"});
  return t;
}

ReadResult<void> JsonCursor::skip_number() {
  if (in_[pos_] == '-') ++pos_;
  auto digits = [this] {
    const std::size_t from = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  const std::size_t int_at = pos_;
  const std::size_t n = digits();
  if (n == 0) return err(error("invalid number"));
  if (n > 1 && in_[int_at] == '0') return err(ReadError{int_at, "leading zero in number"});
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return err(error("invalid number"));
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (digits() == 0) return err(error("invalid number"));
  }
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
