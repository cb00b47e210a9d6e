// A worker thread's sanitizer report that begins as main returns 0 ends
// the program with the sanitizer's code, the report whole.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "lumerk_tools/sanitizer_exit.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::sanitizer_exit_test {
namespace {

TEST(SanitizerExit, AWorkersReportAtExitIsWholeAndTheExitCodeIsNotZero) {
  hold_exit_for_sanitizer_reports();  // no report here: nothing waits
#if !defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer)
  GTEST_SKIP() << "built without AddressSanitizer";
#endif
#else
  GTEST_SKIP() << "built without AddressSanitizer";
#endif
#endif
  const std::string program = testing::program_beside_this_one("lumerk_report_at_exit_program").string();
  for (int run = 0; run < 5; ++run) {
    // Leaks are not this program's point; its report goes to the pipe.
    FILE* out = ::popen(("ASAN_OPTIONS=detect_leaks=0 '" + program + "' 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    const int status = ::pclose(out);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << " exited 0:\n" << text;
    EXPECT_NE(text.find("ERROR: AddressSanitizer: heap-use-after-free"), std::string::npos) << text;
    EXPECT_NE(text.find("SUMMARY: AddressSanitizer: heap-use-after-free"), std::string::npos)
        << "run " << run << ": the report was cut:\n"
        << text;
  }
}

}  // namespace
}  // namespace lumerk::sanitizer_exit_test
