// A watched target's records are built and written up to its own level
// while every other target stays at the max level, through the facade's
// forms as through emit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk::log::log_watch_test {
namespace {

TEST(LogWatch, OnlyTheWatchedTargetPassesAboveTheMaxLevel) {
  ScopedCapture capture;
  set_max_level(Level::Info);
  watch_target("watched", Level::Debug);
  struct Case {
    Level level;
    std::string_view target;
    bool on;
  };
  for (const Case& c :
       {Case{Level::Info, "other", true}, Case{Level::Debug, "other", false}, Case{Level::Debug, "watched-not", false},
        Case{Level::Debug, "watched", true}, Case{Level::Trace, "watched", false}})
    EXPECT_EQ(enabled(c.level, c.target), c.on) << level_name(c.level) << " " << c.target;
  EXPECT_FALSE(enabled(Level::Debug));

  emit(Record{Level::Debug, "other", "dropped", {}});
  emit(Record{Level::Debug, "watched", "written", {}});
  // The facade's forms build the watched target's records alone.
  int built = 0;
  const auto text = [&](const char* message) {
    return [&built, message] {
      ++built;
      return std::string(message);
    };
  };
  debug("other", text("not built"));
  debug("watched", text("built"));
  trace("watched", text("not built either"));
  debug("watched", std::string("given"));
  debug("other", std::string("dropped too"));
  EXPECT_EQ(built, 1);
  std::vector<Record> records = capture->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "written");
  EXPECT_EQ(records[1].message, "built");
  EXPECT_EQ(records[2].message, "given");

  // A later watch replaces the target; a watch at no level ends it.
  watch_target("next", Level::Debug);
  EXPECT_FALSE(enabled(Level::Debug, "watched"));
  EXPECT_TRUE(enabled(Level::Debug, "next"));
  watch_target("next", Level{0});
  EXPECT_FALSE(enabled(Level::Debug, "next"));
}

}  // namespace
}  // namespace lumerk::log::log_watch_test
