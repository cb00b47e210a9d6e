// CryptoSystemLMK0: BLAKE3 hashing, XChaCha20-Poly1305, XChaCha20 and
// Argon2 password hashing.
#include <argon2.h>
#include <blake3.h>
#include <sodium.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {
namespace {

constexpr uint32_t kArgonTime = 2;
constexpr uint32_t kArgonMemoryKiB = 19456;
constexpr uint32_t kArgonLanes = 1;
constexpr std::size_t kArgonOutput = 32;
constexpr std::size_t kMinSalt = 8;
constexpr std::size_t kMaxSalt = 48;
constexpr uint64_t kMaxKeystreamBytes = (uint64_t{1} << 32) * 64;
constexpr std::string_view kAeadFailure = "aead authentication failed";

[[noreturn]] void fatal(std::string_view message) {
  unwrap_or_log_with_message(std::optional<int>{}, message);
  raise_fatal(std::string(message));
}

APIResult<void> nonce_length_ok(const Nonce& nonce) {
  if (nonce.size() != 24)
    return err(LumerkAPIError::generic(fmt::format("invalid nonce length: {} != 24", nonce.size())));
  return {};
}

// A copy of the cipher key, wiped when it goes.
struct KeyCopy {
  explicit KeyCopy(const SharedSecret& s) { std::memcpy(bytes, s.bytes().data(), 32); }
  ~KeyCopy() { sodium_memzero(bytes, sizeof(bytes)); }
  uint8_t bytes[32];
};

Bytes aad_of(const OptionalBytes& aad) { return aad ? *aad : Bytes(); }

// The Poly1305 tag of XChaCha20-Poly1305 over (aad, ciphertext), without
// touching the ciphertext.
void aead_tag(uint8_t tag[16], Bytes aad, Bytes ciphertext, const uint8_t nonce[24], const uint8_t key[32],
              uint8_t subkey[32], uint8_t nonce12[12]) {
  crypto_core_hchacha20(subkey, nonce, key, nullptr);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce + 16, 8);
  uint8_t block0[64];
  crypto_stream_chacha20_ietf(block0, sizeof(block0), nonce12, subkey);
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, block0);
  static const uint8_t kPad[16] = {0};
  crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
  crypto_onetimeauth_poly1305_update(&st, kPad, (16 - aad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, ciphertext.data(), ciphertext.size());
  crypto_onetimeauth_poly1305_update(&st, kPad, (16 - ciphertext.size() % 16) % 16);
  uint8_t lengths[16];
  const uint64_t la = aad.size(), lc = ciphertext.size();
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(la >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(lc >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lengths, 16);
  crypto_onetimeauth_poly1305_final(&st, tag);
  sodium_memzero(block0, sizeof(block0));
  sodium_memzero(&st, sizeof(st));
}

}  // namespace

HashDigest CryptoSystemLMK0::generate_hash(Bytes data) const {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return HashDigest(kCryptoKindLMK0, BareHashDigest(out));
}

APIResult<HashDigest> CryptoSystemLMK0::generate_hash_reader(ByteReader& reader) const {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    auto n = reader.read(chunk);
    if (!n) return err(LumerkAPIError::generic(n.error()));
    if (*n == 0) break;
    blake3_hasher_update(&h, chunk.data(), std::min(*n, chunk.size()));
  }
  std::array<uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return HashDigest(kCryptoKindLMK0, BareHashDigest(out));
}

APIResult<bool> CryptoSystemLMK0::validate_hash(Bytes data, const HashDigest& digest) const {
  if (auto r = check_hash_digest(digest); !r) return err(std::move(r).error());
  return generate_hash(data).value() == digest.value();
}

APIResult<bool> CryptoSystemLMK0::validate_hash_reader(ByteReader& reader, const HashDigest& digest) const {
  if (auto r = check_hash_digest(digest); !r) return err(std::move(r).error());
  auto h = generate_hash_reader(reader);
  if (!h) return err(std::move(h).error());
  return h->value() == digest.value();
}

