// The XOR metric and the 256-bit arithmetic of the key space, as one table
// of edge cases.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/types/hash_coordinate.h"

namespace lumerk::hash_coordinate_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes filled(uint8_t fill) { return Bytes(32, fill); }
// 32 bytes, zero except the given leading and trailing bytes.
Bytes with(std::vector<uint8_t> head, std::vector<uint8_t> tail = {}) {
  Bytes b(32, 0);
  for (std::size_t i = 0; i < head.size(); ++i) b[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i) b[32 - tail.size() + i] = tail[i];
  return b;
}
Bytes counting() {
  Bytes b(32);
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i * 37 + 1);
  return b;
}
Bytes of(const std::array<uint8_t, 32>& a) { return Bytes(a.begin(), a.end()); }
Bytes of(const HashDistance& d) { return Bytes(d.bytes().begin(), d.bytes().end()); }

TEST(HashCoordinate, EdgeCaseVectors) {
  enum class Op { Distance, Add, Xor };
  struct Case {
    const char* name;
    Op op;
    Bytes a, b, expected;
  };
  const Bytes x = counting();
  const Case cases[] = {
      {"distance to itself is zero", Op::Distance, x, x, filled(0)},
      {"distance is byte-wise xor", Op::Distance, filled(0x0F), filled(0xF0), filled(0xFF)},
      {"one plus all ones wraps to zero", Op::Add, filled(0xFF), with({}, {0x01}), filled(0)},
      {"top bit doubled is dropped", Op::Add, with({0x80}), with({0x80}), filled(0)},
      {"carry into the byte before", Op::Add, with({}, {0x00, 0xFF}), with({}, {0x01}), with({}, {0x01, 0x00})},
      {"carry runs over several bytes", Op::Add, with({0x01}, {0xFF, 0xFF}), with({}, {0x01}),
       with({0x01}, {0x01, 0x00, 0x00})},
      {"xor with zero is the coordinate", Op::Xor, x, filled(0), x},
      {"xor with an offset", Op::Xor, filled(0xAA), with({0xFF}), with({0x55}, std::vector<uint8_t>(31, 0xAA))},
      {"a short operand reads as zero-padded", Op::Distance, Bytes{0x01, 0x02}, filled(0), with({0x01, 0x02})},
  };
  for (const Case& c : cases) {
    Bytes got;
    switch (c.op) {
      case Op::Distance: got = of(hash_coordinate_distance(c.a, c.b)); break;
      case Op::Add: got = of(hash_coordinate_add(c.a, c.b)); break;
      case Op::Xor: got = hash_coordinate_xor(BareHashCoordinate(c.a), c.b).to_vec(); break;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // Symmetry, and xor twice comes back.
  const Bytes y = filled(0x3C);
  EXPECT_EQ(hash_coordinate_distance(x, y), hash_coordinate_distance(y, x));
  const BareHashCoordinate there = hash_coordinate_xor(BareHashCoordinate(x), y);
  EXPECT_EQ(hash_coordinate_xor(there, y).to_vec(), x);
}

TEST(HashCoordinate, DistanceOrderIsBigEndian) {
  const HashDistance small(std::array<uint8_t, 32>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  std::array<uint8_t, 32> one_top{};
  one_top[0] = 0x01;
  const HashDistance big(one_top);
  EXPECT_LT(small, big);
  EXPECT_GT(big, small);
  EXPECT_EQ(HashDistance(one_top), big);
  std::array<uint8_t, 32> last{};
  last[31] = 1;
  EXPECT_LT(HashDistance(), HashDistance(last));
  EXPECT_EQ(HashDistance().to_string(), std::string(43, 'A'));
}

}  // namespace
}  // namespace lumerk::hash_coordinate_test
