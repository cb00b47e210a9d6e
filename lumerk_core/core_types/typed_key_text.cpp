#include "lumerk_core/core_types/typed_key_text.h"

namespace lumerk {

APIResult<std::vector<uint8_t>> decode_base64url(std::string_view text) {
  auto r = decode_base64url_bytes(text);
  if (r) return std::move(*r);
  if (r.error().kind == Base64DecodeErrorKind::InvalidLength)
    return err(LumerkAPIError::generic("failed to get decode length"));
  return err(LumerkAPIError::generic("failed to decode"));
}

APIResult<CryptoKind> crypto_kind_from_text(std::string_view text) {
  if (text.size() != 4) return err(LumerkAPIError::parse_error("could not convert slice to array", text));
  return CryptoKind({static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]),
                     static_cast<uint8_t>(text[3])});
}

APIResult<void> check_crypto_kind(CryptoKind kind) {
  if (!is_valid_crypto_kind(kind)) return err(LumerkAPIError::generic("invalid crypto kind"));
  return {};
}

namespace {
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = text.find(':', start);
    if (p == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

LumerkAPIError incorrect_parts(std::size_t n) {
  return LumerkAPIError::parse_error("input has incorrect parts", "parts=" + std::to_string(n));
}
}  // namespace

APIResult<BareKeyPair> key_pair_from_text(std::string_view text) {
  const auto parts = split_colons(text);
  if (parts.size() != 2) return err(incorrect_parts(parts.size()));
  auto key = decode_base64url(parts[0]);
  if (!key) return err(std::move(key).error());
  auto secret = decode_base64url(parts[1]);
  if (!secret) return err(std::move(secret).error());
  BareKeyPair pair{BarePublicKey(*key), BareSecretKey(*secret)};
  secure_wipe(*secret);
  return pair;
}

APIResult<BareRecordKey> record_key_from_text(std::string_view text) {
  const auto parts = split_colons(text);
  if (parts.size() != 1 && parts.size() != 2) return err(incorrect_parts(parts.size()));
  auto key = decode_base64url(parts[0]);
  if (!key) return err(std::move(key).error());
  BareRecordKey rk{BareOpaqueRecordKey(*key), std::nullopt};
  if (parts.size() == 2) {
    auto enc = decode_base64url(parts[1]);
    if (!enc) return err(std::move(enc).error());
    rk.encryption_key = BareSharedSecret(*enc);
    secure_wipe(*enc);
  }
  return rk;
}

namespace detail {
void throw_json_read_error(const std::string& text) {
  throw nlohmann::json::other_error::create(501, text, static_cast<const nlohmann::json*>(nullptr));
}
}  // namespace detail

}  // namespace lumerk