APIResult<void> CryptoSystemLMK0::encrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce,
                                                        const SharedSecret& secret,
                                                        OptionalBytes associated_data) const {
  if (auto r = nonce_length_ok(nonce); !r) return r;
  if (auto r = check_shared_secret(secret); !r) return r;
  const KeyCopy key(secret);
  const Bytes aad = aad_of(associated_data);
  const std::size_t n = buffer.size();
  buffer.resize(n + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long tag_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + n, &tag_len, buffer.data(), n,
                                                          aad.data(), aad.size(), nullptr, nonce.data(),
                                                          key.bytes) != 0) {
    buffer.resize(n);
    return err(LumerkAPIError::generic("message too long for the cipher"));
  }
  return {};
}

APIResult<std::vector<uint8_t>> CryptoSystemLMK0::encrypt_aead(Bytes body, const Nonce& nonce,
                                                               const SharedSecret& secret,
                                                               OptionalBytes associated_data) const {
  if (auto r = nonce_length_ok(nonce); !r) return err(std::move(r).error());
  if (auto r = check_shared_secret(secret); !r) return err(std::move(r).error());
  std::vector<uint8_t> out;
  out.reserve(body.size() + 16);
  out.assign(body.begin(), body.end());
  if (auto r = encrypt_in_place_aead(out, nonce, secret, associated_data); !r)
    return err(LumerkAPIError::generic(r.error()));
  return out;
}

APIResult<void> CryptoSystemLMK0::decrypt_in_place_aead(std::vector<uint8_t>& buffer, const Nonce& nonce,
                                                        const SharedSecret& secret,
                                                        OptionalBytes associated_data) const {
  if (auto r = check_shared_secret(secret); !r) return r;
  if (secret.bytes().size() != 32 || nonce.size() != 24)
    return err(LumerkAPIError::internal("could not convert slice to array"));
  if (buffer.size() < 16) return err(LumerkAPIError::generic(kAeadFailure));
  const KeyCopy key(secret);
  const std::size_t n = buffer.size() - 16;
  uint8_t tag[16];
  uint8_t subkey[32];
  uint8_t nonce12[12];
  // The tag is checked before a single byte changes, so a forged or damaged
  // message leaves the buffer exactly as it was.
  aead_tag(tag, aad_of(associated_data), Bytes(buffer.data(), n), nonce.data(), key.bytes, subkey, nonce12);
  const bool ok = crypto_verify_16(tag, buffer.data() + n) == 0;
  if (ok) crypto_stream_chacha20_ietf_xor_ic(buffer.data(), buffer.data(), n, nonce12, 1, subkey);
  sodium_memzero(subkey, sizeof(subkey));
  sodium_memzero(tag, sizeof(tag));
  if (!ok) return err(LumerkAPIError::generic(kAeadFailure));
  buffer.resize(n);
  return {};
}

APIResult<std::vector<uint8_t>> CryptoSystemLMK0::decrypt_aead(Bytes body, const Nonce& nonce,
                                                               const SharedSecret& secret,
                                                               OptionalBytes associated_data) const {
  if (auto r = nonce_length_ok(nonce); !r) return err(std::move(r).error());
  if (auto r = check_shared_secret(secret); !r) return err(std::move(r).error());
  std::vector<uint8_t> out(body.begin(), body.end());
  if (auto r = decrypt_in_place_aead(out, nonce, secret, associated_data); !r)
    return err(LumerkAPIError::generic(r.error()));
  return out;
}

APIResult<void> CryptoSystemLMK0::crypt_b2b_no_auth(Bytes input, std::span<uint8_t> output, const Nonce& nonce,
                                                    const SharedSecret& secret) const {
  if (auto r = nonce_length_ok(nonce); !r) return r;
  if (auto r = check_shared_secret(secret); !r) return r;
  if (input.size() != output.size()) fatal("input and output lengths differ");
  if (input.size() > kMaxKeystreamBytes) fatal("keystream exhausted");
  if (input.empty()) return {};
  const KeyCopy key(secret);
  // XChaCha20 with a 32-bit block counter from 0; within 2^32 blocks the
  // 64-bit counter layout gives the same keystream.
  crypto_stream_xchacha20_xor(output.data(), input.data(), input.size(), nonce.data(), key.bytes);
  return {};
}

