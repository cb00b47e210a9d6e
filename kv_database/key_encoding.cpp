#include "kv_database/key_encoding.h"

#include "lumerk_tools/text_checks.h"

namespace lumerk {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool stays_plain(uint8_t b) { return b >= 0x20 && b <= 0x7E && b != '$'; }

constexpr bool is_like_special(uint8_t b) { return b == '%' || b == '_' || b == '\\'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_escaped(std::string& out, uint8_t b) {
  out.push_back('$');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

}  // namespace

std::string encode_key(std::span<const uint8_t> key) {
  std::size_t length = 0;
  for (uint8_t b : key) length += stays_plain(b) ? 1 : 3;
  std::string out;
  out.reserve(length);
  for (uint8_t b : key) {
    if (stays_plain(b))
      out.push_back(static_cast<char>(b));
    else
      append_escaped(out, b);
  }
  return out;
}

std::optional<ByteBuffer> decode_key(std::string_view text) {
  ByteBuffer out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out.push_back(static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 3;
  }
  return out;
}

std::string like_prefix_pattern(std::span<const uint8_t> prefix) {
  std::size_t length = 1;  // the "%" the caller appends
  for (uint8_t b : prefix) length += !stays_plain(b) ? 3 : is_like_special(b) ? 2 : 1;
  std::string out;
  out.reserve(length);
  for (uint8_t b : prefix) {
    if (!stays_plain(b)) {
      append_escaped(out, b);
      continue;
    }
    if (is_like_special(b)) out.push_back('\\');
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::optional<uint32_t> parse_control_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool is_valid_utf8(std::string_view text) { return !utf8_check(text).has_value(); }

}  // namespace lumerk
