// The reader under the record codec: one pass over a JSON text with its
// byte position, its tokens read by the shared token reader
// (lumerk_tools/json_tokens.h) and worded here, strict about the grammar,
// the escapes and the integers, and able to skip any value of any depth
// without recursion. It keeps no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/json_tokens.h"
#include "lumerk_tools/result.h"

namespace messenger::codec {

// Why a record did not read, and at which byte of the input. The texts are
// the codec's own; callers show a fixed sentence of theirs instead.
struct ReadError {
  std::size_t offset = 0;
  std::string text;

  // "repeated key \"v\" at 17"
  std::string to_string() const;
};

template <class T>
using ReadResult = lumerk::Result<T, ReadError>;

// A JSON integer as written: its sign and magnitude, or "too large" when the
// magnitude does not fit 64 bits.
using IntegerToken = lumerk::JsonInteger;

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view input) : in_(input) {}

  // Skips space, tab, line feed and carriage return.
  void skip_white_space();
  // The next byte after white space, or '\0' at the end.
  char peek();
  // Takes `c` after white space when it is next.
  bool consume(char c);
  ReadResult<void> expect(char c);
  // Takes "null" when it is next.
  bool consume_null();
  ReadResult<bool> boolean();
  // A JSON string, escapes decoded to UTF-8; a lone surrogate escape and a
  // raw control character fail. The input is valid UTF-8 already.
  ReadResult<std::string> string();
  // The same string as a view: of the input when it holds no escape, else
  // of `scratch`, which then holds it decoded.
  ReadResult<std::string_view> string_view(std::string& scratch);
  // A JSON integer: no fraction, no exponent, no quotes.
  ReadResult<IntegerToken> integer();
  // Any JSON value, nested as deep as it goes: the open containers are kept
  // on a heap stack, never on the call stack.
  ReadResult<void> skip_value();
  // Fails unless only white space is left.
  ReadResult<void> expect_end();

  std::size_t offset() const { return pos_; }
  ReadError error(std::string text) const { return ReadError{pos_, std::move(text)}; }

 private:
  ReadResult<void> skip_number();
  ReadResult<void> literal(std::string_view word);
  // The codec's words for a string or number token that failed.
  ReadError string_error(const lumerk::JsonTokenError& e) const;
  ReadError number_error(const lumerk::JsonTokenError& e) const;

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace messenger::codec