APIResult<void> CryptoSystemLMK0::crypt_in_place_no_auth(std::span<uint8_t> bytes, const Nonce& nonce,
                                                         const SharedSecret& secret) const {
  return crypt_b2b_no_auth(bytes, bytes, nonce, secret);
}

APIResult<AlignedByteBuffer> CryptoSystemLMK0::crypt_no_auth_aligned_8(Bytes body, const Nonce& nonce,
                                                                       const SharedSecret& secret) const {
  if (auto r = nonce_length_ok(nonce); !r) return err(std::move(r).error());
  if (auto r = check_shared_secret(secret); !r) return err(std::move(r).error());
  AlignedByteBuffer out = aligned_byte_buffer(body.size());
  if (auto r = crypt_b2b_no_auth(body, out.span(), nonce, secret); !r) return err(std::move(r).error());
  return out;
}

APIResult<std::vector<uint8_t>> CryptoSystemLMK0::crypt_no_auth_unaligned(Bytes body, const Nonce& nonce,
                                                                          const SharedSecret& secret) const {
  if (auto r = nonce_length_ok(nonce); !r) return err(std::move(r).error());
  if (auto r = check_shared_secret(secret); !r) return err(std::move(r).error());
  std::vector<uint8_t> out = uninit_byte_vec(body.size());
  if (auto r = crypt_b2b_no_auth(body, out, nonce, secret); !r) return err(std::move(r).error());
  return out;
}

// Passwords

