// The record reader's cursor over an already parsed JSON value: the value's
// tokens in the order its text would have them (an object's members in the
// value's own order, which holds each key once), so that the record codec
// reads a value by the very rules it reads a text by. Positions are those
// of the tokens, not of any text: every error's offset is 0. Containers of
// any depth are walked without recursion. It keeps no locks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/secure_service/formats/codec/json_cursor.h"

namespace messenger::codec {

class ValueCursor {
 public:
  explicit ValueCursor(const nlohmann::json& value);

  // The next token's first byte as its text would begin ('{', '"', 't',
  // '0' for any number...), or '\0' at the end.
  char peek() const { return pos_ < tokens_.size() ? tokens_[pos_].kind : '\0'; }
  bool consume(char c);
  ReadResult<void> expect(char c);
  bool consume_null() { return consume('n'); }
  ReadResult<bool> boolean();
  ReadResult<std::string> string();
  // The string as a view of the value's own text; `scratch` is not used.
  ReadResult<std::string_view> string_view(std::string& scratch);
  // An integer as the value holds it: a number with a fraction or an
  // exponent, as parsed, is none.
  ReadResult<IntegerToken> integer();
  ReadResult<void> skip_value();
  ReadResult<void> expect_end();

  std::size_t offset() const { return 0; }
  ReadError error(std::string text) const { return ReadError{0, std::move(text)}; }

 private:
  struct Token {
    char kind;
    const nlohmann::json* value;  // scalars
    const std::string* key;       // an object's member names
    std::size_t end;              // the token after this one's value
  };

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace messenger::codec
