#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lumerk_tools/testing/manual_clock.h"
#include "src/secure_service/formats/ids.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger {
namespace {

TEST(TextHelpers, CountsScalarValues) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 1}, {"a\xF0\x9F\x98\x80z", 3}};
  for (const auto& [text, n] : cases) EXPECT_EQ(char_count(text), n) << text;

  EXPECT_EQ(first_scalars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(first_scalars("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
  EXPECT_EQ(first_scalars("ab", 0), "");
}

TEST(TextHelpers, TrimsWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  name\t", "name"},
      {"\xE2\x80\xA8name\xE2\x80\xA9", "name"},      // U+2028, U+2029 stripped
      {"\xE3\x80\x80\xC2\x85name\xC2\xA0", "name"},  // U+3000, U+0085, U+00A0
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},  // inner U+00A0 kept
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B is not white space
      {"\v\f\r\n", ""},
      {"", ""},
      {"\xE2\x80\x8A"
       "x\xE2\x80\xAF",
       "x"},  // U+200A, U+202F
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(TextHelpers, ControlAndWhiteSpaceTables) {
  for (char32_t c : {0x00, 0x09, 0x1F, 0x7F, 0x85, 0x9F}) EXPECT_TRUE(is_control(c)) << int(c);
  for (char32_t c : {0x20, 0x7E, 0xA0, 0x200B, 0x2028}) EXPECT_FALSE(is_control(c)) << int(c);
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << int(c);
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060}) EXPECT_FALSE(is_white_space(c)) << int(c);
}

// Line breaks always, other control characters only in the stricter form;
// printable text, UTF-8 and a lone C2 lead byte pass unchanged.
TEST(TextHelpers, EscapesForOneLogLine) {
  struct Case {
    std::string text, line_breaks, controls;
  };
  const std::vector<Case> cases = {
      {"plain name", "plain name", "plain name"},
      {"desk\n[Presence] peer=1", "desk\\n[Presence] peer=1", "desk\\n[Presence] peer=1"},
      {"a\r\nb", "a\\r\\nb", "a\\r\\nb"},
      {"tab\there", "tab\there", "tab\\x09here"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jbell\x07\x7f", "\x1b[2Jbell\x07\x7f", "\\x1b[2Jbell\\x07\\x7f"},
      {"next\xC2\x85line\xC2\x9F", "next\xC2\x85line\xC2\x9F", "next\\u0085line\\u009f"},
      {"\xC2\xA0\xC3\xA9\xE2\x80\xA8\xC2", "\xC2\xA0\xC3\xA9\xE2\x80\xA8\xC2", "\xC2\xA0\xC3\xA9\xE2\x80\xA8\xC2"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_line_breaks(c.text), c.line_breaks) << c.text;
    EXPECT_EQ(escape_control_characters(c.text), c.controls) << c.text;
  }
}

TEST(TimeText, FormatsAndCutsSeconds) {
  // 2026-03-09T09:05:07.999Z
  lumerk::testing::ScopedManualClock clock(1'773'047'107'999'000);
  EXPECT_EQ(now_rfc3339(), "2026-03-09T09:05:07Z");
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(951'782'400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(253'402'300'799), "9999-12-31T23:59:59Z");
}

TEST(TimeText, MillisecondFormKeepsThreeDigits) {
  lumerk::testing::ScopedManualClock clock(1'773'047'107'999'999);
  EXPECT_EQ(now_rfc3339_millis(), "2026-03-09T09:05:07.999Z");
  EXPECT_EQ(format_rfc3339_utc_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_utc_millis(951'782'400'047'500), "2000-02-29T00:00:00.047Z");
  EXPECT_EQ(format_rfc3339_utc_millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_utc_millis(1'773'047'107'001'000).size(), 24u);
}

TEST(TimeText, WholeSecondsBetweenCutTowardZero) {
  const UtcInstant base{1773039900, 250'000};
  EXPECT_EQ(whole_seconds_between(base, UtcInstant{1773039990, 249'999}), 89);
  EXPECT_EQ(whole_seconds_between(base, UtcInstant{1773039990, 250'000}), 90);
  EXPECT_EQ(whole_seconds_between(base, UtcInstant{1773039900, 0}), 0);
  EXPECT_EQ(whole_seconds_between(base, UtcInstant{1773039899, 250'001}), 0);
  EXPECT_EQ(whole_seconds_between(base, UtcInstant{1773039899, 0}), -1);
}

TEST(TimeText, ParsesAnyOffsetAndFraction) {
  const int64_t base = 1'773'047'107;  // 2026-03-09T09:05:07Z
  struct Case {
    std::string text;
    int64_t seconds;
    uint32_t micros;
  };
  const std::vector<Case> good = {
      {"2026-03-09T09:05:07Z", base, 0},
      {"2026-03-09T09:05:07z", base, 0},
      {"2026-03-09t09:05:07Z", base, 0},
      {"2026-03-09T14:35:07+05:30", base, 0},
      {"2026-03-09T03:05:07-06:00", base, 0},
      {"2026-03-09T09:05:07.999Z", base, 999'000},
      {"2026-03-09T09:05:07.5+00:00", base, 500'000},
      {"2026-03-09T09:05:07.1234567Z", base, 123'456},
      {"2026-03-10T00:35:07+15:30", base, 0},
      {"2016-12-31T23:59:60Z", 1'483'228'799, 0},
  };
  for (const auto& c : good) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, (UtcInstant{c.seconds, c.micros})) << c.text;
  }
  const std::vector<std::string> bad = {"",
                                        "2026-03-09",
                                        "2026-03-09T09:05:07",
                                        "2026-03-09T09:05Z",
                                        "2026-02-30T09:05:07Z",
                                        "2026-13-09T09:05:07Z",
                                        "2026-03-09T24:05:07Z",
                                        "2026-03-09T09:05:07.Z",
                                        "2026-03-09T09:05:07+0530",
                                        "2026-03-09T09:05:07+05:30x",
                                        "2026-03-09T09:05:07Z ",
                                        "26-03-09T09:05:07Z",
                                        "2026-03-09X09:05:07Z"};
  for (const auto& text : bad) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(Ids, UuidAndId53) {
  const UuidBytes fixed = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                           0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(uuid_text(fixed), "12345678-9abc-4def-8123-456789abcdef");
  EXPECT_EQ(id53_from_uuid(fixed), 0x0003'4567'89ab'cdef);
  // Only bits above the 53rd set: the id would be 0 and is 1.
  const UuidBytes masks_to_zero = {0, 0, 0, 0, 0, 0, 0x40, 0, 0xBF, 0xE0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(id53_from_uuid(masks_to_zero), 1);
  const UuidBytes all_ones = {0, 0, 0, 0, 0, 0, 0x40, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(id53_from_uuid(all_ones), 9'007'199'254'740'991);

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = new_uuid_v4_text();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    for (std::size_t j = 0; j < text.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(text[j], '-');
      else
        EXPECT_NE(std::string("0123456789abcdef").find(text[j]), std::string::npos) << text;
    }
    seen.insert(text);
    const int64_t id = new_id53();
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 9'007'199'254'740'991);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace messenger
