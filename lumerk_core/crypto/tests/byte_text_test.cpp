#include <gtest/gtest.h>

#include "lumerk_core/core_types/byte_text.h"

namespace lumerk::byte_text_test {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ByteText, FormatHexBytes) {
  struct Case {
    std::vector<uint8_t> data;
    std::optional<std::size_t> limit;
    std::string text;
  };
  std::vector<uint8_t> ten_then_zero = bytes_of("abcdefghij");
  ten_then_zero.push_back(0);
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {bytes_of("hello"), std::nullopt, "hello"},
      {{0x00, 0xff}, std::nullopt, "00ff"},
      {bytes_of(std::string(40, 'q')), 10, "qqqqqqqqqq..."},
      {ten_then_zero, 10, "6162636465666768696a..."},
      {bytes_of("hello"), 5, "hello"},
      {bytes_of("~ \x7f"), std::nullopt, "7e207f"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_hex_bytes(c.data, c.limit), c.text);
}

TEST(ByteText, FormatByteSize) {
  struct Case {
    uint64_t count;
    const char* text;
  };
  const Case cases[] = {{0, "0B"},
                        {512, "512B"},
                        {1023, "1023B"},
                        {1024, "1.000KB"},
                        {1536, "1.500KB"},
                        {1048575, "1023.999KB"},
                        {1048576, "1.000MB"},
                        {1073741823, "1023.999MB"},
                        {1073741824, "1.000GB"},
                        {(1ull << 30) + (1ull << 20) - 1, "1.000GB"}};
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.count), c.text) << c.count;
}

TEST(ByteText, IndentText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},     {"a\n\nb\n", "    a\n\n    b\n"}, {"a\r\nb", "    a\n    b"}, {"a", "    a"},
      {"\n", "\n"}, {"a\n\n", "    a\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(indent_text(c.in), c.out) << c.in;
}

TEST(ByteText, Base64UrlBytesFromJson) {
  EXPECT_EQ(base64url_bytes_from_json(nlohmann::json("AAEC")), (std::vector<uint8_t>{0, 1, 2}));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"AAAAA", "invalid length at 4"}, {"AA=A", "invalid symbol at 2"}, {"AB", "non-zero trailing bits at 1"}};
  for (const auto& c : cases) {
    try {
      (void)base64url_bytes_from_json(nlohmann::json(c.text));
      ADD_FAILURE() << c.text;
    } catch (const nlohmann::json::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace lumerk::byte_text_test
