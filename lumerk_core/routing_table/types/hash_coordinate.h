// Points of the key space and the XOR metric over them. A node's point is
// the bare bytes of its node id of the coordinate's crypto kind, unchanged;
// values of different crypto kinds are never combined (callers pick the
// kind first). All values are 32 bytes; a shorter operand reads as padded
// with zero bytes and a longer one is cut at 32, so nothing is read past
// its end.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include "lumerk_core/typed_keys/typed_key.h"

namespace lumerk {

inline constexpr std::size_t kHashCoordinateLength = 32;

// The XOR distance of two points, read as an unsigned 256-bit big-endian
// number: closer is smaller.
class HashDistance {
 public:
  HashDistance() = default;
  explicit HashDistance(const std::array<uint8_t, kHashCoordinateLength>& bytes) : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  // Unpadded base64url of the 32 bytes.
  std::string to_string() const;

  friend bool operator==(const HashDistance&, const HashDistance&) = default;
  // Byte by byte from byte 0: the unsigned big-endian order.
  friend std::strong_ordering operator<=>(const HashDistance& a, const HashDistance& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::array<uint8_t, kHashCoordinateLength> bytes_{};
};

// Byte i of the result is a[i] XOR b[i].
HashDistance hash_coordinate_distance(std::span<const uint8_t> a, std::span<const uint8_t> b);
// The coordinate XORed with an offset: the point at that distance from it.
BareHashCoordinate hash_coordinate_xor(const BareHashCoordinate& coordinate, std::span<const uint8_t> offset);
// a + b modulo 2^256, both read as big-endian numbers.
std::array<uint8_t, kHashCoordinateLength> hash_coordinate_add(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A node id as a point of the key space (same kind, same bytes).
inline HashCoordinate hash_coordinate_of(const NodeId& id) {
  return HashCoordinate(id.kind(), BareHashCoordinate(id.bytes()));
}

}  // namespace lumerk
