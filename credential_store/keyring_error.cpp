#include "credential_store/keyring_error.h"

#include <fmt/format.h>

namespace lumerk {

std::string Utf8Error::to_string() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto fault = [&](std::optional<std::size_t> len) {
    return Utf8Error{std::vector<uint8_t>(p, p + n), i, len};
  };
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return fault(1);
    }
    // Count the continuation bytes that fit, to size the invalid sequence.
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) return fault(std::nullopt);
      const uint8_t c = p[i + k];
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return fault(k);
    }
    i += need + 1;
  }
  return std::nullopt;
}

KeyringError KeyringError::io(std::error_code code, std::string text) {
  KeyringError e(Kind::IoError);
  e.code_ = code;
  e.text_ = std::move(text);
  return e;
}

KeyringError KeyringError::parse(Utf8Error error) {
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
