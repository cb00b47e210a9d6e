#include "src/secure_service/formats/base64.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/secure_service/formats/text.h"

namespace messenger {

using lumerk::Base64DecodeError;
using lumerk::Base64DecodeErrorKind;
using lumerk::err;

namespace {

// The two alphabets differ in their last two symbols only: '+' and '/' of
// the padded form stand for '-' and '_' of the url form.
constexpr char kStd62 = '+', kStd63 = '/', kUrl62 = '-', kUrl63 = '_';

// Writes `n` symbols of one alphabet as the other's, `from62` and `from63`
// turning into `to62` and `to63`, sixteen a step with SSE2; the first
// character that is `refused` or `also_refused` stops it. The characters
// written: `n`, or the position of that first refused one.
std::size_t swap_symbols(const char* in, char* out, std::size_t n, char from62, char from63, char to62, char to63,
                         char refused, char also_refused) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i f62 = _mm_set1_epi8(from62);
  const __m128i f63 = _mm_set1_epi8(from63);
  const __m128i d62 = _mm_set1_epi8(static_cast<char>(to62 - from62));
  const __m128i d63 = _mm_set1_epi8(static_cast<char>(to63 - from63));
  const __m128i r1 = _mm_set1_epi8(refused);
  const __m128i r2 = _mm_set1_epi8(also_refused);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (const int bad = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, r1), _mm_cmpeq_epi8(v, r2))); bad != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bad)));
    }
    const __m128i shift =
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(v, f62), d62), _mm_and_si128(_mm_cmpeq_epi8(v, f63), d63));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(v, shift));
  }
#endif
  for (; i < n; ++i) {
    const char c = in[i];
    if (c == refused || c == also_refused) return i;
    out[i] = c == from62 ? to62 : (c == from63 ? to63 : c);
  }
  return n;
}

}  // namespace

void assign_base64(std::string& out, std::span<const uint8_t> bytes) {
  // The url form in a buffer of the padded size, its two symbols swapped.
  const std::size_t padded = (bytes.size() + 2) / 3 * 4;
  out.clear();
  out.reserve(padded);
  lumerk::append_base64url(out, bytes);
  // The url form holds neither of the padded form's two symbols: nothing
  // is refused.
  (void)swap_symbols(out.data(), out.data(), out.size(), kUrl62, kUrl63, kStd62, kStd63, kStd62, kStd63);
  out.append(padded - out.size(), '=');
}

std::string encode_base64(std::span<const uint8_t> bytes) {
  std::string out;
  assign_base64(out, bytes);
  return out;
}

lumerk::Result<std::vector<uint8_t>, Base64DecodeError> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return err(Base64DecodeError{Base64DecodeErrorKind::InvalidLength, text.size()});
  std::size_t body = text.size();
  while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  // The padded form is the url form with the other two symbols and "=" up to
  // a multiple of four; the url decoder then checks length and spare bits.
  // Short texts (keys, nonces, sealed bodies) are translated on the stack.
  std::array<char, 512> small;
  std::string large;
  char* url = small.data();
  if (body > small.size()) {
    large.resize(body);
    url = large.data();
  }
  if (const std::size_t done = swap_symbols(text.data(), url, body, kStd62, kStd63, kUrl62, kUrl63, kUrl62, kUrl63);
      done < body) {
    return err(Base64DecodeError{Base64DecodeErrorKind::InvalidSymbol, done});
  }
  return lumerk::decode_base64url_bytes(std::string_view(url, body));
}

std::string encode_base64url(std::span<const uint8_t> bytes) { return lumerk::display_base64url(bytes); }

lumerk::Result<std::vector<uint8_t>, Base64DecodeError> decode_base64url(std::string_view text) {
  return lumerk::decode_base64url_bytes(text);
}

lumerk::Result<std::vector<uint8_t>, std::string> parse_secure_public_key(std::string_view text) {
  auto bytes = decode_base64(trim_white_space(text));
  if (!bytes) return err(std::string("Secure public key is invalid."));
  if (bytes->size() != 32) return err(std::string("Secure public key must be exactly 32 bytes."));
  return std::move(*bytes);
}

}  // namespace messenger