APIResult<std::string> CryptoSystemLMK0::hash_password(Bytes password, Bytes salt) const {
  if (salt.size() < kMinSalt || salt.size() > kMaxSalt) return err(LumerkAPIError::generic("invalid salt length"));
  std::string encoded(argon2_encodedlen(kArgonTime, kArgonMemoryKiB, kArgonLanes, static_cast<uint32_t>(salt.size()),
                                        kArgonOutput, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(kArgonTime, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                                       salt.data(), salt.size(), kArgonOutput, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return err(LumerkAPIError::generic(argon2_error_message(rc)));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

APIResult<SharedSecret> CryptoSystemLMK0::derive_shared_secret(Bytes password, Bytes salt) const {
  if (salt.size() < kMinSalt || salt.size() > kMaxSalt) return err(LumerkAPIError::generic("invalid salt length"));
  std::array<uint8_t, kArgonOutput> out;
  const int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    secure_wipe(out);
    return err(LumerkAPIError::generic(argon2_error_message(rc)));
  }
  SharedSecret s(kCryptoKindLMK0, BareSharedSecret(out));
  secure_wipe(out);
  return s;
}

namespace {

// A password-hash text in the PHC string format:
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
struct PhcString {
  std::string_view id;
  std::optional<std::string_view> version;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::optional<std::string_view> salt;
  std::optional<std::string_view> hash;
};

bool all_of_chars(std::string_view s, bool (*ok)(char)) { return std::all_of(s.begin(), s.end(), ok); }
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+';
}

Result<PhcString, std::string> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return err(std::string("password hash string must begin with '$'"));
  std::vector<std::string_view> fields;
  std::size_t start = 1;
  for (;;) {
    const std::size_t p = text.find('$', start);
    fields.push_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  for (auto f : fields)
    if (f.empty()) return err(std::string("password hash string has an empty field"));
  PhcString phc;
  std::size_t i = 0;
  phc.id = fields[i++];
  if (phc.id.size() > 32 || !all_of_chars(phc.id, id_char))
    return err(std::string("password hash algorithm identifier is invalid"));
  if (i < fields.size() && fields[i].starts_with("v=")) {
    phc.version = fields[i].substr(2);
    if (phc.version->empty() || !all_of_chars(*phc.version, [](char c) { return c >= '0' && c <= '9'; }))
      return err(std::string("password hash version is invalid"));
    ++i;
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view rest = fields[i++];
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return err(std::string("password hash parameter is invalid"));
      const auto name = item.substr(0, eq);
      const auto value = item.substr(eq + 1);
      if (name.empty() || name.size() > 32 || !all_of_chars(name, id_char) || value.empty() || value.size() > 64 ||
          !all_of_chars(value, value_char))
        return err(std::string("password hash parameter is invalid"));
      for (const auto& [n, v] : phc.params)
        if (n == name) return err(std::string("password hash parameter is repeated"));
      phc.params.emplace_back(name, value);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (i < fields.size()) {
    const auto salt = fields[i++];
    if (salt.size() < 4 || salt.size() > 64 || !all_of_chars(salt, value_char))
      return err(std::string("password hash salt is invalid"));
    phc.salt = salt;
  }
  if (i < fields.size()) {
    const auto hash = fields[i++];
    if (!all_of_chars(hash, b64_char)) return err(std::string("password hash output is invalid"));
    phc.hash = hash;
  }
  if (i < fields.size()) return err(std::string("password hash string has too many fields"));
  return phc;
}

std::optional<std::vector<uint8_t>> decode_b64(std::string_view s) {
  if (!all_of_chars(s, b64_char)) return std::nullopt;
  std::string url(s);
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  auto r = decode_base64url_bytes(url);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<uint32_t> decimal(std::string_view s) {
  uint32_t v = 0;
  if (s.empty() || s.size() > 10) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

APIResult<bool> CryptoSystemLMK0::verify_password(Bytes password, std::string_view password_hash) const {
  auto phc = parse_phc(password_hash);
  if (!phc) return err(LumerkAPIError::parse_error(phc.error(), password_hash));

  argon2_type type;
  if (phc->id == "argon2d")
    type = Argon2_d;
  else if (phc->id == "argon2i")
    type = Argon2_i;
  else if (phc->id == "argon2id")
    type = Argon2_id;
  else
    return false;

  uint32_t version = ARGON2_VERSION_13;
  if (phc->version) {
    auto v = decimal(*phc->version);
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return false;
    version = *v;
  }
  std::optional<uint32_t> m, t, p;
  for (const auto& [name, value] : phc->params) {
    auto v = decimal(value);
    if (!v) return false;
    if (name == "m")
      m = v;
    else if (name == "t")
      t = v;
    else if (name == "p")
      p = v;
    else
      return false;
  }
  // Every parameter must be named; a text from outside cannot ask for more
  // than the verification limits.
  if (!m || !t || !p || !phc->salt || !phc->hash) return false;
  if (*m > Argon2VerifyLimits::kMaxMemoryKiB || *t > Argon2VerifyLimits::kMaxTimeCost ||
      *p > Argon2VerifyLimits::kMaxParallelism || *t < 1 || *p < 1 || *m < 8 * *p)
    return false;
  auto salt = decode_b64(*phc->salt);
  auto expected = decode_b64(*phc->hash);
  if (!salt || !expected || salt->size() < ARGON2_MIN_SALT_LENGTH || expected->size() < ARGON2_MIN_OUTLEN ||
      expected->size() > Argon2VerifyLimits::kMaxOutputLength)
    return false;

  std::vector<uint8_t> actual(expected->size());
  const int rc = argon2_hash(*t, *m, *p, password.data(), password.size(), salt->data(), salt->size(), actual.data(),
                             actual.size(), nullptr, 0, type, static_cast<argon2_version>(version));
  const bool same = rc == ARGON2_OK && sodium_memcmp(actual.data(), expected->data(), actual.size()) == 0;
  secure_wipe(actual);
  return same;
}

}  // namespace lumerk
