#include "credential_store/keyring_error.h"

#include <fmt/format.h>

#include "lumerk_tools/text_checks.h"

namespace lumerk {

std::string KeyringUtf8Error::to_string() const {
  std::optional<uint8_t> len;
  if (error_len) len = static_cast<uint8_t>(*error_len);
  return Utf8Error{valid_up_to, len}.to_string();
}

std::optional<KeyringUtf8Error> check_utf8(std::string_view s) {
  auto fault = utf8_check(s);
  if (!fault) return std::nullopt;
  std::optional<std::size_t> len;
  if (fault->error_len) len = *fault->error_len;
  return KeyringUtf8Error{std::vector<uint8_t>(s.begin(), s.end()), fault->valid_up_to, len};
}

KeyringError KeyringError::io(std::error_code code, std::string text) {
  KeyringError e(Kind::IoError);
  e.code_ = code;
  e.text_ = std::move(text);
  return e;
}

KeyringError KeyringError::parse(KeyringUtf8Error error) {
  KeyringError e(Kind::Parse);
  e.text_ = error.to_string();
  e.utf8_ = std::move(error);
  return e;
}

KeyringError KeyringError::generic(std::string text) {
  KeyringError e(Kind::Generic);
  e.text_ = std::move(text);
  return e;
}

std::string KeyringError::to_string() const {
  switch (kind_) {
    case Kind::IoError: return "Keyring IO error: " + text_;
    case Kind::SecretServiceError: return "Secret Service error";
    case Kind::NoBackendFound: return "Keyring error: No Backend Found";
    case Kind::NoPasswordFound: return "Keyring error: No Password Found";
    case Kind::Parse: return "Keyring parse error: " + text_;
    case Kind::Generic: return "Keyring generic error: " + text_;
  }
  return "Keyring error";
}

std::string KeyringError::debug_text() const {
  switch (kind_) {
    case Kind::IoError: return fmt::format("IoError({:?}, {:?})", code_.message(), text_);
    case Kind::SecretServiceError: return "SecretServiceError";
    case Kind::NoBackendFound: return "NoBackendFound";
    case Kind::NoPasswordFound: return "NoPasswordFound";
    case Kind::Parse: return fmt::format("Parse({:?})", text_);
    case Kind::Generic: return fmt::format("Generic({:?})", text_);
  }
  return "KeyringError";
}

}  // namespace lumerk
