#include "lumerk_core/crypto/crypto_system/hpke.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace lumerk::hpke {
namespace {

constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersion = "HPKE-v1";
constexpr std::size_t kNk = crypto_aead_chacha20poly1305_ietf_KEYBYTES;   // 32
constexpr std::size_t kNn = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;    // 16

using Prk = std::array<uint8_t, 32>;

void hmac_update(crypto_auth_hmacsha256_state& st, Bytes b) {
  if (!b.empty()) crypto_auth_hmacsha256_update(&st, b.data(), b.size());
}
Bytes sv(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite || label || ikm)
Prk labeled_extract(Bytes suite, Bytes salt, std::string_view label, Bytes ikm) {
  static constexpr uint8_t kZeroSalt[32] = {0};
  if (salt.empty()) salt = Bytes(kZeroSalt, 32);  // HKDF's default salt
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  hmac_update(st, sv(kVersion));
  hmac_update(st, suite);
  hmac_update(st, sv(label));
  hmac_update(st, ikm);
  Prk prk;
  crypto_auth_hmacsha256_final(&st, prk.data());
  sodium_memzero(&st, sizeof(st));
  return prk;
}

// LabeledExpand(prk, label, info, L) for L <= 32: one HKDF-Expand block over
// I2OSP(L, 2) || "HPKE-v1" || suite || label || info.
void labeled_expand(uint8_t* out, std::size_t len, Bytes suite, const Prk& prk, std::string_view label,
                    std::initializer_list<Bytes> info) {
  const uint8_t length[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  const uint8_t counter = 1;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
  hmac_update(st, Bytes(length, 2));
  hmac_update(st, sv(kVersion));
  hmac_update(st, suite);
  hmac_update(st, sv(label));
  for (Bytes part : info) hmac_update(st, part);
  hmac_update(st, Bytes(&counter, 1));
  uint8_t block[32];
  crypto_auth_hmacsha256_final(&st, block);
  std::memcpy(out, block, len);
  sodium_memzero(block, sizeof(block));
  sodium_memzero(&st, sizeof(st));
}

// ExtractAndExpand(dh, enc || pkR)
Prk kem_shared_secret(const uint8_t dh[32], Bytes enc, Bytes recipient) {
  Prk eae = labeled_extract(kKemSuite, {}, "eae_prk", Bytes(dh, 32));
  Prk shared;
  labeled_expand(shared.data(), 32, kKemSuite, eae, "shared_secret", {enc, recipient});
  sodium_memzero(eae.data(), eae.size());
  return shared;
}

struct Context {
  uint8_t key[kNk];
  uint8_t nonce[kNn];
  ~Context() { sodium_memzero(this, sizeof(*this)); }
};

// The key schedule of mode_base: no PSK, sequence number 0.
void key_schedule(Context& ctx, const Prk& shared_secret, Bytes info) {
  const Prk psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const Prk info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  const uint8_t mode = 0x00;
  Prk secret = labeled_extract(kHpkeSuite, Bytes(shared_secret), "secret", {});
  const std::initializer_list<Bytes> ksc = {Bytes(&mode, 1), Bytes(psk_id_hash), Bytes(info_hash)};
  labeled_expand(ctx.key, kNk, kHpkeSuite, secret, "key", ksc);
  labeled_expand(ctx.nonce, kNn, kHpkeSuite, secret, "base_nonce", ksc);
  sodium_memzero(secret.data(), secret.size());
}

}  // namespace

X25519KeyPair::~X25519KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

X25519KeyPair derive_key_pair(Bytes ikm) {
  Prk dkp = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  X25519KeyPair kp;
  labeled_expand(kp.secret_key.data(), 32, kKemSuite, dkp, "sk", {});
  crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data());
  sodium_memzero(dkp.data(), dkp.size());
  return kp;
}

Result<Sealed, Error> hpke_seal(Bytes recipient, Bytes info, Bytes associated_data, Bytes plaintext,
                                const RandomFill& random) {
  if (recipient.size() != 32) return err(Error{ErrorKind::InvalidRecipientKey, "invalid public key length"});
  uint8_t ikm[32];
  random(std::span<uint8_t>(ikm, 32));
  const X25519KeyPair eph = derive_key_pair(Bytes(ikm, 32));
  sodium_memzero(ikm, sizeof(ikm));

  uint8_t dh[32];
  if (crypto_scalarmult(dh, eph.secret_key.data(), recipient.data()) != 0) {
    sodium_memzero(dh, sizeof(dh));
    return err(Error{ErrorKind::Failure, "key agreement with the recipient key was not contributory"});
  }
  Prk shared = kem_shared_secret(dh, eph.public_key, recipient);
  sodium_memzero(dh, sizeof(dh));
  Context ctx;
  key_schedule(ctx, shared, info);
  sodium_memzero(shared.data(), shared.size());

  Sealed out;
  out.encapsulated_key = eph.public_key;
  out.ciphertext.resize(plaintext.size() + kTag);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.ciphertext.data(), &written, plaintext.data(), plaintext.size(),
                                            associated_data.data(), associated_data.size(), nullptr, ctx.nonce,
                                            ctx.key);
  return out;
}

Result<std::vector<uint8_t>, Error> hpke_open(Bytes secret, Bytes encapsulated_key, Bytes info, Bytes associated_data,
                                              Bytes ciphertext) {
  if (secret.size() != 32) return err(Error{ErrorKind::InvalidSecretKey, "invalid private key length"});
  if (encapsulated_key.size() != 32)
    return err(Error{ErrorKind::InvalidEncapsulatedKey, "invalid encapsulated key length"});
  if (ciphertext.size() < kTag) return err(Error{ErrorKind::Failure, "ciphertext is shorter than its tag"});

  uint8_t dh[32];
  uint8_t recipient[32];
  if (crypto_scalarmult(dh, secret.data(), encapsulated_key.data()) != 0) {
    sodium_memzero(dh, sizeof(dh));
    return err(Error{ErrorKind::Failure, "decapsulation was not contributory"});
  }
  crypto_scalarmult_base(recipient, secret.data());
  Prk shared = kem_shared_secret(dh, encapsulated_key, Bytes(recipient, 32));
  sodium_memzero(dh, sizeof(dh));
  Context ctx;
  key_schedule(ctx, shared, info);
  sodium_memzero(shared.data(), shared.size());

  std::vector<uint8_t> plain(ciphertext.size() - kTag);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                associated_data.data(), associated_data.size(), ctx.nonce,
                                                ctx.key) != 0)
    return err(Error{ErrorKind::Failure, "message authentication failed"});
  return plain;
}

}  // namespace lumerk::hpke
