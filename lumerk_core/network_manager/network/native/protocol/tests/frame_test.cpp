// The wire forms as pure functions: TCP frames and the request-line tests
// that tell framed TCP from a WebSocket upgrade.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"

namespace lumerk::frame_test {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TcpFrame, EncodeAndHeaderCheck) {
  EXPECT_EQ(encode_tcp_frame({}), (std::vector<uint8_t>{0x4C, 0x4D, 0x00, 0x00}));
  std::vector<uint8_t> big(kMaxMessageLen, 0xAB);
  auto frame = encode_tcp_frame(big);
  ASSERT_EQ(frame.size(), kMaxMessageLen + 4);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4), (std::vector<uint8_t>{0x4C, 0x4D, 0xE3, 0xFF}));

  EXPECT_EQ(check_tcp_frame_header({'L', 'M', 0xE3, 0xFF}).value(), kMaxMessageLen);
  EXPECT_EQ(check_tcp_frame_header({'L', 'M', 0x04, 0x00}).value(), 4u);
  EXPECT_EQ(check_tcp_frame_header({'L', 'M', 0xE4, 0xFF}).error(),
            "received too large TCP frame: len=65508 header=[76, 77, 228, 255]");
  EXPECT_EQ(check_tcp_frame_header({'M', 'L', 0, 0}).error(), "received invalid TCP frame header: [77, 76, 0, 0]");
}

TEST(WsRequestLine, PrefixFromConfiguredPath) {
  EXPECT_EQ(ws_request_line_prefix("ws"), "GET /ws");
  EXPECT_EQ(ws_request_line_prefix("ws//"), "GET /ws");
  EXPECT_EQ(ws_request_line_prefix(""), "GET /");
  EXPECT_EQ(ws_request_line_prefix("a/b/"), "GET /a/b");
}

TEST(WsRequestLine, MatchesAndEarlyRejections) {
  struct Case {
    std::string path;
    std::string peeked;
    bool matches;
    bool rejects;
  };
  const std::string head = " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases{
      {"ws", "GET /ws" + head, true, false},
      {"ws", "GET /ws/" + head, true, false},
      {"ws/", "GET /ws" + head, true, false},
      {"ws", "GET /wsx" + head, false, true},
      {"ws", "GET /ws?x=1" + head, false, true},
      {"ws", "GET /ws/x" + head, false, true},
      {"ws", "get /ws" + head, false, true},
      {"ws",
       "LM\x04\x00"
       "BOOT",
       false, true},
      {"ws", "GET /ws HTTP/1.1\r\nHost: x\r\n", false, false},  // head not complete yet
      {"ws", "GET /w", false, false},
      {"", "GET /" + head, true, false},
      {"", "GET //" + head, true, false},
      {"", "GET /x" + head, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peeked);
    const auto prefix = ws_request_line_prefix(c.path);
    EXPECT_EQ(ws_request_matches(bytes(c.peeked), prefix), c.matches);
    EXPECT_EQ(ws_request_line_rejects(bytes(c.peeked), prefix), c.rejects);
  }
  EXPECT_TRUE(starts_with_tcp_frame_magic(bytes("LM")));
  EXPECT_FALSE(starts_with_tcp_frame_magic(bytes("L")));
  EXPECT_FALSE(starts_with_tcp_frame_magic(bytes("GET")));
}

}  // namespace
}  // namespace lumerk::frame_test
