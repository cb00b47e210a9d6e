#include "lumerk_core/crypto/base64url.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lumerk {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_url_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kUrlAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kUrlTable = make_url_table();

// The twelve bits of every two characters, read as one 16-bit word in the
// machine's order, or -1 when either is not a symbol.
const std::array<int16_t, 65536>& url_pair_table() {
  static const std::array<int16_t, 65536> table = [] {
    std::array<int16_t, 65536> t{};
    t.fill(-1);
    for (int a = 0; a < 64; ++a) {
      for (int b = 0; b < 64; ++b) {
        const char pair[2] = {kUrlAlphabet[a], kUrlAlphabet[b]};
        uint16_t word = 0;
        std::memcpy(&word, pair, 2);
        t[word] = static_cast<int16_t>(a << 6 | b);
      }
    }
    return t;
  }();
  return table;
}

// Every pair of symbols, indexed by the twelve bits they encode.
using SymbolPairs = std::array<std::array<char, 2>, 4096>;
constexpr SymbolPairs make_pairs(const char* alphabet) {
  SymbolPairs t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return t;
}
constexpr SymbolPairs kUrlPairs = make_pairs(kUrlAlphabet);
constexpr SymbolPairs kStdPairs = make_pairs(kStdAlphabet);

#if defined(__x86_64__)
bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// Twelve bytes to sixteen symbols a step, while sixteen bytes can be
// loaded; the bytes taken. The bits are spread into one byte a symbol
// with two multiplications, and each symbol's offset from its index is
// picked by the index's range: A-Z, a-z, 0-9, then the alphabet's last two.
__attribute__((target("ssse3"))) std::size_t encode_blocks_ssse3(char* o, const uint8_t* in, std::size_t n,
                                                                 char symbol62, char symbol63) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, static_cast<char>(symbol62 - 62),
                                        static_cast<char>(symbol63 - 63), 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i index = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(index, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), index), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(_mm_shuffle_epi8(offsets, range), index));
    o += 16;
  }
  return i;
}
#endif

void append_encoded(std::string& out, std::span<const uint8_t> in, const char* alphabet, const SymbolPairs& pairs) {
  const std::size_t n = in.size();
  const std::size_t start = out.size();
  // Sized once and written through a pointer, two symbols a lookup: a
  // character at a time through push_back was the cost of encoding
  // megabytes.
  out.resize(start + n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
  char* o = out.data() + start;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (n >= 16 && has_ssse3()) {
    i = encode_blocks_ssse3(o, in.data(), n, alphabet[62], alphabet[63]);
    o += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
  }
}

}  // namespace

std::string Base64DecodeError::text() const {
  std::string t;
  switch (kind) {
    case Base64DecodeErrorKind::InvalidLength: t = "invalid length"; break;
    case Base64DecodeErrorKind::InvalidSymbol: t = "invalid symbol"; break;
    case Base64DecodeErrorKind::NonZeroTrailingBits: t = "non-zero trailing bits"; break;
  }
  return t + " at " + std::to_string(position);
}

std::size_t base64url_encoded_length(std::size_t byte_count) {
  return byte_count / 3 * 4 + (byte_count % 3 == 0 ? 0 : byte_count % 3 + 1);
}

void append_base64url(std::string& out, std::span<const uint8_t> bytes) {
  out.reserve(out.size() + base64url_encoded_length(bytes.size()));
  append_encoded(out, bytes, kUrlAlphabet, kUrlPairs);
}

std::string display_base64url(std::span<const uint8_t> bytes) {
  std::string out;
  append_base64url(out, bytes);
  return out;
}

std::string display_base64_standard(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(base64url_encoded_length(bytes.size()));
  append_encoded(out, bytes, kStdAlphabet, kStdPairs);
  return out;
}

Result<std::vector<uint8_t>, Base64DecodeError> decode_base64url_bytes(std::string_view text) {
  const std::size_t n = text.size();
  // The length is judged first: a text that no byte string encodes to is
  // refused whatever its characters.
  if (n % 4 == 1) return err(Base64DecodeError{Base64DecodeErrorKind::InvalidLength, n - 1});

  std::vector<uint8_t> out;
  out.reserve(n / 4 * 3 + 2);
  // The whole groups, sized once and written through a pointer, in one pass
  // that also notes whether any character was foreign; only then is the
  // text searched for the first one.
  out.resize(n / 4 * 3);
  uint8_t* o = out.data();
  std::size_t i = 0;
  auto sym = [&](std::size_t k) { return static_cast<int32_t>(kUrlTable[static_cast<uint8_t>(text[k])]); };
  int32_t foreign = 0;
  const auto& pairs = url_pair_table();
  for (; i + 4 <= n; i += 4) {
    uint16_t first = 0;
    uint16_t second = 0;
    std::memcpy(&first, text.data() + i, 2);
    std::memcpy(&second, text.data() + i + 2, 2);
    const int32_t a = pairs[first];
    const int32_t b = pairs[second];
    foreign |= a | b;
    const uint32_t v = (static_cast<uint32_t>(a) << 12) | static_cast<uint32_t>(b);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  for (std::size_t k = i; k < n; ++k) foreign |= sym(k);
  if (foreign < 0) {
    for (std::size_t k = 0; k < n; ++k) {
      if (sym(k) < 0) return err(Base64DecodeError{Base64DecodeErrorKind::InvalidSymbol, k});
    }
  }
  const std::size_t rest = n - i;
  if (rest == 2) {
    const uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12);
    if ((v & 0xFFFF) != 0) return err(Base64DecodeError{Base64DecodeErrorKind::NonZeroTrailingBits, i + 1});
    out.push_back(static_cast<uint8_t>(v >> 16));
  } else if (rest == 3) {
    const uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6);
    if ((v & 0xFF) != 0) return err(Base64DecodeError{Base64DecodeErrorKind::NonZeroTrailingBits, i + 2});
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace lumerk
