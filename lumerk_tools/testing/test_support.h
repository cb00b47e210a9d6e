// Helpers shared by the test programs of every library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace lumerk::testing {

// Whether the tests run under CI: the CI variable is set and neither empty,
// "0" nor "false".
bool running_in_ci();

// Leaves a real-component test whose prerequisite (a program, root, network
// namespaces) is missing, streaming the reason: skipped on a developer's
// machine, failed under CI, where a skip would keep the suite green without
// the test having run.
//   if (!found) LUMERK_MISSING_PREREQUISITE() << "dnsmasq is not installed";
#define LUMERK_MISSING_PREREQUISITE()                                                                                  \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                                         \
                           ::lumerk::testing::running_in_ci() ? "A prerequisite is missing and CI is set" : "Skipped", \
                           ::lumerk::testing::running_in_ci() ? ::testing::TestPartResult::kFatalFailure               \
                                                              : ::testing::TestPartResult::kSkip)

// The repository's root (from LUMERK_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();

// A file of the shared reference vectors: in the folder named by
// LUMERK_TEST_VECTORS_DIR when set, else in shared/vectors beside the
// repository. Throws, naming the path, when the file is not there.
std::filesystem::path vectors_file(const std::string& name);

// A program built into the same folder as the running test program (a helper
// the test starts as a child process). Found at run time, so the test's
// objects do not depend on where the build lies.
std::filesystem::path program_beside_this_one(const std::string& name);

// "127.X.Y.host" with X and Y taken from the process id: a loopback address
// of this test process's own. Listeners that search for a free port from a
// fixed start share ports with the outbound sockets of their node, so two
// test processes binding one address at the same moment could end up
// sharing a port and each other's connections; apart addresses never do.
std::string process_loopback_address(int host);

// A fresh empty directory under the system's temporary folder, removed with
// the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace lumerk::testing
