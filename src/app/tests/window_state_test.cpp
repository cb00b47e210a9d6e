// The window-state file: states by label written and read back, a bad file
// read as no state and replaced by the next save, its place under the
// configuration folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "src/app/window_state.h"

namespace app_config {
namespace {

namespace fs = std::filesystem;

const WindowStates kStates = {
    {"main", {280, 480, 40, 60, false}},
    {"chat-dm-7", {420, 520, -300, 0, true}},
    {"chat-group-9223372036854775807", {1, 1, kMaxWindowOffset, -kMaxWindowOffset, false}},
    {"settings ✓", {kMaxWindowSide, kMaxWindowSide, 0, 0, false}},
};

TEST(WindowStateTest, StatesByLabelRoundTrip) {
  EXPECT_EQ(parse_window_states(serialize_window_states(kStates)), kStates);
  EXPECT_TRUE(parse_window_states(serialize_window_states({})).empty());
}

TEST(WindowStateTest, ABadFileIsNoState) {
  const std::string entry = R"("width":280,"height":480,"x":40,"y":60,"maximized":false)";
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "null",
      R"({"main":{)" + entry + "}",                             // cut
      R"({"main":{)" + entry + R"(},"main":{)" + entry + "}}",  // a label twice
      R"({"":{)" + entry + "}}",
      R"({"main":{"width":-1,"height":480,"x":40,"y":60,"maximized":false}})",
      R"({"main":{"width":0,"height":480,"x":40,"y":60,"maximized":false}})",
      R"({"main":{"width":280,"height":100001,"x":40,"y":60,"maximized":false}})",
      R"({"main":{"width":280,"height":18446744073709551615,"x":40,"y":60,"maximized":false}})",
      R"({"main":{"width":280,"height":480,"x":1000001,"y":60,"maximized":false}})",
      R"({"main":{"width":"280","height":480,"x":40,"y":60,"maximized":false}})",
      R"({"main":{"width":280.5,"height":480,"x":40,"y":60,"maximized":false}})",
      R"({"main":{"width":280,"height":480,"x":40,"y":60,"maximized":0}})",
      R"({"main":{"width":280,"height":480,"x":40,"y":60}})",
      R"({"main":{)" + entry + R"(,"extra":1}})",
      R"({"main":{)" + entry + R"(,"x":1}})",
      R"({"main":[280,480,40,60,false]})",
      R"({"main":{"width":{"v":280},"height":480,"x":40,"y":60,"maximized":false}})",
      std::string(1 << 20, '[') + std::string(1 << 20, ']'),
      std::string(300000, '{'),
      "{\"main\":{" + entry + "}}" + std::string(kMaxWindowStateFileBytes, ' '),
  };
  for (const auto& text : cases) EXPECT_TRUE(parse_window_states(text).empty()) << text.substr(0, 120);
  // The sound file itself reads.
  EXPECT_EQ(parse_window_states(R"({"main":{)" + entry + "}}").size(), 1u);
}

class WindowStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("window-state-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WindowStateFileTest, SavedStatesReadBackAndABadFileIsReplaced) {
  std::string path = (dir_ / "tarnwick.messenger" / std::string(kWindowStateFileName)).string();
  EXPECT_TRUE(load_window_states(path).empty());  // no file yet
  ASSERT_TRUE(save_window_states(path, kStates).has_value());
  EXPECT_EQ(load_window_states(path), kStates);

  std::ofstream(path, std::ios::trunc) << "{\"main\": garbage";
  EXPECT_TRUE(load_window_states(path).empty());
  WindowStates one = {{"main", {300, 500, 1, 2, true}}};
  ASSERT_TRUE(save_window_states(path, one).has_value());
  EXPECT_EQ(load_window_states(path), one);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(WindowStateFileTest, TheFileLiesUnderTheConfigurationFolder) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old_config ? old_config : "";
  setenv("XDG_CONFIG_HOME", "/tmp/conf", 1);
  EXPECT_EQ(*window_state_path(), "/tmp/conf/tarnwick.messenger/.window-state.json");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    EXPECT_EQ(*window_state_path(), std::string(home) + "/.config/tarnwick.messenger/.window-state.json");
  if (old_config)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace app_config
