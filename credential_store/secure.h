// The secure key-ring: every entry is an item of the desktop's Secret
// Service (D-Bus, through libsecret) in the user's default, local
// collection. Items carry the attributes "application", "service" and "key"
// (each escaped with escape_text, so no text can collide with another) and
// the credential target name as their label.
//
// Every call is bounded: a service that does not answer (a hung daemon, a
// prompt nobody answers) is abandoned after the call limit and reported as
// NoBackendFound, as is a session without a bus or without the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credential_store/keyring_error.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// escape_text of the application, a tab, of the key, a tab, of the service.
std::string credential_target_name(std::string_view application, std::string_view service, std::string_view key);

// Whether the session's Secret Service can keep a secret now, found out
// within `limit` and without asking the user anything: the service answers
// on the session bus and has a default collection, and an unlocked one
// takes a probe item under `application` and lets it be removed again. A
// locked collection counts as usable: its first real use asks the user to
// unlock it. The error is the bus's or the service's own text, or says what
// is missing; it never holds a secret.
Result<void, std::string> probe_secret_service(std::string_view application, std::chrono::milliseconds limit);

class SecureKeyring {
 public:
  // Long enough for a user to answer an unlock prompt.
  static constexpr std::chrono::milliseconds kDefaultCallLimit{60'000};

  // Does no I/O.
  explicit SecureKeyring(std::string application, std::chrono::milliseconds call_limit = kDefaultCallLimit)
      : application_(std::move(application)), call_limit_(call_limit) {}

  Result<std::string, KeyringError> get_value(std::string_view service, std::string_view key) const;
  Result<bool, KeyringError> set_value(std::string_view service, std::string_view key, std::string_view value) const;
  // set_value without the look-up that tells whether an entry existed: one
  // call to the service instead of two.
  Result<void, KeyringError> store_value(std::string_view service, std::string_view key, std::string_view value) const;
  Result<void, KeyringError> delete_value(std::string_view service, std::string_view key) const;

  // The byte form: the secret as it is stored, with no UTF-8 check, written
  // with the content type "application/octet-stream". Reads NoPasswordFound
  // when nothing is stored; a write replaces any earlier value, text or not.
  Result<std::vector<uint8_t>, KeyringError> get_bytes(std::string_view service, std::string_view key) const;
  Result<void, KeyringError> set_bytes(std::string_view service, std::string_view key,
                                       std::span<const uint8_t> value) const;

  // The entries of several services under one key, found by one search of
  // the key: for each service in turn its secret as stored (bytes, no
  // UTF-8 check), NoPasswordFound when it holds none, or the error a
  // look-up of it alone would give. The outer error: a call to the service
  // failed.
  Result<std::vector<Result<std::string, KeyringError>>, KeyringError> get_entries(
      std::span<const std::string_view> services, std::string_view key) const;

  const std::string& application() const { return application_; }

 private:
  Result<std::string, KeyringError> lookup_secret(std::string_view service, std::string_view key) const;
  Result<void, KeyringError> store_secret(std::string_view service, std::string_view key, std::string_view secret,
                                          const char* content_type) const;

  std::string application_;
  std::chrono::milliseconds call_limit_;
};

}  // namespace lumerk
