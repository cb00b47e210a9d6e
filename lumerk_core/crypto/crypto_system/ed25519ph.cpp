#include "lumerk_core/crypto/crypto_system/ed25519ph.h"

#include <sodium.h>

#include <cstring>

namespace lumerk::ed25519ph {
namespace {

constexpr char kDomPrefix[] = "SigEd25519 no Ed25519 collisions";

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// y coordinates (sign bit cleared) of the points of order 1, 2, 4 and 8,
// with the non-canonical encodings of 0 (p) and 1 (p + 1).
constexpr uint8_t kSmallOrder[7][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

constexpr uint8_t kIdentity[32] = {1};

void hash_dom2(crypto_hash_sha512_state& st, std::string_view context) {
  const uint8_t flags[2] = {1, static_cast<uint8_t>(context.size())};
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(kDomPrefix), sizeof(kDomPrefix) - 1);
  crypto_hash_sha512_update(&st, flags, 2);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(context.data()), context.size());
}

// k = SHA-512(dom2 || R || A || PH(M)) mod L
void challenge(uint8_t k[32], const uint8_t* r, const uint8_t* a, const uint8_t* ph, std::string_view context) {
  crypto_hash_sha512_state st;
  uint8_t wide[64];
  crypto_hash_sha512_init(&st);
  hash_dom2(st, context);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a, 32);
  crypto_hash_sha512_update(&st, ph, 64);
  crypto_hash_sha512_final(&st, wide);
  crypto_core_ed25519_scalar_reduce(k, wide);
}

bool scalar_is_canonical(const uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

}  // namespace

std::array<uint8_t, 64> prehash(std::span<const uint8_t> message) {
  std::array<uint8_t, 64> out;
  crypto_hash_sha512(out.data(), message.data(), message.size());
  return out;
}

std::array<uint8_t, 32> public_key_from_seed(Bytes32 seed) {
  std::array<uint8_t, 32> pk;
  uint8_t sk[64];
  crypto_sign_ed25519_seed_keypair(pk.data(), sk, seed.data());
  sodium_memzero(sk, sizeof(sk));
  return pk;
}

std::array<uint8_t, 64> sign(Bytes64 prehashed, Bytes32 seed, Bytes32 public_key, std::string_view context) {
  uint8_t az[64];  // clamped secret scalar, then the nonce prefix
  uint8_t nonce_wide[64];
  uint8_t r[32];
  uint8_t k[32];
  uint8_t ks[32];
  std::array<uint8_t, 64> sig;

  crypto_hash_sha512(az, seed.data(), 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;

  // r = SHA-512(dom2 || prefix || PH(M)) mod L; R = [r]B
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  hash_dom2(st, context);
  crypto_hash_sha512_update(&st, az + 32, 32);
  crypto_hash_sha512_update(&st, prehashed.data(), 64);
  crypto_hash_sha512_final(&st, nonce_wide);
  crypto_core_ed25519_scalar_reduce(r, nonce_wide);
  crypto_scalarmult_ed25519_base_noclamp(sig.data(), r);

  // S = (r + k * s) mod L
  challenge(k, sig.data(), public_key.data(), prehashed.data(), context);
  crypto_core_ed25519_scalar_mul(ks, k, az);
  crypto_core_ed25519_scalar_add(sig.data() + 32, ks, r);

  sodium_memzero(az, sizeof(az));
  sodium_memzero(nonce_wide, sizeof(nonce_wide));
  sodium_memzero(r, sizeof(r));
  sodium_memzero(ks, sizeof(ks));
  sodium_memzero(&st, sizeof(st));
  return sig;
}

bool has_small_order(Bytes32 encoded) {
  uint8_t y[32];
  std::memcpy(y, encoded.data(), 32);
  y[31] &= 0x7f;
  for (const auto& bad : kSmallOrder)
    if (std::memcmp(y, bad, 32) == 0) return true;
  return false;
}

bool verify_strict(Bytes64 signature, Bytes64 prehashed, Bytes32 public_key, std::string_view context) {
  const uint8_t* r_bytes = signature.data();
  const uint8_t* s_bytes = signature.data() + 32;
  if (!scalar_is_canonical(s_bytes)) return false;
  if (has_small_order(public_key) || has_small_order(Bytes32(r_bytes, 32))) return false;

  uint8_t k[32];
  challenge(k, r_bytes, public_key.data(), prehashed.data(), context);

  // [S]B and [k]A. A zero scalar or result leaves the identity's encoding
  // in the output and returns -1; only a refused A is a failure.
  uint8_t sb[32];
  uint8_t ka[32] = {0};
  crypto_scalarmult_ed25519_base_noclamp(sb, s_bytes);
  if (crypto_scalarmult_ed25519_noclamp(ka, k, public_key.data()) != 0 && std::memcmp(ka, kIdentity, 32) != 0)
    return false;  // a key libsodium refuses: not canonical, or outside the prime-order group
  if (sodium_is_zero(k, 32)) std::memcpy(ka, kIdentity, 32);
  if (sodium_is_zero(s_bytes, 32)) std::memcpy(sb, kIdentity, 32);

  uint8_t check[32];
  if (crypto_core_ed25519_sub(check, sb, ka) != 0) return false;
  return std::memcmp(check, r_bytes, 32) == 0;
}

}  // namespace lumerk::ed25519ph
