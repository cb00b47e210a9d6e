// Block-at-a-time scans for the lengths of the runs of plain bytes that the
// text checks, the JSON writer and the JSON readers pass over unchanged:
// sixteen bytes are tested at once with SSE2 (eight in a word without it).
// With SSE2 the byte that ends a run is read off the block's mask, and an
// input's last bytes are tested as one block that overlaps the bytes
// already passed; otherwise it is found a byte at a time. Each returns the
// length of the run at the start of its input. No locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumerk {

namespace ascii_runs_detail {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Nonzero exactly when a byte of `w` is zero.
inline constexpr uint64_t has_zero(uint64_t w) { return (w - kOnes) & ~w & kHighBits; }
// Nonzero exactly when a byte of `w` is below `n` (n at most 128).
inline constexpr uint64_t has_below(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }
// Nonzero exactly when a byte of `w` is `c`.
inline constexpr uint64_t has_byte(uint64_t w, uint8_t c) { return has_zero(w ^ (kOnes * c)); }

inline constexpr bool json_special(uint8_t c) { return c == '"' || c == '\\' || c < 0x20; }

#if defined(__SSE2__)
inline __m128i load_block(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The run's length over an input of at least sixteen bytes, given the mask
// of the bytes that end it in the block at each offset: the blocks in turn,
// then the last sixteen bytes as one block, of which those before `i` are
// already known to be plain.
template <class Stops>
std::size_t block_run(const char* p, std::size_t n, Stops stops) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (const int mask = stops(load_block(p + i)); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i == n) return n;
  const std::size_t last = n - 16;
  const int mask = stops(load_block(p + last)) & ~((1 << (i - last)) - 1);
  return mask == 0 ? n : last + static_cast<std::size_t>(__builtin_ctz(mask));
}
#endif

}  // namespace ascii_runs_detail

// Bytes below 0x80.
inline std::size_t ascii_run(const char* p, std::size_t n) {
  using namespace ascii_runs_detail;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) return block_run(p, n, [](__m128i v) { return _mm_movemask_epi8(v); });
#endif
  while (i + 8 <= n && (load_word(p + i) & kHighBits) == 0) i += 8;
  while (i < n && static_cast<uint8_t>(p[i]) < 0x80) ++i;
  return i;
}

// Bytes a JSON string holds as themselves: none of '"', '\\' or a control
// character below 0x20, and with `ascii_only` none from 0x80 up.
inline std::size_t json_plain_run(const char* p, std::size_t n, bool ascii_only) {
  using namespace ascii_runs_detail;
  const uint64_t high = ascii_only ? kHighBits : 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1f);
    return block_run(p, n, [&](__m128i v) {
      // A byte is below 0x20 exactly when its unsigned minimum with 0x1f is
      // itself.
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
      return _mm_movemask_epi8(special) | (ascii_only ? _mm_movemask_epi8(v) : 0);
    });
  }
#endif
  auto plain_word = [&](const char* at) {
    const uint64_t w = load_word(at);
    return ((w & high) | has_below(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\')) == 0;
  };
  for (; i + 8 <= n; i += 8) {
    if (!plain_word(p + i)) break;
  }
  // The last eight bytes as one word, overlapping those passed.
  if (i > 0 && i < n && i + 8 > n && plain_word(p + n - 8)) return n;
  for (; i < n; ++i) {
    const auto c = static_cast<uint8_t>(p[i]);
    if (json_special(c) || (ascii_only && c >= 0x80)) break;
  }
  return i;
}

}  // namespace lumerk
