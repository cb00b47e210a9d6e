// Reading typed values back from their text, byte and JSON forms, and the
// check of a crypto kind against the supported list.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

// Unpadded, canonical base64url. "failed to get decode length" for a length
// of 1 modulo 4, "failed to decode" for any other fault.
APIResult<std::vector<uint8_t>> decode_base64url(std::string_view text);

// Exactly four bytes; "could not convert slice to array" otherwise.
APIResult<CryptoKind> crypto_kind_from_text(std::string_view text);
// "invalid crypto kind" unless the kind is supported.
APIResult<void> check_crypto_kind(CryptoKind kind);

template <class Bare>
APIResult<Bare> bare_from_text(std::string_view text);

template <class Tag>
APIResult<BareBytes<Tag>> bare_bytes_from_text(std::string_view text) {
  auto bytes = decode_base64url(text);
  if (!bytes) return err(std::move(bytes).error());
  return BareBytes<Tag>(*bytes);
}

APIResult<BareKeyPair> key_pair_from_text(std::string_view text);
APIResult<BareRecordKey> record_key_from_text(std::string_view text);

namespace detail {
template <class T>
struct BareReader;
template <class Tag>
struct BareReader<BareBytes<Tag>> {
  static APIResult<BareBytes<Tag>> read(std::string_view t) { return bare_bytes_from_text<Tag>(t); }
};
template <>
struct BareReader<BareKeyPair> {
  static APIResult<BareKeyPair> read(std::string_view t) { return key_pair_from_text(t); }
};
template <>
struct BareReader<BareRecordKey> {
  static APIResult<BareRecordKey> read(std::string_view t) { return record_key_from_text(t); }
};
}  // namespace detail

template <class Bare>
APIResult<Bare> bare_from_text(std::string_view text) {
  return detail::BareReader<Bare>::read(text);
}

// "KIND:value" or the value alone, which then has the kind LMK0. The kind
// is never checked here.
template <class T>
APIResult<T> typed_key_from_text(std::string_view text) {
  CryptoKind kind = kCryptoKindLMK0;
  std::string_view body = text;
  if (text.size() > 5 && text[4] == ':') {
    kind = CryptoKind({static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]),
                       static_cast<uint8_t>(text[3])});
    body = text.substr(5);
  }
  auto bare = bare_from_text<typename T::bare_type>(body);
  if (!bare) return err(std::move(bare).error());
  return T(kind, std::move(*bare));
}

// Reads the byte form: four kind bytes, then the value's bytes.
template <class T>
APIResult<T> typed_key_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return err(LumerkAPIError::generic("invalid cryptotyped format"));
  return T(CryptoKind({bytes[0], bytes[1], bytes[2], bytes[3]}), typename T::bare_type(bytes.subspan(4)));
}

namespace detail {
template <class T>
std::string full_text(const T& v) {
  if constexpr (T::kSecret)
    return v.secret_text();
  else
    return v.to_string();
}
// Throws the JSON reader's error carrying `text`.
[[noreturn]] void throw_json_read_error(const std::string& text);
}  // namespace detail

}  // namespace lumerk

// JSON: a typed value is a string holding its text form; a crypto kind is
// its four-character string.
namespace nlohmann {
template <class Bare>
struct adl_serializer<lumerk::Typed<Bare>> {
  static void to_json(json& j, const lumerk::Typed<Bare>& v) { j = lumerk::detail::full_text(v); }
  static lumerk::Typed<Bare> from_json(const json& j) {
    auto r = lumerk::typed_key_from_text<lumerk::Typed<Bare>>(j.get_ref<const std::string&>());
    if (!r) lumerk::detail::throw_json_read_error(r.error().to_string());
    return std::move(*r);
  }
};
template <>
struct adl_serializer<lumerk::CryptoKind> {
  static void to_json(json& j, const lumerk::CryptoKind& k) { j = k.to_string(); }
  static lumerk::CryptoKind from_json(const json& j) {
    auto r = lumerk::crypto_kind_from_text(j.get_ref<const std::string&>());
    if (!r) lumerk::detail::throw_json_read_error(r.error().to_string());
    return *r;
  }
};
}  // namespace nlohmann
