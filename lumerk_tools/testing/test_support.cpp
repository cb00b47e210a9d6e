#include "lumerk_tools/testing/test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "lumerk_tools/tools.h"

namespace lumerk::testing {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value(ci);
  return !value.empty() && value != "0" && value != "false";
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("LUMERK_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("LUMERK_SOURCE_DIR is not set (run the tests through ctest)");
  return dir;
}

std::filesystem::path vectors_file(const std::string& name) {
  const char* dir = std::getenv("LUMERK_TEST_VECTORS_DIR");
  const std::filesystem::path path = dir != nullptr && *dir != '\0'
                                         ? std::filesystem::path(dir) / name
                                         : source_dir().parent_path() / "shared" / "vectors" / name;
  // A missing file would otherwise surface as an empty stream or a parse
  // error far from its cause.
  if (!std::filesystem::is_regular_file(path))
    throw std::runtime_error("reference vector file " + path.string() +
                             " is missing: keep shared/vectors beside the tree or set LUMERK_TEST_VECTORS_DIR");
  return path;
}

std::filesystem::path program_beside_this_one(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("lumerk-test-" + std::to_string(random_u64()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string process_loopback_address(int host) {
  const auto pid = static_cast<unsigned>(::getpid());
  // X from 1 to 254 keeps clear of 127.0.0.0/16, which other tests use.
  const unsigned x = 1 + (pid >> 8) % 254, y = pid & 0xff;
  return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(host);
}

}  // namespace lumerk::testing
