// Arithmetic modulo p = 2^255 - 19, only what the Edwards layer needs that
// libsodium does not expose: deciding whether a compressed point lies on the
// curve (whatever its order) and the birational map to Montgomery u.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace lumerk::field25519 {

// True when the 32 bytes decode to a point of edwards25519: y (255 bits,
// reduced mod p) admits an x. Points of any order decode.
bool edwards_point_decodes(std::span<const uint8_t, 32> encoded);

// u = (1 + y) / (1 - y), with 1/0 taken as 0, of the encoded y (sign bit
// ignored). The caller has checked that the point decodes.
std::array<uint8_t, 32> edwards_y_to_montgomery_u(std::span<const uint8_t, 32> encoded);

}  // namespace lumerk::field25519
