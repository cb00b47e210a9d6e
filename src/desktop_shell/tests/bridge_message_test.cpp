// The page's call as the bridge reads it from the text the script posts:
// its name and arguments, an empty object for absent arguments, and no call
// for any other text.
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
  for (const std::string text : {"", "not json", "42", R"("send")", "[]", R"({"args": {}})", R"({"name": 1})",
                                 R"({"name": null, "args": {}})", R"({"name": "echo", "args": [1]})",
                                 R"({"name": "echo", "args": null})", R"({"name": "echo", "args": "x"})",
                                 R"({"name": "echo"} trailing)", R"({"name": "\ud800"})"})
    EXPECT_FALSE(read_bridge_message(text)) << text;
}

}  // namespace
}  // namespace desktop_shell
