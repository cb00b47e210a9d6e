// The lazy forms of the logging facade build their text only when the
// level is on, and then exactly once; the eager forms still take a string.
#include <gtest/gtest.h>

#include <string>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk::log::log_lazy_test {
namespace {

TEST(LogLazy, TextIsBuiltOnlyForLevelsThatAreOn) {
  ScopedCapture capture;
  set_max_level(Level::Info);
  int built = 0;
  auto text = [&] {
    ++built;
    return std::string("built ") + std::to_string(built);
  };
  trace("t", text);
  debug("t", text);
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(capture->records().empty());

  info("t", text, {{"k", "v"}});
  warn("t", text);
  error("t", [] { return "a literal"; });
  EXPECT_EQ(built, 2);
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].message, "built 1");
  ASSERT_NE(records[0].field("k"), nullptr);
  EXPECT_EQ(*records[0].field("k"), "v");
  EXPECT_EQ(records[1].message, "built 2");
  EXPECT_EQ(records[2].message, "a literal");

  // The eager forms are unchanged beside the lazy ones.
  const std::string eager = "eager";
  info("t", eager);
  info("t", "literal");
  trace("t", std::string("dropped"));
  EXPECT_EQ(capture->records().size(), 5u);
}

}  // namespace
}  // namespace lumerk::log::log_lazy_test
