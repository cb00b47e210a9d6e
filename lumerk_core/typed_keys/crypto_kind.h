// A crypto kind: four bytes (a FourCC) naming the crypto system that can
// interpret a typed value. Any four bytes make a kind; only the kinds in
// kValidCryptoKinds are supported.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lumerk {

class CryptoKind {
 public:
  constexpr CryptoKind() = default;
  constexpr explicit CryptoKind(std::array<uint8_t, 4> bytes) : bytes_(bytes) {}
  // From a four-character literal: CryptoKind::from_chars("LMK0").
  static constexpr CryptoKind from_chars(const char (&text)[5]) {
    return CryptoKind({static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]),
                       static_cast<uint8_t>(text[3])});
  }
  // The kind held in a 32-bit integer: little-endian, first letter lowest.
  static constexpr CryptoKind from_u32(uint32_t v) {
    return CryptoKind({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)});
  }
  constexpr uint32_t to_u32() const {
    return uint32_t{bytes_[0]} | (uint32_t{bytes_[1]} << 8) | (uint32_t{bytes_[2]} << 16) | (uint32_t{bytes_[3]} << 24);
  }

  constexpr const std::array<uint8_t, 4>& bytes() const { return bytes_; }

  // The four bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string to_string() const;
  std::string debug_text() const { return to_string(); }

  // Plain byte order. Typed values order kinds differently (supported
  // kinds first): see compare_crypto_kinds.
  friend constexpr auto operator<=>(const CryptoKind&, const CryptoKind&) = default;

 private:
  std::array<uint8_t, 4> bytes_{};
};

inline constexpr CryptoKind kCryptoKindLMK0 = CryptoKind::from_chars("LMK0");

// The supported kinds, best first.
inline constexpr std::array<CryptoKind, 1> kValidCryptoKinds = {kCryptoKindLMK0};

constexpr bool is_valid_crypto_kind(CryptoKind kind) {
  for (const auto& k : kValidCryptoKinds)
    if (k == kind) return true;
  return false;
}

// The order of kinds inside typed values: supported kinds first, in their
// list order; then the unsupported ones by their bytes.
constexpr std::strong_ordering compare_crypto_kinds(CryptoKind a, CryptoKind b) {
  std::size_t ia = kValidCryptoKinds.size();
  std::size_t ib = kValidCryptoKinds.size();
  for (std::size_t i = 0; i < kValidCryptoKinds.size(); ++i) {
    if (kValidCryptoKinds[i] == a) ia = i;
    if (kValidCryptoKinds[i] == b) ib = i;
  }
  if (ia != ib) return ia <=> ib;
  if (ia != kValidCryptoKinds.size()) return std::strong_ordering::equal;
  return a <=> b;
}

}  // namespace lumerk

template <>
struct std::hash<lumerk::CryptoKind> {
  std::size_t operator()(const lumerk::CryptoKind& k) const noexcept { return std::hash<uint32_t>{}(k.to_u32()); }
};
