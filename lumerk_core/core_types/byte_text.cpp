#include "lumerk_core/core_types/byte_text.h"

#include <fmt/format.h>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/core_types/typed_key_text.h"

namespace lumerk {

std::string format_hex_bytes(std::span<const uint8_t> bytes, std::optional<std::size_t> limit) {
  const bool printable = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
  const bool truncated = limit && bytes.size() > *limit;
  const auto shown = truncated ? bytes.first(*limit) : bytes;
  std::string out;
  if (printable) {
    out.assign(reinterpret_cast<const char*>(shown.data()), shown.size());
  } else {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.reserve(shown.size() * 2 + 3);
    for (uint8_t b : shown) {
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
  }
  if (truncated) out += "...";
  return out;
}

std::string format_byte_size(uint64_t count) {
  if (count < 1024) return fmt::format("{}B", count);
  if (count < (uint64_t{1} << 20)) return fmt::format("{:.3f}KB", static_cast<double>(count) / 1024.0);
  if (count < (uint64_t{1} << 30)) return fmt::format("{:.3f}MB", static_cast<double>(count >> 10) / 1024.0);
  return fmt::format("{:.3f}GB", static_cast<double>(count >> 20) / 1024.0);
}

std::string indent_text(std::string text) {
  if (text.empty()) return text;
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  const bool final_break = text.back() == '\n';
  bool first = true;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool has_break = nl != std::string::npos;
    if (!has_break) nl = text.size();
    std::size_t end = nl;
    if (has_break && end > start && text[end - 1] == '\r') --end;
    if (!first) out += '\n';
    first = false;
    if (end > start) {
      out += "    ";
      out.append(text, start, end - start);
    }
    start = nl + 1;
  }
  if (final_break) out += '\n';
  return out;
}

std::vector<uint8_t> base64url_bytes_from_json(const nlohmann::json& j) {
  auto r = decode_base64url_bytes(j.get_ref<const std::string&>());
  if (!r) detail::throw_json_read_error(r.error().text());
  return std::move(*r);
}

}  // namespace lumerk
