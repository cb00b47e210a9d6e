// A watched target's records are built and written up to its own level
// while every other target stays at the max level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/log_watch.h"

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
  for (const Case& c : {Case{Level::Info, "other", true}, Case{Level::Debug, "other", false},
                        Case{Level::Debug, "watched-not", false}, Case{Level::Debug, "watched", true},
                        Case{Level::Trace, "watched", false}})
    EXPECT_EQ(enabled(c.level, c.target), c.on) << level_name(c.level) << " " << c.target;
  EXPECT_FALSE(enabled(Level::Debug));

  emit(Record{Level::Debug, "other", "dropped", {}});
  emit(Record{Level::Debug, "watched", "written", {}});
  // The facade's own forms go by the max level alone.
  int built = 0;
  debug("watched", [&] {
    ++built;
    return std::string("not built");
  });
  EXPECT_EQ(built, 0);
  std::vector<Record> records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "written");

  // A later watch replaces the target; a watch at no level ends it.
  watch_target("next", Level::Debug);
  EXPECT_FALSE(enabled(Level::Debug, "watched"));
  EXPECT_TRUE(enabled(Level::Debug, "next"));
  watch_target("next", Level{0});
  EXPECT_FALSE(enabled(Level::Debug, "next"));
}

}  // namespace
}  // namespace lumerk::log::log_watch_test
