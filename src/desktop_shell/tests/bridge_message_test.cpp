// The page's call as the bridge reads it from the text the script posts:
// its name and arguments, an empty object for absent arguments, and no call
// for any other text. And what the script hands the page as `page`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "src/desktop_shell/bridge.h"

namespace desktop_shell {
namespace {

TEST(BridgeMessage, ReadsNameAndArguments) {
  auto call = read_bridge_message(R"({"name":"send","args":{"peerId":12,"body":"hi"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "send");
  EXPECT_EQ(call->args, nlohmann::json({{"peerId", 12}, {"body", "hi"}}));
  EXPECT_TRUE(call->window_label.empty());

  auto bare = read_bridge_message(R"({"name":"secure_status","extra":[1]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->command, "secure_status");
  EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(BridgeMessage, AnyOtherTextIsNoCall) {
  for (const std::string text :
       {"", "not json", "42", R"("send")", "[]", R"({"args": {}})", R"({"name": 1})", R"({"name": null, "args": {}})",
        R"({"name": "echo", "args": [1]})", R"({"name": "echo", "args": null})", R"({"name": "echo", "args": "x"})",
        R"({"name": "echo"} trailing)", R"({"name": "\ud800"})"})
    EXPECT_FALSE(read_bridge_message(text)) << text;
}

// The values the script's page reads: the JSON string literal it parses,
// read back here as the engine would.
nlohmann::json page_values_of(const std::string& script) {
  const std::string lead = "JSON.parse(";
  size_t begin = script.find(lead);
  if (begin == std::string::npos) return "no JSON.parse in the script";
  begin += lead.size();
  size_t end = script.find(")", begin);
  auto literal = nlohmann::json::parse(script.substr(begin, end - begin), nullptr, false);
  if (!literal.is_string()) return "not a string literal";
  return nlohmann::json::parse(literal.get<std::string>(), nullptr, false);
}

TEST(BridgeScript, HandsThePageItsValuesOrAnEmptyObject) {
  const nlohmann::json values = {{"appVersion", "1.2.3"}, {"quote", "a \"b\" </script> \u2028"}};
  EXPECT_EQ(page_values_of(bridge_script(values.dump())), values);
  for (const std::string text : {"", "not json", "[1]", "\"text\"", "42"})
    EXPECT_EQ(page_values_of(bridge_script(text)), nlohmann::json::object()) << text;
  EXPECT_EQ(page_values_of(bridge_script()), nlohmann::json::object());
}

}  // namespace
}  // namespace desktop_shell
