// Bare and typed values of the crypto layer: keys, identifiers, signatures,
// digests and secrets. A bare value is an immutable byte string in a shared
// buffer (copies share the bytes); a typed value adds the crypto kind that
// can interpret it. Values that carry secret bytes have no implicit text
// form: their diagnostic text masks the secret, and the full text is only
// available through the explicit secret_text().
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/typed_keys/crypto_kind.h"

namespace lumerk {

// Overwrites secret bytes with zeros in a way the compiler keeps.
void secure_wipe(std::span<uint8_t> bytes);
inline void secure_wipe(std::vector<uint8_t>& bytes) { secure_wipe(std::span<uint8_t>(bytes)); }

namespace detail {

// Immutable bytes behind a counted reference. Buffers of secret values are
// wiped when the last reference goes.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::span<const uint8_t> bytes, bool wipe_on_release);

  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  std::size_t size_ = 0;
};

inline std::strong_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

inline bool equal_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::size_t hash_bytes(std::span<const uint8_t> bytes, std::size_t seed);

inline std::string stars_for(std::size_t byte_count) { return std::string(base64url_encoded_length(byte_count), '*'); }

}  // namespace detail

// One byte-string bare type per tag. The tag gives the diagnostic names and
// whether the bytes are secret.
template <class Tag>
class BareBytes {
 public:
  static constexpr std::string_view kBareName = Tag::kBareName;
  static constexpr std::string_view kTypedName = Tag::kTypedName;
  static constexpr bool kSecret = Tag::kSecret;

  BareBytes() = default;
  explicit BareBytes(std::span<const uint8_t> bytes) : bytes_(bytes, kSecret) {}
  explicit BareBytes(const std::vector<uint8_t>& bytes) : BareBytes(std::span<const uint8_t>(bytes)) {}
  template <std::size_t N>
  explicit BareBytes(const std::array<uint8_t, N>& bytes) : BareBytes(std::span<const uint8_t>(bytes)) {}

  std::span<const uint8_t> bytes() const { return bytes_.bytes(); }
  const uint8_t* data() const { return bytes_.bytes().data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.size() == 0; }
  std::vector<uint8_t> to_vec() const { return {bytes().begin(), bytes().end()}; }

  // Unpadded base64url of the bytes.
  std::string to_string() const requires(!kSecret) { return display_base64url(bytes()); }
  std::string secret_text() const requires kSecret { return display_base64url(bytes()); }
  void append_text(std::string& out) const { append_base64url(out, bytes()); }
  // The text with the bytes replaced by "*" when they are secret.
  std::string masked_body() const {
    if constexpr (kSecret)
      return detail::stars_for(size());
    else
      return display_base64url(bytes());
  }

  std::string debug_text() const { return std::string(kBareName) + "(" + masked_body() + ")"; }

  friend bool operator==(const BareBytes& a, const BareBytes& b) { return detail::equal_bytes(a.bytes(), b.bytes()); }
  friend std::strong_ordering operator<=>(const BareBytes& a, const BareBytes& b) {
    return detail::compare_bytes(a.bytes(), b.bytes());
  }
  std::size_t hash(std::size_t seed) const { return detail::hash_bytes(bytes(), seed); }

 private:
  detail::SharedBytes bytes_;
};

