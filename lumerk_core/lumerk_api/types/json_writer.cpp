#include "lumerk_core/lumerk_api/types/json_writer.h"

#include <charconv>

#include "lumerk_core/lumerk_api/types/json_value.h"
#include "lumerk_tools/ascii_runs.h"

namespace lumerk {

void JsonWriter::key(std::string_view name) {
  separate();
  escaped(name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::u64_value(uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw_value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::i64_value(int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw_value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::string_value(std::string_view s) {
  separate();
  escaped(s);
}

void JsonWriter::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = i;
    i += json_plain_run(s.data() + i, s.size() - i, true);
    out_.append(s.data() + run, i - run);
    if (i >= s.size()) break;
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        if (!error_) {
          static constexpr char kUpperHex[] = "0123456789ABCDEF";
          error_ = "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + kUpperHex[c >> 4] + kUpperHex[c & 15];
        }
        ++i;
        continue;
      }
      out_.append(s.data() + i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 15];
    }
  }
  out_ += '"';
}

}  // namespace lumerk
