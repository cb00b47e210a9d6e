#include "src/secure_service/desktop_api/answer.h"

#include <type_traits>

namespace messenger {

std::string write_answer(const AnswerValue& value) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, AnswerText>)
          return v.json;
        else
          return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      },
      value);
}

}  // namespace messenger
