// The byte sink Cap'n Proto messages are written into, and buffer makers for
// buffers the caller fills completely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace lumerk {

class BytesWriter {
 public:
  BytesWriter() = default;
  explicit BytesWriter(std::vector<uint8_t> buffer) : buffer_(std::move(buffer)) {}

  // Overwrites from the position on, growing the buffer as needed; returns
  // the number of bytes written.
  std::size_t write(std::span<const uint8_t> bytes);

  std::size_t position() const { return position_; }
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  std::vector<uint8_t> into_buffer() && { return std::move(buffer_); }

 private:
  std::vector<uint8_t> buffer_;
  std::size_t position_ = 0;
};

// A byte buffer whose storage is whole 8-byte words, 8-byte aligned.
class AlignedByteBuffer {
 public:
  explicit AlignedByteBuffer(std::size_t n) : words_(n == 0 ? nullptr : new uint64_t[(n + 7) / 8]), size_(n) {}
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return (size_ + 7) / 8 * 8; }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.get()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.get()); }
  std::span<uint8_t> span() { return {data(), size_}; }
  std::span<const uint8_t> span() const { return {data(), size_}; }

 private:
  std::unique_ptr<uint64_t[]> words_;
  std::size_t size_;
};

inline AlignedByteBuffer aligned_byte_buffer(std::size_t n) { return AlignedByteBuffer(n); }

// A byte buffer of length n that the caller overwrites completely.
inline std::vector<uint8_t> uninit_byte_vec(std::size_t n) { return std::vector<uint8_t>(n); }

// Total physical memory in bytes, or nothing when it cannot be read.
std::optional<uint64_t> total_physical_memory();

}  // namespace lumerk
