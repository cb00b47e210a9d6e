// The wire forms a stream connection carries, as pure functions over bytes:
// the TCP frame ("LM", a 16-bit little-endian length, the payload) and the
// tests that tell framed TCP from a WebSocket upgrade in peeked bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"

namespace lumerk {

// The largest message on every transport: 65,507 bytes pass, 65,508 do not.
inline constexpr std::size_t kMaxMessageLen = 65507;

inline constexpr std::size_t kTcpFrameHeaderLen = 4;
inline constexpr std::array<uint8_t, 2> kTcpFrameMagic{'L', 'M'};

// The header of a frame carrying `len` bytes (at most kMaxMessageLen).
std::array<uint8_t, kTcpFrameHeaderLen> tcp_frame_header(std::size_t len);

// One buffer of header and payload. The payload must not exceed
// kMaxMessageLen (the sender checks before).
std::vector<uint8_t> encode_tcp_frame(std::span<const uint8_t> message);

// The payload length a received header announces, or the invalid-message
// text when the magic is wrong or the length too large.
Result<std::size_t, std::string> check_tcp_frame_header(const std::array<uint8_t, kTcpFrameHeaderLen>& header);

// Whether peeked bytes begin with the frame magic.
bool starts_with_tcp_frame_magic(std::span<const uint8_t> peeked);

// The request-line prefix of the WebSocket endpoint: "GET /" and the path
// without its trailing slashes.
std::string ws_request_line_prefix(std::string_view path);

// Whether peeked bytes hold a whole HTTP request head whose request line is
// `prefix` followed by a space or by "/ " (so "GET /ws?x=1" and "GET /wsx"
// are not ours).
bool ws_request_matches(std::span<const uint8_t> peeked, std::string_view prefix);

// Whether the bytes seen so far already rule the request line out (a
// different prefix, or the wrong byte after it), so waiting for more is
// pointless.
bool ws_request_line_rejects(std::span<const uint8_t> peeked, std::string_view prefix);

}  // namespace lumerk
