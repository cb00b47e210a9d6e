#include "lumerk_core/routing_table/types/hash_coordinate.h"

#include "lumerk_core/typed_keys/base64url.h"

namespace lumerk {
namespace {

uint8_t hash_byte_at(std::span<const uint8_t> value, std::size_t i) { return i < value.size() ? value[i] : 0; }

std::array<uint8_t, kHashCoordinateLength> xor_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, kHashCoordinateLength> out{};
  for (std::size_t i = 0; i < kHashCoordinateLength; ++i)
    out[i] = static_cast<uint8_t>(hash_byte_at(a, i) ^ hash_byte_at(b, i));
  return out;
}

}  // namespace

std::string HashDistance::to_string() const { return display_base64url(bytes_); }

HashDistance hash_coordinate_distance(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return HashDistance(xor_bytes(a, b));
}

BareHashCoordinate hash_coordinate_xor(const BareHashCoordinate& coordinate, std::span<const uint8_t> offset) {
  return BareHashCoordinate(xor_bytes(coordinate.bytes(), offset));
}

std::array<uint8_t, kHashCoordinateLength> hash_coordinate_add(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, kHashCoordinateLength> out{};
  unsigned carry = 0;
  for (std::size_t i = kHashCoordinateLength; i-- > 0;) {
    const unsigned sum = hash_byte_at(a, i) + hash_byte_at(b, i) + carry;
    out[i] = static_cast<uint8_t>(sum & 0xFF);
    carry = sum > 0xFF ? 1 : 0;
  }
  return out;
}

}  // namespace lumerk
