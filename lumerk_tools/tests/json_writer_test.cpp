// The compact JSON writer: where it puts its commas and colons, and its
// escapes, found at every offset of the words it passes plain runs over.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lumerk_tools/json_writer.h"

namespace lumerk::json_writer_test {
namespace {

TEST(JsonWriter, CommasColonsAndValues) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b\"");
  w.begin_array();
  w.null_value();
  w.bool_value(true);
  w.bool_value(false);
  w.u64_value(std::numeric_limits<uint64_t>::max());
  w.i64_value(std::numeric_limits<int64_t>::min());
  w.number_literal("1.5e3");
  w.begin_object();
  w.end_object();
  w.begin_object();
  w.key("");
  w.string_value("");
  w.end_object();
  w.end_array();
  w.key("c");
  w.string_value("x");
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":[],"b\"":[null,true,false,18446744073709551615,-9223372036854775808,1.5e3,{},{"":""}],)"
                      R"("c":"x"})");
  EXPECT_FALSE(w.error());
  EXPECT_EQ(std::move(w).text(), R"({"a":[],"b\"":[null,true,false,18446744073709551615,-9223372036854775808,1.5e3,)"
                                 R"({},{"":""}],"c":"x"})");
}

// The writer passes plain runs over a word at a time: a byte that needs an
// escape or a check must be found at every offset of a word.
TEST(JsonWriter, EscapesFoundAtEveryOffset) {
  struct Special {
    std::string in;
    std::string out;
    bool fault;
  };
  const std::vector<Special> specials = {
      {"\"", "\\\"", false}, {"\\", "\\\\", false}, {"\x01", "\\u0001", false}, {"\x1f", "\\u001f", false},
      {"\n", "\\n", false},  {" ", " ", false},     {"\x7f", "\x7f", false},    {"\xc3\xa9", "\xc3\xa9", false},
      {"\xff", "", true},    {"\xc3", "", true},    {"\xff\"", "\\\"", true},
  };
  for (const Special& sp : specials) {
    for (std::size_t k = 0; k <= 17; ++k) {
      const std::string s = std::string(k, 'a') + sp.in + std::string(19 - k, 'b');
      JsonWriter w;
      w.string_value(s);
      EXPECT_EQ(w.text(), "\"" + std::string(k, 'a') + sp.out + std::string(19 - k, 'b') + "\"") << k;
      EXPECT_EQ(w.error().has_value(), sp.fault) << k;
    }
  }
  // Escapes six times the length of their text, written in several turns.
  std::string controls;
  for (int i = 0; i < 40; ++i) controls += i % 2 == 0 ? "\x01" : "\x02\n";
  JsonWriter w;
  w.string_value(controls);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += i % 2 == 0 ? "\\u0001" : "\\u0002\\n";
  EXPECT_EQ(w.text(), "\"" + expected + "\"");
  EXPECT_FALSE(w.error());
  // The first bad byte is the fault; the text goes on without it.
  JsonWriter bad;
  bad.key("k\xfe");
  bad.string_value("ok \xff");
  EXPECT_EQ(bad.text(), R"("k":"ok ")");
  EXPECT_EQ(bad.error().value_or("(none)"), "invalid UTF-8 byte at index 1: 0xFE");
}

}  // namespace
}  // namespace lumerk::json_writer_test
