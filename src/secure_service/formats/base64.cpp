#include "src/secure_service/formats/base64.h"

#include <array>

#include "src/secure_service/formats/text.h"

namespace messenger {

using lumerk::Base64DecodeError;
using lumerk::Base64DecodeErrorKind;
using lumerk::err;

void assign_base64(std::string& out, std::span<const uint8_t> bytes) {
  // The url form in a buffer of the padded size, its two symbols swapped.
  const std::size_t padded = (bytes.size() + 2) / 3 * 4;
  out.clear();
  out.reserve(padded);
  lumerk::append_base64url(out, bytes);
  for (char& c : out) c = c == '-' ? '+' : (c == '_' ? '/' : c);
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
  for (std::size_t i = 0; i < body; ++i) {
    const char c = text[i];
    if (c == '-' || c == '_') return err(Base64DecodeError{Base64DecodeErrorKind::InvalidSymbol, i});
    url[i] = c == '+' ? '-' : (c == '/' ? '_' : c);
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
