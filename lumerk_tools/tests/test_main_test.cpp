// The test programs' main (lumerk_test_main) run as a registered entry runs
// it: this program started again with a filter and shard settings of its
// own, its exit status and what it printed read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace lumerk::test_main_test {
namespace {

TEST(TestMainTargets, One) { SUCCEED(); }
TEST(TestMainTargets, DISABLED_Two) { SUCCEED(); }

struct Ran {
  int status = -1;
  std::string out;
};

// This program with `settings` (environment assignments) and `args`, the
// shard settings of the run it is started from taken out.
Ran run_self(const std::string& settings, const std::string& args) {
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE "
                              "-u GTEST_FILTER -u LUMERK_SUITE_COSTS " +
                              settings + " /proc/" + std::to_string(::getpid()) + "/exe --gtest_brief=1 " + args +
                              " 2>&1";
  Ran ran;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return ran;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) ran.out.append(buf, n);
  const int status = ::pclose(p);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// A named filter that selects no test, or one of whose patterns selects
// none, fails, given on the command line or
// in the environment, also one naming only a disabled case that the run
// does not take; shard 0 of GoogleTest's sharding stands for the whole run,
// a later shard may be left without one. A shard of whole suites given
// none, and a filter that selects a test, pass.
TEST(TestMain, ANamedFilterThatSelectsNoTestFails) {
  struct Case {
    const char* settings;
    const char* args;
    int status;
    const char* says;  // what a run that selects none prints, or nothing
  };
  const std::vector<Case> cases = {
      {"", "--gtest_filter=TestMainTargets.Renamed", 1, "the filter TestMainTargets.Renamed selects no test\n"},
      {"GTEST_FILTER=TestMainTargets.Renamed", "", 1, "the filter TestMainTargets.Renamed selects no test\n"},
      {"", "--gtest_filter=TestMainTargets.DISABLED_Two", 1,
       "the filter TestMainTargets.DISABLED_Two selects no test\n"},
      {"", "--gtest_filter=TestMainTargets.*:-*.One", 1, "the filter TestMainTargets.*:-*.One selects no test\n"},
      // Each pattern of a filter must select a test: one renamed case of
      // two is not left out unseen.
      {"", "--gtest_filter=TestMainTargets.One:TestMainTargets.Renamed", 1,
       "the pattern TestMainTargets.Renamed of the filter TestMainTargets.One:TestMainTargets.Renamed selects no "
       "test\n"},
      {"GTEST_FILTER=TestMainTargets.Renamed:TestMainTargets.On?", "", 1,
       "the pattern TestMainTargets.Renamed of the filter TestMainTargets.Renamed:TestMainTargets.On? selects no "
       "test\n"},
      {"", "--gtest_filter=TestMainTargets.One:TestMainTargets.DISABLED_Two", 1,
       "the pattern TestMainTargets.DISABLED_Two of the filter TestMainTargets.One:TestMainTargets.DISABLED_Two "
       "selects no test\n"},
      {"", "--gtest_filter=TestMainTargets.*:Other.*:-*.One", 1,
       "the pattern TestMainTargets.* of the filter TestMainTargets.*:Other.*:-*.One selects no test\n"},
      {"GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0", "--gtest_filter=TestMainTargets.One:TestMainTargets.Renamed", 1,
       "the pattern TestMainTargets.Renamed of the filter TestMainTargets.One:TestMainTargets.Renamed selects no "
       "test\n"},
      {"", "--gtest_also_run_disabled_tests --gtest_filter=TestMainTargets.One:TestMainTargets.DISABLED_Two", 0, ""},
      {"", "--gtest_filter=TestMainTargets.O*:TestMainTargets.On?", 0, ""},
      // A colon before the dash leaves an empty pattern, which is none.
      {"", "--gtest_filter=TestMainTargets.On?:-*.Renamed", 0, ""},
      {"GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0", "--gtest_filter=TestMainTargets.Renamed", 1,
       "the filter TestMainTargets.Renamed selects no test\n"},
      {"GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1", "--gtest_filter=TestMainTargets.One", 0, ""},
      {"GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=0", "--gtest_filter=TestMainTargets.One", 0, ""},
      {"", "--gtest_filter=TestMainTargets.One", 0, ""},
      {"", "--gtest_also_run_disabled_tests --gtest_filter=TestMainTargets.DISABLED_Two", 0, ""},
      // Whole suites spread over a thousand shards: the last gets none.
      {"GTEST_TOTAL_SHARDS=1000 GTEST_SHARD_INDEX=999", "", 0, ""},
      {"", "--gtest_list_tests --gtest_filter=TestMainTargets.Renamed", 0, ""},
  };
  for (const Case& c : cases) {
    const Ran ran = run_self(c.settings, c.args);
    const std::string seen = std::string(c.settings) + " " + c.args + " printed:\n" + ran.out;
    EXPECT_EQ(ran.status, c.status) << seen;
    if (*c.says != '\0')
      EXPECT_THAT(ran.out, ::testing::HasSubstr(c.says)) << seen;
    else
      EXPECT_THAT(ran.out, ::testing::Not(::testing::HasSubstr("selects no test"))) << seen;
  }
}

}  // namespace
}  // namespace lumerk::test_main_test
