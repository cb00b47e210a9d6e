// The credential store: small texts addressed by (application, service,
// key), kept either in the desktop's Secret Service (the secure variant) or
// in one locked file (the insecure variant). All calls block the calling
// thread for D-Bus or file I/O; callers on the runtime go through
// run_blocking.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "credential_store/insecure.h"
#include "credential_store/keyring_error.h"
#include "credential_store/secure.h"
#include "lumerk_tools/result.h"

namespace lumerk {

class KeyringManager {
 public:
  using Secure = SecureKeyring;
  using Insecure = InsecureKeyring;

  // Never fails and does no I/O.
  static KeyringManager new_secure(std::string application,
                                   std::chrono::milliseconds call_limit = SecureKeyring::kDefaultCallLimit);
  // Opens and locks the file; see InsecureKeyring::open.
  static Result<KeyringManager, KeyringError> new_insecure(std::string application, std::filesystem::path file);

  // NoPasswordFound when nothing is stored.
  Result<std::string, KeyringError> get_value(std::string_view service, std::string_view key);
  // Whether a readable value was stored before.
  Result<bool, KeyringError> set_value(std::string_view service, std::string_view key, std::string_view value);
  // NoPasswordFound when nothing was stored.
  Result<void, KeyringError> delete_value(std::string_view service, std::string_view key);

  bool is_secure() const { return std::holds_alternative<Secure>(impl_); }
  const std::string& application() const;

 private:
  explicit KeyringManager(Secure s) : impl_(std::move(s)) {}
  explicit KeyringManager(std::unique_ptr<Insecure> i) : impl_(std::move(i)) {}

  std::variant<Secure, std::unique_ptr<Insecure>> impl_;
};

}  // namespace lumerk
