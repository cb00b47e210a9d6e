#include "lumerk_tools/text_checks.h"

#include <fmt/format.h>

#include "lumerk_tools/ascii_runs.h"

namespace lumerk {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<uint8_t>(c) & 0xC0) == 0x80 ? 0 : 1;
  return n;
}

std::string Utf8Error::to_string() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {
// Length of the sequence led by `b0`, 0 when it cannot lead one.
int lead_length(uint8_t b0) {
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
  if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte after `b0`.
std::pair<uint8_t, uint8_t> second_range(uint8_t b0) {
  switch (b0) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// At `i`: the length of a valid sequence (> 0), or the error for it.
struct Step {
  std::size_t len;
  std::optional<Utf8Error> error;
};

Step step_at(std::span<const uint8_t> b, std::size_t i) {
  uint8_t b0 = b[i];
  int need = lead_length(b0);
  if (need == 0) return {0, Utf8Error{i, 1}};
  if (need == 1) return {1, std::nullopt};
  for (int k = 1; k < need; ++k) {
    if (i + k >= b.size()) return {0, Utf8Error{i, std::nullopt}};
    uint8_t c = b[i + k];
    auto [lo, hi] = k == 1 ? second_range(b0) : std::pair<uint8_t, uint8_t>{0x80, 0xBF};
    if (c < lo || c > hi) return {0, Utf8Error{i, static_cast<uint8_t>(k)}};
  }
  return {static_cast<std::size_t>(need), std::nullopt};
}
}  // namespace

std::optional<Utf8Error> utf8_check(std::span<const uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_run(reinterpret_cast<const char*>(bytes.data()) + i, bytes.size() - i);
    if (i >= bytes.size()) break;
    Step s = step_at(bytes, i);
    if (s.error) return s.error;
    i += s.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step s = step_at(bytes, i);
    if (!s.error) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), s.len);
      i += s.len;
    } else {
      out += "\xEF\xBF\xBD";
      i += s.error->error_len ? *s.error->error_len : bytes.size() - i;
    }
  }
  return out;
}

std::string_view parse_int_error_text(ParseIntError e) {
  switch (e) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::PosOverflow: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

Result<uint16_t, ParseIntError> parse_u16(std::string_view text) {
  if (text.empty()) return err(ParseIntError::Empty);
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return err(ParseIntError::InvalidDigit);
  if (text[0] == '+') text.remove_prefix(1);
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return err(ParseIntError::InvalidDigit);
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return err(ParseIntError::PosOverflow);
  }
  return static_cast<uint16_t>(value);
}

}  // namespace lumerk