namespace tags {
struct PublicKey {
  static constexpr std::string_view kBareName = "BarePublicKey", kTypedName = "PublicKey";
  static constexpr bool kSecret = false;
};
struct SecretKey {
  static constexpr std::string_view kBareName = "BareSecretKey", kTypedName = "SecretKey";
  static constexpr bool kSecret = true;
};
struct Signature {
  static constexpr std::string_view kBareName = "BareSignature", kTypedName = "Signature";
  static constexpr bool kSecret = false;
};
struct SharedSecret {
  static constexpr std::string_view kBareName = "BareSharedSecret", kTypedName = "SharedSecret";
  static constexpr bool kSecret = true;
};
struct HashDigest {
  static constexpr std::string_view kBareName = "BareHashDigest", kTypedName = "HashDigest";
  static constexpr bool kSecret = false;
};
struct NodeId {
  static constexpr std::string_view kBareName = "BareNodeId", kTypedName = "NodeId";
  static constexpr bool kSecret = false;
};
struct RouteId {
  static constexpr std::string_view kBareName = "BareRouteId", kTypedName = "RouteId";
  static constexpr bool kSecret = false;
};
struct MemberId {
  static constexpr std::string_view kBareName = "BareMemberId", kTypedName = "MemberId";
  static constexpr bool kSecret = false;
};
struct OpaqueRecordKey {
  static constexpr std::string_view kBareName = "BareOpaqueRecordKey", kTypedName = "OpaqueRecordKey";
  static constexpr bool kSecret = false;
};
struct HashCoordinate {
  static constexpr std::string_view kBareName = "BareHashCoordinate", kTypedName = "HashCoordinate";
  static constexpr bool kSecret = false;
};
struct Nonce {
  static constexpr std::string_view kBareName = "Nonce", kTypedName = "Nonce";
  static constexpr bool kSecret = false;
};
}  // namespace tags

using BarePublicKey = BareBytes<tags::PublicKey>;
using BareSecretKey = BareBytes<tags::SecretKey>;
using BareSignature = BareBytes<tags::Signature>;
using BareSharedSecret = BareBytes<tags::SharedSecret>;
using BareHashDigest = BareBytes<tags::HashDigest>;
using BareNodeId = BareBytes<tags::NodeId>;
using BareRouteId = BareBytes<tags::RouteId>;
using BareMemberId = BareBytes<tags::MemberId>;
using BareOpaqueRecordKey = BareBytes<tags::OpaqueRecordKey>;
using BareHashCoordinate = BareBytes<tags::HashCoordinate>;
using Nonce = BareBytes<tags::Nonce>;

// A signing (or sealing) key pair: public key, then secret key.
struct BareKeyPair {
  static constexpr std::string_view kBareName = "BareKeyPair";
  static constexpr std::string_view kTypedName = "KeyPair";
  static constexpr bool kSecret = true;

  BarePublicKey key;
  BareSecretKey secret;

  std::string secret_text() const { return key.to_string() + ":" + secret.secret_text(); }
  void append_text(std::string& out) const {
    key.append_text(out);
    out += ':';
    secret.append_text(out);
  }
  std::string masked_body() const { return key.to_string() + ":" + secret.masked_body(); }
  std::string debug_text() const { return std::string(kBareName) + "(" + masked_body() + ")"; }

  friend bool operator==(const BareKeyPair&, const BareKeyPair&) = default;
  friend std::strong_ordering operator<=>(const BareKeyPair& a, const BareKeyPair& b) {
    if (auto c = a.key <=> b.key; c != 0) return c;
    return a.secret <=> b.secret;
  }
  std::size_t hash(std::size_t seed) const { return secret.hash(key.hash(seed)); }
};

// A DHT record key: the opaque key and, optionally, the key that encrypts
// the record's values.
struct BareRecordKey {
  static constexpr std::string_view kBareName = "BareRecordKey";
  static constexpr std::string_view kTypedName = "RecordKey";
  static constexpr bool kSecret = true;

  BareOpaqueRecordKey key;
  std::optional<BareSharedSecret> encryption_key;

  std::string secret_text() const {
    std::string out;
    append_text(out);
    return out;
  }
  void append_text(std::string& out) const {
    key.append_text(out);
    if (encryption_key) {
      out += ':';
      encryption_key->append_text(out);
    }
  }
  std::string masked_body() const {
    std::string out = key.to_string();
    if (encryption_key) out += ":" + encryption_key->masked_body();
    return out;
  }
  std::string debug_text() const { return std::string(kBareName) + "(" + masked_body() + ")"; }

  friend bool operator==(const BareRecordKey&, const BareRecordKey&) = default;
  friend std::strong_ordering operator<=>(const BareRecordKey& a, const BareRecordKey& b) {
    if (auto c = a.key <=> b.key; c != 0) return c;
    if (a.encryption_key.has_value() != b.encryption_key.has_value())
      return a.encryption_key.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.encryption_key) return std::strong_ordering::equal;
    return *a.encryption_key <=> *b.encryption_key;
  }
  std::size_t hash(std::size_t seed) const {
    std::size_t h = key.hash(seed);
    return encryption_key ? encryption_key->hash(h + 1) : h;
  }
};

