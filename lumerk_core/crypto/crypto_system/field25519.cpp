#include "lumerk_core/crypto/crypto_system/field25519.h"

#include <cstring>

namespace lumerk::field25519 {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

uint64_t load64(const uint8_t* p) {
  uint64_t r;
  std::memcpy(&r, p, 8);
  return r;  // little-endian host (x86-64, aarch64)
}

Fe from_bytes(std::span<const uint8_t, 32> s) {
  Fe f;
  f.v[0] = load64(s.data()) & kMask;
  f.v[1] = (load64(s.data() + 6) >> 3) & kMask;
  f.v[2] = (load64(s.data() + 12) >> 6) & kMask;
  f.v[3] = (load64(s.data() + 19) >> 1) & kMask;
  f.v[4] = (load64(s.data() + 24) >> 12) & kMask;
  return f;
}

void carry(Fe& f) {
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask;
  }
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= kMask;
  f.v[1] += f.v[0] >> 51;
  f.v[0] &= kMask;
}

std::array<uint8_t, 32> to_bytes(Fe f) {
  carry(f);
  carry(f);
  // Subtract p once if f >= p.
  uint64_t q = (f.v[0] + 19) >> 51;
  q = (f.v[1] + q) >> 51;
  q = (f.v[2] + q) >> 51;
  q = (f.v[3] + q) >> 51;
  q = (f.v[4] + q) >> 51;
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask;
  }
  f.v[4] &= kMask;
  std::array<uint8_t, 32> out{};
  const uint64_t w0 = f.v[0] | (f.v[1] << 51);
  const uint64_t w1 = (f.v[1] >> 13) | (f.v[2] << 38);
  const uint64_t w2 = (f.v[2] >> 26) | (f.v[3] << 25);
  const uint64_t w3 = (f.v[3] >> 39) | (f.v[4] << 12);
  std::memcpy(out.data(), &w0, 8);
  std::memcpy(out.data() + 8, &w1, 8);
  std::memcpy(out.data() + 16, &w2, 8);
  std::memcpy(out.data() + 24, &w3, 8);
  return out;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb positive for carried inputs.
  static constexpr uint64_t k4p[5] = {0x1FFFFFFFFFFFB4, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC,
                                      0x1FFFFFFFFFFFFC};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + k4p[i] - b.v[i];
  carry(r);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  r1 += (uint64_t)(r0 >> 51);
  r2 += (uint64_t)(r1 >> 51);
  r3 += (uint64_t)(r2 >> 51);
  r4 += (uint64_t)(r3 >> 51);
  Fe r;
  r.v[0] = (uint64_t)r0 & kMask;
  r.v[1] = (uint64_t)r1 & kMask;
  r.v[2] = (uint64_t)r2 & kMask;
  r.v[3] = (uint64_t)r3 & kMask;
  r.v[4] = (uint64_t)r4 & kMask;
  r.v[0] += 19 * (uint64_t)(r4 >> 51);
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask;
  return r;
}

Fe sq(const Fe& a) { return mul(a, a); }
Fe sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sq(a);
  return a;
}

Fe one() { return Fe{{1, 0, 0, 0, 0}}; }

// z^(2^250 - 1), and z^11 on the side: the shared head of the inversion and
// the Legendre-symbol chains.
Fe pow_2_250_1(const Fe& z, Fe* z11_out) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq_n(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z_5_0 = mul(sq(z11), z9);
  const Fe z_10_0 = mul(sq_n(z_5_0, 5), z_5_0);
  const Fe z_20_0 = mul(sq_n(z_10_0, 10), z_10_0);
  const Fe z_40_0 = mul(sq_n(z_20_0, 20), z_20_0);
  const Fe z_50_0 = mul(sq_n(z_40_0, 10), z_10_0);
  const Fe z_100_0 = mul(sq_n(z_50_0, 50), z_50_0);
  const Fe z_200_0 = mul(sq_n(z_100_0, 100), z_100_0);
  const Fe z_250_0 = mul(sq_n(z_200_0, 50), z_50_0);
  if (z11_out) *z11_out = z11;
  return z_250_0;
}

Fe invert(const Fe& z) {  // z^(p-2); 0 for 0
  Fe z11;
  const Fe t = pow_2_250_1(z, &z11);
  return mul(sq_n(t, 5), z11);
}

Fe legendre(const Fe& z) {  // z^((p-1)/2) = z^(2^254 - 10)
  const Fe t = pow_2_250_1(z, nullptr);
  const Fe z2 = sq(z);
  const Fe z6 = mul(sq(z2), z2);
  return mul(sq_n(t, 4), z6);
}

bool is_zero(const Fe& f) {
  const auto b = to_bytes(f);
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool equal(const Fe& a, const Fe& b) { return to_bytes(a) == to_bytes(b); }

// d = -121665 / 121666
const Fe& curve_d() {
  static const Fe d = [] {
    static constexpr uint8_t kD[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                       0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                       0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
    return from_bytes(std::span<const uint8_t, 32>(kD));
  }();
  return d;
}

}  // namespace

bool edwards_point_decodes(std::span<const uint8_t, 32> encoded) {
  // x^2 = (y^2 - 1) / (d y^2 + 1); v is never 0 since -1/d is not a square.
  const Fe y = from_bytes(encoded);
  const Fe y2 = sq(y);
  const Fe u = sub(y2, one());
  const Fe v = add(mul(curve_d(), y2), one());
  // u / v is a square exactly when u * v is (0 included, for y = +-1).
  const Fe l = legendre(mul(u, v));
  return is_zero(l) || equal(l, one());
}

std::array<uint8_t, 32> edwards_y_to_montgomery_u(std::span<const uint8_t, 32> encoded) {
  const Fe y = from_bytes(encoded);
  const Fe u = mul(add(one(), y), invert(sub(one(), y)));
  return to_bytes(u);
}

}  // namespace lumerk::field25519
