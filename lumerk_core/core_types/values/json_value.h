// The JSON reader of the persisted forms: a small tree that keeps what the
// typed readers need to decide on (member order, repeated members, the
// literal text of numbers, where each value ends in the input) and the
// parser that builds it over the shared token reader (json_tokens.h).
//
// Accepted text: RFC 8259 JSON in UTF-8, blanks (space, tab, line feed,
// carriage return) between tokens, at most kMaxJsonDepth nested arrays and
// objects, and nothing but blanks after the one top-level value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/json_tokens.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// A reading failure: the reader's text and the byte offset in the input
// where reading stopped. json_error_text adds the line and column.
struct JsonError {
  std::string message;
  std::size_t offset = 0;
};

template <class T>
using JsonResult = Result<T, JsonError>;
using JsonStatus = Result<void, JsonError>;

// "<message> at line L column C" for the error's offset in `input`.
std::string json_error_text(const JsonError& error, std::string_view input);

// Arrays and objects may nest this deep; opening one more level fails with
// "recursion limit exceeded".
inline constexpr std::size_t kMaxJsonDepth = 127;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_boolean() const { return kind_ == Kind::Boolean; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool boolean() const { return boolean_; }
  // A string's unescaped text, or a number as written ("-1", "1.0e3").
  const std::string& text() const { return text_; }
  // Numbers: written without sign, fraction or exponent, and fits 64 bits.
  bool is_u64() const { return kind_ == Kind::Number && u64_; }
  // Numbers: written without fraction or exponent.
  bool is_integer() const { return kind_ == Kind::Number && integer_; }
  uint64_t u64() const { return value_; }

  // Elements of an array, members of an object (in input order, repeats
  // kept; each member's name is its key()).
  const std::vector<JsonValue>& items() const { return items_; }
  const std::string& key() const { return key_; }

  // Byte offset just past the value in the input it was read from.
  std::size_t end_offset() const { return end_; }

  static JsonValue null();
  static JsonValue from_bool(bool b);
  static JsonValue from_string(std::string s);
  // `literal` must be a JSON number.
  static JsonValue from_number(std::string literal);
  static JsonValue array(std::vector<JsonValue> items);
  // Members carry their names (with_key).
  static JsonValue object(std::vector<JsonValue> members);
  JsonValue&& with_key(std::string key) && {
    key_ = std::move(key);
    return std::move(*this);
  }

  // Same kind, same text (numbers by their literal), same items and names
  // in the same order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend class JsonParser;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  bool integer_ = false;
  bool u64_ = false;
  uint64_t value_ = 0;
  std::size_t end_ = 0;
  std::string text_;
  std::string key_;
  std::vector<JsonValue> items_;
};

// Reads exactly one JSON value from `text`.
JsonResult<JsonValue> parse_json_value(std::string_view text);

}  // namespace lumerk
