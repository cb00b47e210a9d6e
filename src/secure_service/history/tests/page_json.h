// History pages and chat windows' pages in tests: the JSON value the chat
// window reads from the page's text, once the text is checked to be the one
// nlohmann-json writes for that value (compact, keys ascending, its
// escapes), which is what the window received before pages were written as
// text.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "src/secure_service/history/local_history.h"

namespace messenger::testing {

inline nlohmann::json page_json(const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << text;
  EXPECT_EQ(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), text);
  return value;
}

inline nlohmann::json page_json(const HistoryPage& page) {
  return page_json(history_page_text(page, nlohmann::json::object()));
}

inline nlohmann::json page_json(const ConversationView& view) { return page_json(view.text); }

}  // namespace messenger::testing
