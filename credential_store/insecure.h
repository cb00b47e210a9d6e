// The insecure key-ring: every entry in one file, a CBOR map of escaped texts
// (secrets_file.h). The file stays open and exclusively locked (flock) while
// the key-ring lives, and every change rewrites it in full through the
// temporary file of the same name followed by "~", which then replaces it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "credential_store/keyring_error.h"
#include "credential_store/secrets_file.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// The temporary file of `file`: the same path with "~" appended to the file
// name. Fails with Generic "missing file name in path: ..." for a path without
// a file name.
Result<std::filesystem::path, KeyringError> backup_path(const std::filesystem::path& file);

class InsecureKeyring {
 public:
  // Opens (creating when missing, mode 0600) and locks `file`, then loads it.
  // Fails when the temporary file exists, when another holder has the lock,
  // and when the file cannot be decoded (the file is then left untouched).
  static Result<std::unique_ptr<InsecureKeyring>, KeyringError> open(std::string application,
                                                                     std::filesystem::path file);
  ~InsecureKeyring();
  InsecureKeyring(const InsecureKeyring&) = delete;
  InsecureKeyring& operator=(const InsecureKeyring&) = delete;

  Result<std::string, KeyringError> get_value(std::string_view service, std::string_view key);
  Result<bool, KeyringError> set_value(std::string_view service, std::string_view key, std::string_view value);
  Result<void, KeyringError> delete_value(std::string_view service, std::string_view key);

  const std::string& application() const { return application_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  InsecureKeyring(std::string application, std::filesystem::path path, int fd, SecretMap map);

  Result<std::string, KeyringError> get_locked(const EntryIdentity& id) const;
  Result<void, KeyringError> save_locked();

  const std::string application_;
  const std::filesystem::path path_;
  std::mutex mutex_;
  SecretMap map_;  // guarded by mutex_
  int fd_;         // guarded by mutex_; carries the lock
};

}  // namespace lumerk