template <class B>
concept BareValue = requires(const B& b, std::string& out) {
  { B::kTypedName } -> std::convertible_to<std::string_view>;
  { B::kSecret } -> std::convertible_to<bool>;
  b.append_text(out);
  { b.masked_body() } -> std::convertible_to<std::string>;
};

// A crypto kind and one bare value, immutable.
template <BareValue Bare>
class Typed {
 public:
  using bare_type = Bare;
  static constexpr bool kSecret = Bare::kSecret;

  Typed(CryptoKind kind, Bare value) : kind_(kind), value_(std::move(value)) {}

  CryptoKind kind() const { return kind_; }
  const Bare& value() const { return value_; }
  // The bytes of a single-value type.
  std::span<const uint8_t> bytes() const requires requires(const Bare& b) { b.bytes(); }
  { return value_.bytes(); }

  // Kind, ":" and the value's text: "LMK0:" and 43 characters for 32 bytes.
  std::string to_string() const requires(!kSecret) { return full_text(); }
  std::string secret_text() const requires kSecret { return full_text(); }
  // The text form with every secret part replaced by "*".
  std::string masked_text() const { return kind_.to_string() + ":" + value_.masked_body(); }
  // "PublicKey(" + the value's text (no kind) + ")"; secrets masked.
  std::string debug_text() const { return std::string(Bare::kTypedName) + "(" + value_.masked_body() + ")"; }

  friend bool operator==(const Typed&, const Typed&) = default;
  friend std::strong_ordering operator<=>(const Typed& a, const Typed& b) {
    if (auto c = compare_crypto_kinds(a.kind_, b.kind_); c != 0) return c;
    return a.value_ <=> b.value_;
  }
  std::size_t hash() const { return value_.hash(std::hash<CryptoKind>{}(kind_)); }

 private:
  std::string full_text() const {
    std::string out = kind_.to_string();
    out += ':';
    value_.append_text(out);
    return out;
  }

  CryptoKind kind_;
  Bare value_;
};

using PublicKey = Typed<BarePublicKey>;
using SecretKey = Typed<BareSecretKey>;
using Signature = Typed<BareSignature>;
using SharedSecret = Typed<BareSharedSecret>;
using HashDigest = Typed<BareHashDigest>;
using NodeId = Typed<BareNodeId>;
using RouteId = Typed<BareRouteId>;
using MemberId = Typed<BareMemberId>;
using OpaqueRecordKey = Typed<BareOpaqueRecordKey>;
using HashCoordinate = Typed<BareHashCoordinate>;
using KeyPair = Typed<BareKeyPair>;
using RecordKey = Typed<BareRecordKey>;

// Halves of a typed key pair, under the pair's kind.
inline PublicKey key_pair_public(const KeyPair& pair) { return PublicKey(pair.kind(), pair.value().key); }
inline SecretKey key_pair_secret(const KeyPair& pair) { return SecretKey(pair.kind(), pair.value().secret); }
inline KeyPair make_key_pair(CryptoKind kind, BarePublicKey key, BareSecretKey secret) {
  return KeyPair(kind, BareKeyPair{std::move(key), std::move(secret)});
}

// Byte form of a single-value typed value: the kind's four bytes, then the
// value's bytes, with no length field.
template <class Tag>
std::vector<uint8_t> typed_key_to_bytes(const Typed<BareBytes<Tag>>& v) {
  std::vector<uint8_t> out(4 + v.bytes().size());
  std::memcpy(out.data(), v.kind().bytes().data(), 4);
  if (!v.bytes().empty()) std::memcpy(out.data() + 4, v.bytes().data(), v.bytes().size());
  return out;
}

}  // namespace lumerk

template <class Tag>
struct std::hash<lumerk::BareBytes<Tag>> {
  std::size_t operator()(const lumerk::BareBytes<Tag>& v) const noexcept { return v.hash(0); }
};
template <class Bare>
struct std::hash<lumerk::Typed<Bare>> {
  std::size_t operator()(const lumerk::Typed<Bare>& v) const noexcept { return v.hash(); }
};
