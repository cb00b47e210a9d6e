// The one error type of the credential store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumerk {

// Where a byte string stops being UTF-8. The bytes are kept for the caller
// but never shown: they may be a secret.
struct KeyringUtf8Error {
  std::vector<uint8_t> bytes;
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; none when the input ends inside one.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3",
  // "incomplete utf-8 byte sequence from index 5".
  std::string to_string() const;
};

// The first UTF-8 fault of `bytes`, or none when they are valid UTF-8.
std::optional<KeyringUtf8Error> check_utf8(std::string_view bytes);

class KeyringError {
 public:
  enum class Kind : uint8_t {
    IoError,
    // The Secret Service refused or failed a call (locked collection,
    // dismissed prompt, access denied, ...).
    SecretServiceError,
    NoBackendFound,
    NoPasswordFound,
    Parse,
    Generic,
  };

  static KeyringError io(std::error_code code, std::string text);
  static KeyringError secret_service() { return KeyringError(Kind::SecretServiceError); }
  static KeyringError no_backend_found() { return KeyringError(Kind::NoBackendFound); }
  static KeyringError no_password_found() { return KeyringError(Kind::NoPasswordFound); }
  static KeyringError parse(KeyringUtf8Error error);
  static KeyringError generic(std::string text);

  Kind kind() const { return kind_; }
  // IoError: the error's kind.
  std::error_code io_code() const { return code_; }
  // IoError and Generic: the text; Parse: the conversion error's text.
  const std::string& text() const { return text_; }
  const std::optional<KeyringUtf8Error>& utf8_error() const { return utf8_; }

  // "Keyring IO error: File is already locked", "Keyring error: No Password Found", ...
  std::string to_string() const;
  std::string debug_text() const;

 private:
  explicit KeyringError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::error_code code_;
  std::string text_;
  std::optional<KeyringUtf8Error> utf8_;
};

}  // namespace lumerk
