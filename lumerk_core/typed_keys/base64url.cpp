#include "lumerk_core/typed_keys/base64url.h"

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
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, static_cast<char>(symbol62 - 62),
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

// Sixteen characters to twelve bytes a step, while twenty-four can be read
// (a step writes sixteen bytes); the characters taken. `foreign` is set when
// a character taken is not a symbol, its bytes then being of no use.
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(uint8_t* o, const char* text, std::size_t n,
                                                                 bool& foreign) {
  auto in_range = [](__m128i c, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  __m128i bad = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 24 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i upper = in_range(c, 'A', 'Z');
    const __m128i lower = in_range(c, 'a', 'z');
    const __m128i digit = in_range(c, '0', '9');
    const __m128i dash = _mm_cmpeq_epi8(c, _mm_set1_epi8('-'));
    const __m128i underscore = _mm_cmpeq_epi8(c, _mm_set1_epi8('_'));
    // Each character's distance to its six-bit value.
    __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
    shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
    shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
    shift = _mm_or_si128(shift, _mm_and_si128(dash, _mm_set1_epi8(62 - '-')));
    shift = _mm_or_si128(shift, _mm_and_si128(underscore, _mm_set1_epi8(63 - '_')));
    const __m128i symbol =
        _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(dash, underscore)));
    bad = _mm_or_si128(bad, _mm_andnot_si128(symbol, _mm_set1_epi8(-1)));
    // Four six-bit values to three bytes: pairs to twelve bits, then to 24.
    const __m128i values = _mm_add_epi8(c, shift);
    const __m128i twelve = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(twelve, _mm_set1_epi32(0x00011000));
    const __m128i bytes =
        _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
    o += 12;
  }
  foreign = _mm_movemask_epi8(bad) != 0;
  return i;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The same as encode_blocks_ssse3, twenty-four bytes to thirty-two symbols
// a step, from byte `i` (at least four) on while `i` + 28 bytes can be
// loaded; the bytes taken, counted from the start. Each step loads from four
// bytes before its first, so that each half's twelve bytes lie in its own
// sixteen.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(char* o, const uint8_t* in, std::size_t i, std::size_t n,
                                                               char symbol62, char symbol63) {
  const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14, 1, 0, 2, 1, 4, 3, 5,
                                          4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      static_cast<char>(symbol62 - 62), static_cast<char>(symbol63 - 63), 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, static_cast<char>(symbol62 - 62),
      static_cast<char>(symbol63 - 63), 'A', 0, 0);
  for (; i + 28 <= n; i += 24) {
    __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4)), spread);
    const __m256i high =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i low =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
    range =
        _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), index), _mm256_set1_epi8(13)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), index));
    o += 32;
  }
  return i;
}

// The same as decode_blocks_ssse3, thirty-two characters to twenty-four
// bytes a step, while forty-eight can be read (a step writes thirty-two
// bytes): each half decodes as the narrower step does, and the two halves'
// bytes are then joined.
__attribute__((target("avx2"), always_inline)) inline __m256i in_range_avx2(__m256i c, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(uint8_t* o, const char* text, std::size_t n,
                                                               bool& foreign) {
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                        8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i bad = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 48 <= n; i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i upper = in_range_avx2(c, 'A', 'Z');
    const __m256i lower = in_range_avx2(c, 'a', 'z');
    const __m256i digit = in_range_avx2(c, '0', '9');
    const __m256i dash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('-'));
    const __m256i underscore = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('_'));
    __m256i shift = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
    shift = _mm256_or_si256(shift, _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a')));
    shift = _mm256_or_si256(shift, _mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')));
    shift = _mm256_or_si256(shift, _mm256_and_si256(dash, _mm256_set1_epi8(62 - '-')));
    shift = _mm256_or_si256(shift, _mm256_and_si256(underscore, _mm256_set1_epi8(63 - '_')));
    const __m256i symbol =
        _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(dash, underscore)));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(symbol, _mm256_set1_epi8(-1)));
    const __m256i values = _mm256_add_epi8(c, shift);
    const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    o += 24;
  }
  foreign = _mm256_movemask_epi8(bad) != 0;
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
    if (n >= 40 && has_avx2()) {
      // Twelve bytes the narrow way first: the wide steps load from four
      // bytes before their first.
      i = encode_blocks_ssse3(o, in.data(), 16, alphabet[62], alphabet[63]);
      i = encode_blocks_avx2(o + i / 3 * 4, in.data(), i, n, alphabet[62], alphabet[63]);
    }
    const std::size_t taken = encode_blocks_ssse3(o + i / 3 * 4, in.data() + i, n - i, alphabet[62], alphabet[63]);
    i += taken;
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
#if defined(__x86_64__)
  if (n >= 48 && has_avx2()) {
    bool bad = false;
    i = decode_blocks_avx2(o, text.data(), n, bad);
    o += i / 4 * 3;
    if (bad) foreign = -1;
  }
  if (n - i >= 24 && has_ssse3()) {
    bool bad = false;
    const std::size_t taken = decode_blocks_ssse3(o, text.data() + i, n - i, bad);
    i += taken;
    o += taken / 4 * 3;
    if (bad) foreign = -1;
  }
#endif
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
