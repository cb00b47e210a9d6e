#include "src/secure_service/desktop_api/answer.h"

namespace messenger {

std::string write_answer(const AnswerValue& value) {
  return std::visit(
      [](const auto& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }, value);
}

}  // namespace messenger
