#include "lumerk_tools/json_writer.h"

#include <charconv>

#include "lumerk_tools/json_string_chars.h"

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
  out_ += '"';
  append_json_string_chars<true>(out_, s, [&](std::size_t i) {
    if (error_) return;
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    const auto c = static_cast<uint8_t>(s[i]);
    error_ = "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + kUpperHex[c >> 4] + kUpperHex[c & 15];
  });
  out_ += '"';
}

}  // namespace lumerk
