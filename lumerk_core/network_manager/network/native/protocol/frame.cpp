#include "lumerk_core/network_manager/network/native/protocol/frame.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumerk {

std::array<uint8_t, kTcpFrameHeaderLen> tcp_frame_header(std::size_t len) {
  const auto n = static_cast<uint16_t>(len);
  return {kTcpFrameMagic[0], kTcpFrameMagic[1], static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
}

std::vector<uint8_t> encode_tcp_frame(std::span<const uint8_t> message) {
  std::vector<uint8_t> frame;
  frame.reserve(kTcpFrameHeaderLen + message.size());
  const auto n = static_cast<uint16_t>(message.size());
  frame.push_back(kTcpFrameMagic[0]);
  frame.push_back(kTcpFrameMagic[1]);
  frame.push_back(static_cast<uint8_t>(n & 0xFF));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

Result<std::size_t, std::string> check_tcp_frame_header(const std::array<uint8_t, kTcpFrameHeaderLen>& header) {
  if (header[0] != kTcpFrameMagic[0] || header[1] != kTcpFrameMagic[1])
    return err(fmt::format("received invalid TCP frame header: [{}]", fmt::join(header, ", ")));
  const std::size_t n = static_cast<std::size_t>(header[2]) | static_cast<std::size_t>(header[3]) << 8;
  if (n > kMaxMessageLen)
    return err(fmt::format("received too large TCP frame: len={} header=[{}]", n, fmt::join(header, ", ")));
  return n;
}

bool starts_with_tcp_frame_magic(std::span<const uint8_t> peeked) {
  return peeked.size() >= 2 && peeked[0] == kTcpFrameMagic[0] && peeked[1] == kTcpFrameMagic[1];
}

std::string ws_request_line_prefix(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return "GET /" + std::string(path);
}

bool ws_request_matches(std::span<const uint8_t> peeked, std::string_view prefix) {
  const std::size_t need = prefix.size() + 2;
  if (peeked.size() < need) return false;
  if (!std::equal(prefix.begin(), prefix.end(), peeked.begin(),
                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
    return false;
  const uint8_t after = peeked[prefix.size()];
  const bool path_ends = after == ' ' || (after == '/' && peeked[prefix.size() + 1] == ' ');
  if (!path_ends) return false;
  static constexpr std::array<uint8_t, 4> kHeadEnd{'\r', '\n', '\r', '\n'};
  return std::search(peeked.begin(), peeked.end(), kHeadEnd.begin(), kHeadEnd.end()) != peeked.end();
}

bool ws_request_line_rejects(std::span<const uint8_t> peeked, std::string_view prefix) {
  const std::size_t n = std::min(peeked.size(), prefix.size());
  for (std::size_t i = 0; i < n; ++i)
    if (peeked[i] != static_cast<uint8_t>(prefix[i])) return true;
  if (peeked.size() > prefix.size()) {
    const uint8_t after = peeked[prefix.size()];
    if (after != ' ' && after != '/') return true;
    if (after == '/' && peeked.size() > prefix.size() + 1 && peeked[prefix.size() + 1] != ' ') return true;
  }
  return false;
}

}  // namespace lumerk
