// Hand-made Cap'n Proto messages for the coder tests: bytes written as hex,
// and pointer words built from the encoding's own rules, so that what the
// tests compare against never comes from the library under test. Malformed
// inputs that the library can still build are built with it (bytes_of).
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace lumerk::testing {

// "00 0a ff" (white space ignored) as bytes.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '|')
      continue;
    else
      throw std::invalid_argument("not hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digits");
  return out;
}

// Struct pointer: offset in words from the end of the pointer.
inline uint64_t struct_pointer(int32_t offset, uint16_t data_words, uint16_t pointers) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(offset) << 2)) | (uint64_t{data_words} << 32) |
         (uint64_t{pointers} << 48);
}

// Element sizes of list pointers.
enum class ListElements : uint8_t {
  Void = 0,
  Bit = 1,
  Byte = 2,
  TwoBytes = 3,
  FourBytes = 4,
  EightBytes = 5,
  Pointer = 6,
  Composite = 7
};

// List pointer; for a composite list `count` is the word count of the
// elements (without the tag word).
inline uint64_t list_pointer(int32_t offset, ListElements elements, uint32_t count) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(offset) << 2) | 1) |
         (static_cast<uint64_t>((count << 3) | static_cast<uint32_t>(elements)) << 32);
}

// The tag word of a composite list: element count and element size.
inline uint64_t composite_tag(uint32_t count, uint16_t data_words, uint16_t pointers) {
  return struct_pointer(static_cast<int32_t>(count), data_words, pointers);
}

// Far pointer to word `offset` of segment `segment` (single landing pad).
inline uint64_t far_pointer(uint32_t offset, uint32_t segment) {
  return (static_cast<uint64_t>(offset) << 3) | 2 | (static_cast<uint64_t>(segment) << 32);
}

inline void put_le64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One segment of words in the stream framing.
inline std::vector<uint8_t> framed(const std::vector<uint64_t>& words) {
  std::vector<uint8_t> out;
  put_le32(out, 0);
  put_le32(out, static_cast<uint32_t>(words.size()));
  for (uint64_t w : words) put_le64(out, w);
  return out;
}

// Several segments in the stream framing.
inline std::vector<uint8_t> framed_segments(const std::vector<std::vector<uint64_t>>& segments) {
  std::vector<uint8_t> out;
  put_le32(out, static_cast<uint32_t>(segments.size() - 1));
  for (const auto& s : segments) put_le32(out, static_cast<uint32_t>(s.size()));
  if (segments.size() % 2 == 0) put_le32(out, 0);
  for (const auto& s : segments)
    for (uint64_t w : s) put_le64(out, w);
  return out;
}

// A message whose root is a struct with the given data section (hex, a
// multiple of 8 bytes) and `pointers` null pointers.
inline std::vector<uint8_t> root_struct(std::string_view data_hex, uint16_t pointers) {
  const std::vector<uint8_t> data = hex(data_hex);
  const auto data_words = static_cast<uint16_t>(data.size() / 8);
  // An empty struct points at itself, so that its pointer is not null.
  const int32_t offset = data_words == 0 && pointers == 0 ? -1 : 0;
  std::vector<uint64_t> words{struct_pointer(offset, data_words, pointers)};
  for (std::size_t w = 0; w < data_words; ++w) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{data[w * 8 + i]} << (8 * i);
    words.push_back(v);
  }
  words.insert(words.end(), pointers, 0);
  return framed(words);
}

// Any generated struct builder as the untyped struct it is, to reach its
// data and pointer sections directly.
template <class B>
capnp::AnyStruct::Builder as_any_struct(B builder) {
  return capnp::AnyStruct::Builder(kj::mv(builder));
}

// A library-built message in the stream framing, as many segments as it grew.
inline std::vector<uint8_t> bytes_of(capnp::MessageBuilder& m) {
  const auto words = capnp::messageToFlatArray(m);
  return {words.asBytes().begin(), words.asBytes().end()};
}

}  // namespace lumerk::testing
