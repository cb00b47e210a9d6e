// Ed25519ph (RFC 8032, section 5.1, phflag 1) with a context string, on
// libsodium's point and scalar operations, and its strict verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace lumerk::ed25519ph {

using Bytes32 = std::span<const uint8_t, 32>;
using Bytes64 = std::span<const uint8_t, 64>;

// PH(M) = SHA-512(M).
std::array<uint8_t, 64> prehash(std::span<const uint8_t> message);

// The public key of a 32-byte seed (RFC 8032, section 5.1.5).
std::array<uint8_t, 32> public_key_from_seed(Bytes32 seed);

// The signature of a prehashed message by the key pair (seed, public key);
// the caller has checked that the public key belongs to the seed.
std::array<uint8_t, 64> sign(Bytes64 prehashed, Bytes32 seed, Bytes32 public_key, std::string_view context);

// Strict verification: S < L, neither R nor A of small order, and
// [S]B - [k]A encoding to exactly the bytes of R. The caller has checked
// that A decodes to a point.
bool verify_strict(Bytes64 signature, Bytes64 prehashed, Bytes32 public_key, std::string_view context);

// Whether the encoding names one of the eight points of small order
// (non-canonical encodings and the sign bit included).
bool has_small_order(Bytes32 encoded);

}  // namespace lumerk::ed25519ph
