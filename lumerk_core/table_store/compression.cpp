#include "lumerk_core/table_store/compression.h"

#include <lz4.h>

#include <fmt/format.h>

#include <cstring>

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

std::vector<uint8_t> compress_sized(std::span<const uint8_t> data) {
  if (data.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    Result<void, std::string> too_large =
        err(fmt::format("input of {} bytes exceeds the LZ4 block limit", data.size()));
    unwrap_or_log(std::move(too_large));
  }
  const int n = static_cast<int>(data.size());
  std::vector<uint8_t> out(4 + static_cast<std::size_t>(LZ4_compressBound(n)));
  const uint32_t len = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
  // An empty input still gets its one-byte block; the source pointer must not
  // be null even then.
  static const char kEmpty = 0;
  const char* src = data.empty() ? &kEmpty : reinterpret_cast<const char*>(data.data());
  const int written =
      LZ4_compress_default(src, reinterpret_cast<char*>(out.data() + 4), n, static_cast<int>(out.size() - 4));
  if (written <= 0) {
    Result<void, std::string> failed = err(std::string("LZ4 block compression failed"));
    unwrap_or_log(std::move(failed));
  }
  out.resize(4 + static_cast<std::size_t>(written));
  return out;
}

APIResult<std::vector<uint8_t>> decompress_sized(std::span<const uint8_t> data, uint64_t limit) {
  if (data.size() < 4)
    return err(LumerkAPIError::generic("failed to get uncompressed size: expected another byte, found none"));
  const uint32_t n = uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                     (uint32_t{data[3]} << 24);
  if (n > limit)
    return err(LumerkAPIError::generic(fmt::format("decompression exceeded maximum size: {} > {}", n, limit)));

  const std::span<const uint8_t> block = data.subspan(4);
  auto malformed = [&](std::string_view what) {
    return LumerkAPIError::generic(fmt::format("failed to decompress: {}:data_len={}", what, block.size()));
  };
  if (block.empty()) return err(malformed("expected another byte, found none"));
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) || n > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE))
    return err(malformed("block too large"));

  std::vector<uint8_t> out(n);
  char spare = 0;
  char* dst = n == 0 ? &spare : reinterpret_cast<char*>(out.data());
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), dst, static_cast<int>(block.size()),
                                      static_cast<int>(n));
  if (got < 0) return err(malformed(fmt::format("malformed LZ4 block (error at input offset {})", -got - 1)));
  out.resize(static_cast<std::size_t>(got));
  return out;
}

}  // namespace lumerk
