// Helpers shared by the test programs of every library.
#pragma once

#include <filesystem>
#include <string>

namespace lumerk::testing {

// The repository's root (from LUMERK_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();

// A file of the shared reference vectors: in the folder named by
// LUMERK_TEST_VECTORS_DIR when set, else in shared/vectors beside the
// repository.
std::filesystem::path vectors_file(const std::string& name);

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
