// The answer writer: what an action answers, as the JSON text the page
// receives. Objects built member by member are nlohmann-json values, whose
// keys come out in ascending byte order; a typed record answered whole is
// an ordered value its own writer built, in declared order; an answer
// written as text already (a history page) is passed on as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace messenger {

// Compact JSON text, written by the action itself.
struct AnswerText {
  std::string json;
};

using AnswerValue = std::variant<nlohmann::json, nlohmann::ordered_json, AnswerText>;

// Compact JSON text. Never throws: invalid UTF-8 in a text is written as
// U+FFFD.
std::string write_answer(const AnswerValue& value);

}  // namespace messenger
