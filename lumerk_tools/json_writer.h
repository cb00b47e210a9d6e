// The compact JSON writer of the core's persisted forms and the messenger's
// texts: no blanks, members in the order they are written (record fields in
// field order), strings escaped with the fewest escapes: `"` and `\` get a
// backslash, \b \t \n \f \r their short forms, other control characters
// \u00xx in lower case; everything else, "/" and non-ASCII UTF-8 included,
// stands as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumerk {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The member name of the next value inside an object.
  void key(std::string_view name);

  void null_value() { raw_value("null"); }
  void bool_value(bool b) { raw_value(b ? "true" : "false"); }
  void u64_value(uint64_t v);
  void i64_value(int64_t v);
  void string_value(std::string_view s);
  // A JSON number given by its literal text.
  void number_literal(std::string_view literal) { raw_value(literal); }

  // The first fault met (a string that is not UTF-8), if any; the text is
  // still written, with the bad bytes dropped.
  const std::optional<std::string>& error() const { return error_; }
  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void raw_value(std::string_view text) {
    separate();
    out_ += text;
  }
  void open(char c) {
    separate();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    out_ += c;
    if (!first_.empty()) first_.pop_back();
  }
  void escaped(std::string_view s);

  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

}  // namespace lumerk
