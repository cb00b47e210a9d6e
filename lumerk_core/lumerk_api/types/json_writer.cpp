#include "lumerk_core/lumerk_api/types/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lumerk_core/lumerk_api/types/json_string_chars.h"
#include "lumerk_core/lumerk_api/types/json_value.h"
#include "lumerk_tools/ascii_runs.h"
#include "lumerk_tools/text_checks.h"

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

JsonCharsWritten write_json_string_chars(char* out, char* end, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::ptrdiff_t kLongestEscape = 6;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto room = static_cast<std::size_t>(end - out);
    const std::size_t run = std::min(json_plain_run(text.data() + i, text.size() - i, false), room);
    std::memcpy(out, text.data() + i, run);
    out += run;
    i += run;
    if (i >= text.size() || end - out < kLongestEscape) break;
    const auto c = static_cast<uint8_t>(text[i++]);
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\f': *out++ = 'f'; break;
      case '\r': *out++ = 'r'; break;
      default:
        std::memcpy(out, "u00", 3);
        out[3] = kHex[c >> 4];
        out[4] = kHex[c & 15];
        out += 5;
    }
  }
  return {out, i};
}

void append_json_string_chars(std::string& out, std::string_view text) {
  // Room for the text and an escape; escapes that need more take more turns.
  while (!text.empty()) {
    const std::size_t size = out.size();
    out.resize(size + text.size() + 8);
    const JsonCharsWritten written = write_json_string_chars(out.data() + size, out.data() + out.size(), text);
    out.resize(static_cast<std::size_t>(written.end - out.data()));
    text.remove_prefix(written.taken);
  }
}

void JsonWriter::escaped(std::string_view s) {
  out_ += '"';
  if (!utf8_check(s)) {
    append_json_string_chars(out_, s);
  } else {
    // Not UTF-8: each bad byte is dropped, the first one recorded, and the
    // runs between them written as above.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<uint8_t>(s[i]);
      const std::size_t n = c < 0x80 ? 1 : utf8_sequence_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      append_json_string_chars(out_, s.substr(run, i - run));
      if (!error_) {
        static constexpr char kUpperHex[] = "0123456789ABCDEF";
        error_ = "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + kUpperHex[c >> 4] + kUpperHex[c & 15];
      }
      run = ++i;
    }
    append_json_string_chars(out_, s.substr(run));
  }
  out_ += '"';
}

}  // namespace lumerk
