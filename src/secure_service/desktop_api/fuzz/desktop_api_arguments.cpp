// The dispatcher's argument reading over outside input: an action name, a
// body text and parameter lines. Never crashes; the call's own row answers
// exactly one text (its arguments, written, or one failure text), and so
// does every other row over the same body and parameters; a parameter read
// as an integer agrees with std::from_chars.
//
// Input: a first byte choosing a row (below 41) or taking the name from the
// first line; then a body line (JSON, else no body); then "key=value" lines.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumerk_tools/text_checks.h"
#include "src/secure_service/desktop_api/decimal_integer.h"
#include "src/secure_service/desktop_api/desktop_api.h"

namespace {

using messenger::ActionParams;
using nlohmann::json;

std::string_view next_line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// One text for what a row made of the input.
std::string answer_text(const messenger::ActionTable& table, std::string_view name, const json& body,
                        const ActionParams& params) {
  auto prepared = messenger::prepare_action(table, name, body, params);
  if (!prepared) {
    if (prepared.error().empty()) std::abort();
    return prepared.error();
  }
  json out = json::object();
  for (const auto& [key, value] : prepared->arguments.entries()) {
    std::visit(
        [&, &key = key](const auto& v) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) out[key] = v;
        },
        value);
  }
  std::string text = messenger::write_answer(out);
  if (text.empty() || text.front() != '{' || lumerk::utf8_check(text)) std::abort();
  return text;
}

void check_integer_text(std::string_view text) {
  auto parsed = messenger::parse_decimal_i64(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::optional<int64_t> expected;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::string_view signed_text = text.front() == '+' ? text.substr(1) : text;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) expected = v;
  }
  if (parsed != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Deep nesting is the shell's concern; a bound keeps the writer's
  // recursion small here.
  if (size == 0 || size > 4096) return 0;
  static const messenger::ActionTable table = messenger::ActionTable::standard();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name;
  if (data[0] < table.rows().size()) {
    name = table.rows()[data[0]].name;
  } else {
    name = next_line(rest);
  }
  const json body = json::parse(next_line(rest), nullptr, false);
  ActionParams params;
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    const size_t eq = line.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    params[std::string(line.substr(0, eq))] = std::string(value);
    check_integer_text(value);
  }
  const json& used = body.is_discarded() ? json::object() : body;
  answer_text(table, name, used, params);
  for (const auto& row : table.rows()) answer_text(table, row.name, used, params);
  return 0;
}
