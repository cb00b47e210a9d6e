// The program's fixed configuration: its names, its version and the package
// information, set at build time; nothing here is read at run time.
#pragma once

#include <span>
#include <string_view>

namespace app_config {

// A semantic version: MAJOR.MINOR.PATCH, each a decimal number without
// leading zeros, then an optional "-" pre-release and "+" build part of
// dot-separated identifiers ([0-9A-Za-z-]+; numeric pre-release parts
// without leading zeros).
constexpr bool is_semantic_version(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_ident = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; };
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start || (text[start] == '0' && i - start > 1)) return false;
  }
  // Identifiers of one tail part, up to `stop` or the end.
  auto identifiers = [&](bool pre_release, char stop) {
    while (true) {
      size_t start = i;
      bool numeric = true;
      while (i < text.size() && text[i] != '.' && text[i] != stop) {
        if (!is_ident(text[i])) return false;
        numeric = numeric && is_digit(text[i]);
        ++i;
      }
      if (i == start) return false;
      if (pre_release && numeric && text[start] == '0' && i - start > 1) return false;
      if (i < text.size() && text[i] == '.') {
        ++i;
        continue;
      }
      return true;
    }
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
    if (!identifiers(true, '+')) return false;
  }
  if (i < text.size() && text[i] == '+') {
    ++i;
    if (!identifiers(false, '\0')) return false;
  }
  return i == text.size();
}

inline constexpr std::string_view kProductName = "Tarnwick Messenger";
inline constexpr std::string_view kVersion = "1.0.9";
inline constexpr std::string_view kIdentifier = "tarnwick.messenger";

static_assert(is_semantic_version(kVersion), "the program's version is not a semantic version");

// The version this program was built with, which it reports and publishes:
// kVersion, unless the program links a version object of its own
// (src/app/version/program_version.cpp built with TARNWICK_PROGRAM_VERSION).
std::string_view program_version();

// The package information.
inline constexpr std::string_view kPackageName = "tarnwick-messenger";
inline constexpr std::string_view kAuthors = "Tarnwick";
inline constexpr std::string_view kDescription =
    "Native Windows/Linux Tarnwick Messenger with Lumerk transport and end-to-end encryption";

// The default window and tray icon: the 16 x 16 PNG of the program's icons,
// built into the program.
std::span<const unsigned char> default_window_icon_png();

}  // namespace app_config
