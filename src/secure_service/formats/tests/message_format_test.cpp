#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "src/secure_service/formats/message_format.h"

namespace messenger {
namespace {

MessageFormatRun bold(uint32_t start, uint32_t end) { return {start, end, true}; }
MessageFormatRun link_run(uint32_t start, uint32_t end, std::string link) {
  MessageFormatRun r{start, end};
  r.link = std::move(link);
  return r;
}

TEST(MessageFormat, ValidationRulesAndCleanUp) {
  const std::string ten = "0123456789";
  const std::string long_link = "https://" + std::string(2040, 'a');  // 2048 bytes
  MessageFormatRun bold_bad_link = bold(0, 2);
  bold_bad_link.link = "ftp://x";
  MessageFormatRun lower_arial{0, 2};
  lower_arial.font_family = "arial";
  MessageFormatRun size_13{0, 2};
  size_13.font_size = 13;
  MessageFormatRun bold_size_11 = bold(0, 2);
  bold_size_11.font_size = 11;
  MessageFormatRun kept_font{0, 2};
  kept_font.font_family = "Times New Roman";
  kept_font.font_size = 24;
  // 129 valid runs that would all be dropped for having no effect.
  std::vector<MessageFormatRun> many_dropped;
  for (uint32_t i = 0; i < 129; ++i) many_dropped.push_back(MessageFormatRun{i, i + 1});
  std::vector<MessageFormatRun> runs_128;
  for (uint32_t i = 0; i < 128; ++i) runs_128.push_back(bold(i, i + 1));
  const std::string body_128(128, 'x');

  struct Case {
    std::string label;
    std::string body;
    std::optional<MessageFormat> in;
    // The expected result, or the expected error.
    std::optional<MessageFormat> out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no format", ten, std::nullopt, std::nullopt, ""},
      {"v 0 becomes 1", ten, MessageFormat{0, {bold(0, 1)}}, MessageFormat{1, {bold(0, 1)}}, ""},
      {"v 1", ten, MessageFormat{1, {bold(0, 1)}}, MessageFormat{1, {bold(0, 1)}}, ""},
      {"v 2 without runs", ten, MessageFormat{2, {}}, std::nullopt, "Unsupported message formatting version."},
      {"no runs", ten, MessageFormat{1, {}}, std::nullopt, ""},
      {"128 runs", body_128, MessageFormat{1, runs_128}, MessageFormat{1, runs_128}, ""},
      {"128 droppable runs give no format", body_128,
       MessageFormat{1, std::vector<MessageFormatRun>(many_dropped.begin(), many_dropped.begin() + 128)}, std::nullopt,
       ""},
      {"129 runs, all droppable", std::string(129, 'x'), MessageFormat{1, many_dropped}, std::nullopt,
       "Message contains too many formatting runs."},
      {"out of order comes out sorted", ten, MessageFormat{1, {bold(5, 6), bold(0, 2), bold(2, 3)}},
       MessageFormat{1, {bold(0, 2), bold(2, 3), bold(5, 6)}}, ""},
      {"touching runs", ten, MessageFormat{1, {bold(0, 3), bold(3, 5)}}, MessageFormat{1, {bold(0, 3), bold(3, 5)}},
       ""},
      {"overlapping runs", ten, MessageFormat{1, {bold(0, 4), bold(3, 5)}}, std::nullopt,
       "Message formatting ranges are invalid."},
      {"empty run", ten, MessageFormat{1, {bold(3, 3)}}, std::nullopt, "Message formatting ranges are invalid."},
      {"effectless run still blocks its range", ten, MessageFormat{1, {MessageFormatRun{0, 5}, bold(3, 6)}},
       std::nullopt, "Message formatting ranges are invalid."},
      {"end at the character count", ten, MessageFormat{1, {bold(9, 10)}}, MessageFormat{1, {bold(9, 10)}}, ""},
      {"end one past", ten, MessageFormat{1, {bold(9, 11)}}, std::nullopt, "Message formatting ranges are invalid."},
      {"non-BMP character counts one",
       "a\xF0\x9F\x98\x80"
       "b",
       MessageFormat{1, {bold(1, 3)}}, MessageFormat{1, {bold(1, 3)}}, ""},
      {"non-BMP body one past",
       "a\xF0\x9F\x98\x80"
       "b",
       MessageFormat{1, {bold(1, 4)}}, std::nullopt, "Message formatting ranges are invalid."},
      {"arial in lower case dropped", ten, MessageFormat{1, {lower_arial}}, std::nullopt, ""},
      {"size 13 dropped", ten, MessageFormat{1, {size_13}}, std::nullopt, ""},
      {"allowed font and size kept", ten, MessageFormat{1, {kept_font}}, MessageFormat{1, {kept_font}}, ""},
      {"link of 2048 bytes", ten, MessageFormat{1, {link_run(0, 1, long_link)}},
       MessageFormat{1, {link_run(0, 1, long_link)}}, ""},
      {"link of 2049 bytes", ten, MessageFormat{1, {link_run(0, 1, long_link + "a")}}, std::nullopt, ""},
      {"link with a space", ten, MessageFormat{1, {link_run(0, 1, "https://a b")}}, std::nullopt, ""},
      {"link with a tab", ten, MessageFormat{1, {link_run(0, 1, "https://a\tb")}}, std::nullopt, ""},
      {"link with U+00A0", ten,
       MessageFormat{1,
                     {link_run(0, 1,
                               "https://a\xC2\xA0"
                               "b")}},
       std::nullopt, ""},
      {"link with U+0085", ten, MessageFormat{1, {link_run(0, 1, "https://a\xC2\x85")}}, std::nullopt, ""},
      {"ftp link", ten, MessageFormat{1, {link_run(0, 1, "ftp://a")}}, std::nullopt, ""},
      {"exactly mailto:", ten, MessageFormat{1, {link_run(0, 1, "mailto:")}},
       MessageFormat{1, {link_run(0, 1, "mailto:")}}, ""},
      {"upper-case scheme kept as written", ten, MessageFormat{1, {link_run(0, 1, "HTTPS://Example.org")}},
       MessageFormat{1, {link_run(0, 1, "HTTPS://Example.org")}}, ""},
      {"bold with a bad link stays bold", ten, MessageFormat{1, {bold_bad_link}}, MessageFormat{1, {bold(0, 2)}}, ""},
      {"v 2 with a run", ten, MessageFormat{2, {bold(0, 1)}}, std::nullopt, "Unsupported message formatting version."},
      {"link with a line break", ten, MessageFormat{1, {link_run(0, 1, "https://a\nb")}}, std::nullopt, ""},
      {"size 11 on a bold run cleared", ten, MessageFormat{1, {bold_size_11}}, MessageFormat{1, {bold(0, 2)}}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_message_format(c.body, c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.label << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

TEST(MessageFormat, ReaderOwnCases) {
  struct Case {
    std::string label;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"run without start", R"({"body":"b","format":{"runs":[{"end":1}]}})", false},
      {"run without end", R"({"body":"b","format":{"runs":[{"start":0}]}})", false},
      {"record without body", R"({"format":{"v":1,"runs":[]}})", false},
      {"fontFamily null", R"({"body":"b","format":{"runs":[{"start":0,"end":1,"fontFamily":null}]}})", false},
      {"link null", R"({"body":"b","format":{"runs":[{"start":0,"end":1,"link":null}]}})", false},
      {"fontSize null", R"({"body":"b","format":{"runs":[{"start":0,"end":1,"fontSize":null}]}})", false},
      {"fontSize 300", R"({"body":"b","format":{"runs":[{"start":0,"end":1,"fontSize":300}]}})", false},
      {"negative start", R"({"body":"b","format":{"runs":[{"start":-1,"end":1}]}})", false},
      {"unknown color key", R"({"body":"b","format":{"runs":[{"start":0,"end":1,"color":"red"}]}})", true},
      {"repeated key in a run", R"({"body":"b","format":{"runs":[{"start":0,"start":0,"end":1}]}})", false},
      {"format null", R"({"body":"b","format":null})", true},
      {"empty format object", R"({"body":"b","format":{}})", true},
      {"run as a positional array", R"(["b",[1,[[0,1,true,false,false,"Arial",12,"https://x"]]]])", true},
      {"run array one too many", R"(["b",[1,[[0,1,true,false,false,"",0,"",1]]]])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_local_formatted_message(c.text).has_value(), c.reads) << c.label;

  auto positional = parse_local_formatted_message(R"(["b",[1,[[0,1,true,false,false,"Arial",12,"https://x"]]]])");
  ASSERT_TRUE(positional);
  MessageFormatRun run{0, 1, true, false, false, "Arial", 12, "https://x"};
  EXPECT_EQ(*positional, (LocalFormattedMessage{"b", MessageFormat{1, {run}}}));
  auto absent = parse_local_formatted_message(R"({"body":"b","format":{"runs":[{"start":0,"end":1}]}})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->format->runs.at(0), (MessageFormatRun{0, 1}));
  EXPECT_EQ(absent->format->v, 0);
}

TEST(MessageFormat, WritersAndValueReader) {
  MessageFormatRun run{2, 5, true, false, true, "Georgia", 14, "https://x.org/\xC3\xA9"};
  const MessageFormat format{1, {run}};
  const std::string golden =
      "{\"v\":1,\"runs\":[{\"start\":2,\"end\":5,\"bold\":true,\"italic\":false,\"underline\":true,"
      "\"fontFamily\":\"Georgia\",\"fontSize\":14,\"link\":\"https://x.org/\xC3\xA9\"}]}";
  EXPECT_EQ(write_message_format(format).value(), golden);
  EXPECT_EQ(write_message_format(MessageFormat{1, {}}).value(), R"({"v":1,"runs":[]})");

  const auto value = message_format_value(format);
  EXPECT_EQ(value, nlohmann::json::parse(golden));
  auto back = message_format_from_value(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, format);

  struct Case {
    std::string label;
    std::string json;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"object", R"({"v":1,"runs":[{"start":0,"end":1,"bold":true}]})", true},
      {"array form", R"([1,[[0,1,true]]])", true},
      {"only runs", R"({"runs":[]})", true},
      {"start 1.0", R"({"runs":[{"start":1.0,"end":2}]})", false},
      {"start as a string", R"({"runs":[{"start":"1","end":2}]})", false},
      {"negative start", R"({"runs":[{"start":-1,"end":2}]})", false},
      {"fontSize 300", R"({"runs":[{"start":0,"end":2,"fontSize":300}]})", false},
      {"bold as a number", R"({"runs":[{"start":0,"end":2,"bold":1}]})", false},
      {"fontFamily null", R"({"runs":[{"start":0,"end":2,"fontFamily":null}]})", false},
      {"missing end", R"({"runs":[{"start":0}]})", false},
      {"v 256", R"({"v":256})", false},
      {"runs not an array", R"({"runs":{}})", false},
      {"a string", R"("bold")", false},
      {"array too long", R"([1,[],3])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_format_from_value(nlohmann::json::parse(c.json)).has_value(), c.reads) << c.label;
}

TEST(MessageFormat, ParseMessageFormat) {
  EXPECT_EQ(parse_message_format("hi", nullptr).value(), std::nullopt);
  const auto null_value = nlohmann::json(nullptr);
  EXPECT_EQ(parse_message_format("hi", &null_value).value(), std::nullopt);
  const auto bad = nlohmann::json::parse(R"({"runs":[{"start":"0","end":1}]})");
  EXPECT_EQ(parse_message_format("hi", &bad).error(), "Message formatting metadata is invalid.");
  const auto out_of_range = nlohmann::json::parse(R"({"runs":[{"start":0,"end":3,"bold":true}]})");
  EXPECT_EQ(parse_message_format("hi", &out_of_range).error(), "Message formatting ranges are invalid.");
  const auto good = nlohmann::json::parse(R"({"runs":[{"start":0,"end":2,"bold":true}]})");
  EXPECT_EQ(parse_message_format("hi", &good).value(), (MessageFormat{1, {bold(0, 2)}}));
}

TEST(MessageFormat, LocalPlaintext) {
  const MessageFormat format{1, {bold(0, 2)}};
  auto marked = encode_local_plaintext("hi there", format);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, std::string("\x1E"
                                 "TKFMT1:") +
                         R"({"body":"hi there","format":{"v":1,"runs":[{"start":0,"end":2,"bold":true,)"
                         R"("italic":false,"underline":false,"fontFamily":"","fontSize":0,"link":""}]}})");
  EXPECT_EQ(decode_local_plaintext(*marked).value(), (LocalPlaintext{"hi there", format}));

  auto plain = encode_local_plaintext("hi", std::nullopt);
  EXPECT_EQ(plain.value(), "hi");
  EXPECT_EQ(decode_local_plaintext("hi").value(), (LocalPlaintext{"hi", std::nullopt}));

  const std::string json_body = R"({"body":"x","format":{"v":1,"runs":[]}})";
  EXPECT_EQ(encode_local_plaintext(json_body, std::nullopt).value(), json_body);
  EXPECT_EQ(decode_local_plaintext(json_body).value(), (LocalPlaintext{json_body, std::nullopt}));

  for (const std::string& damaged :
       {std::string("\x1ETKFMT1:"), std::string("\x1ETKFMT1:garbage"), std::string("\x1ETKFMT1:{\"body\":\"x\"} {}")})
    EXPECT_EQ(decode_local_plaintext(damaged).error(), "Local formatted message metadata is damaged.");
  // Seven marker bytes are no marker.
  EXPECT_EQ(decode_local_plaintext("\x1ETKFMT1").value().body, "\x1ETKFMT1");

  // A plain body that begins with the marker is stored marked, and reads
  // back as itself with no format.
  const std::string looks_marked = std::string("\x1ETKFMT1:") + "not json";
  auto stored = encode_local_plaintext(looks_marked, std::nullopt);
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, looks_marked);
  EXPECT_EQ(decode_local_plaintext(*stored).value(), (LocalPlaintext{looks_marked, std::nullopt}));

  EXPECT_EQ(encode_local_plaintext("\xC3", format).error(), "Could not encode local formatted message.");
}

}  // namespace
}  // namespace messenger
