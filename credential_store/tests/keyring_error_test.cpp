#include "credential_store/keyring_error.h"

#include <gtest/gtest.h>

namespace lumerk::keyring_error_test {
namespace {

TEST(KeyringError, DisplayTexts) {
  const std::pair<KeyringError, std::string> cases[] = {
      {KeyringError::io(std::make_error_code(std::errc::operation_would_block), "File is already locked"),
       "Keyring IO error: File is already locked"},
      {KeyringError::no_backend_found(), "Keyring error: No Backend Found"},
      {KeyringError::no_password_found(), "Keyring error: No Password Found"},
      {KeyringError::parse(*check_utf8("a\xFF")),
       "Keyring parse error: invalid utf-8 sequence of 1 bytes from index 1"},
      {KeyringError::generic("empty unicode escape"), "Keyring generic error: empty unicode escape"},
      {KeyringError::secret_service(), "Secret Service error"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(KeyringError, Utf8Check) {
  struct Case {
    std::string bytes;
    std::string fault;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"\xF4\x8F\xBF\xBF", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto fault = check_utf8(c.bytes);
    EXPECT_EQ(fault ? fault->to_string() : "", c.fault) << c.bytes;
  }
}

}  // namespace
}  // namespace lumerk::keyring_error_test
