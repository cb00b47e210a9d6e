// Little helpers shared by the envelope and receipt codecs: fixed-width
// little-endian reads and writes, and the four-byte tags read as text.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "lumerk_core/typed_keys/crypto_kind.h"

namespace lumerk::wire {

inline uint16_t read_u16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t read_u32(std::span<const uint8_t> b, std::size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
inline uint64_t read_u64(std::span<const uint8_t> b, std::size_t at) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
inline void write_u16(std::span<uint8_t> b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void write_u32(std::span<uint8_t> b, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void write_u64(std::span<uint8_t> b, std::size_t at, uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void write_bytes(std::span<uint8_t> b, std::size_t at, std::span<const uint8_t> v) {
  if (!v.empty()) std::memcpy(b.data() + at, v.data(), v.size());
}

inline CryptoKind read_kind(std::span<const uint8_t> b, std::size_t at) {
  return CryptoKind({b[at], b[at + 1], b[at + 2], b[at + 3]});
}

// Up to four leading bytes as UTF-8 text, invalid sequences replaced.
std::string tag_text(std::span<const uint8_t> bytes);

}  // namespace lumerk::wire
