#include "lumerk_core/typed_keys/typed_key.h"

#include <sodium.h>

#include <cstring>
#include <memory>

namespace lumerk {

void secure_wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

namespace detail {

namespace {
// The allocator of a secret's shared block (its bytes and their count, one
// allocation): the whole block is overwritten with zeros before it is
// freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  explicit WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};
}  // namespace

SharedBytes::SharedBytes(std::span<const uint8_t> bytes, bool wipe_on_release) : size_(bytes.size()) {
  if (bytes.empty()) return;
  std::shared_ptr<uint8_t[]> data = wipe_on_release
                                        ? std::allocate_shared<uint8_t[]>(WipingAllocator<uint8_t>{}, bytes.size())
                                        : std::make_shared<uint8_t[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  data_ = std::move(data);
}

std::size_t hash_bytes(std::span<const uint8_t> bytes, std::size_t seed) {
  const std::size_t h =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace detail

std::string CryptoKind::to_string() const {
  // Lossy UTF-8: each maximal invalid subsequence becomes U+FFFD.
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  const auto& b = bytes_;
  std::size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    std::size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < b.size()) {
      const uint8_t cc = b[j];
      const uint8_t l = got == 0 ? lo : 0x80;
      const uint8_t h = got == 0 ? hi : 0xBF;
      if (cc < l || cc > h) break;
      ++got;
      ++j;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace lumerk
