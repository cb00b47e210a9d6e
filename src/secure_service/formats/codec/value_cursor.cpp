#include "src/secure_service/formats/codec/value_cursor.h"

namespace messenger::codec {

using lumerk::err;

namespace {

char scalar_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return 'n';
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? 't' : 'f';
    case nlohmann::json::value_t::string: return '"';
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return '0';
    // Binary and discarded values have no text: only a skip takes them.
    default: return '?';
  }
}

bool starts_value(char kind) { return kind != '\0' && kind != '}' && kind != ']' && kind != ',' && kind != ':'; }

}  // namespace

ValueCursor::ValueCursor(const nlohmann::json& value) {
  // The containers open around the token being written, each with its open
  // token and the next of its items.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    std::size_t open_token;
  };
  std::vector<Open> open;
  auto add_value = [&](const nlohmann::json& v) {
    if (v.is_object() || v.is_array()) {
      open.push_back(Open{&v, v.cbegin(), tokens_.size()});
      tokens_.push_back(Token{v.is_object() ? '{' : '[', nullptr, nullptr, 0});
      return;
    }
    tokens_.push_back(Token{scalar_kind(v), &v, nullptr, tokens_.size() + 1});
  };
  add_value(value);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      const std::size_t opened = top.open_token;
      tokens_.push_back(Token{top.container->is_object() ? '}' : ']', nullptr, nullptr, tokens_.size() + 1});
      tokens_[opened].end = tokens_.size();
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) tokens_.push_back(Token{',', nullptr, nullptr, tokens_.size() + 1});
    if (top.container->is_object()) {
      tokens_.push_back(Token{'"', nullptr, &top.next.key(), tokens_.size() + 1});
      tokens_.push_back(Token{':', nullptr, nullptr, tokens_.size() + 1});
    }
    // add_value may open another container and move `top`.
    const nlohmann::json& item = *top.next;
    ++top.next;
    add_value(item);
  }
}

bool ValueCursor::consume(char c) {
  if (peek() != c) return false;
  ++pos_;
  return true;
}

ReadResult<void> ValueCursor::expect(char c) {
  if (consume(c)) return {};
  return err(error(std::string("expected '") + c + "'"));
}

ReadResult<bool> ValueCursor::boolean() {
  if (consume('t')) return true;
  if (consume('f')) return false;
  return err(error("expected true or false"));
}

ReadResult<std::string> ValueCursor::string() {
  std::string scratch;
  auto view = string_view(scratch);
  if (!view) return err(std::move(view.error()));
  return std::string(*view);
}

ReadResult<std::string_view> ValueCursor::string_view(std::string&) {
  if (peek() != '"') return err(error("expected a string"));
  const Token& t = tokens_[pos_++];
  return std::string_view(t.key ? *t.key : t.value->get_ref<const std::string&>());
}

ReadResult<IntegerToken> ValueCursor::integer() {
  if (peek() != '0' || tokens_[pos_].value->is_number_float()) return err(error("expected an integer"));
  const nlohmann::json& v = *tokens_[pos_++].value;
  IntegerToken t;
  if (v.is_number_unsigned()) {
    t.magnitude = v.get<uint64_t>();
  } else {
    const auto n = v.get<int64_t>();
    t.negative = n < 0;
    t.magnitude = t.negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  }
  return t;
}

ReadResult<void> ValueCursor::skip_value() {
  if (!starts_value(peek())) return err(error("expected a value"));
  pos_ = tokens_[pos_].end;
  return {};
}

ReadResult<void> ValueCursor::expect_end() {
  if (pos_ != tokens_.size()) return err(error("trailing characters"));
  return {};
}

}  // namespace messenger::codec
