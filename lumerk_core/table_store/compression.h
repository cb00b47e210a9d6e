// The size-prefixed compressed form of table keys and values (also used for
// envelope bodies): the uncompressed length as four little-endian bytes,
// then the data as one LZ4 block (no frame, no checksum).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

// Never fails for inputs the block format can hold (below 2 GiB); larger
// inputs are a programming error and fatal.
std::vector<uint8_t> compress_sized(std::span<const uint8_t> data);

// The data inside a compressed form whose length prefix is at most `limit`.
// Fails with Generic "failed to get uncompressed size: ...", "decompression
// exceeded maximum size: N > LIMIT" or "failed to decompress: ...". A block
// that yields fewer bytes than its prefix says gives the shorter result; the
// error texts never show the data.
APIResult<std::vector<uint8_t>> decompress_sized(std::span<const uint8_t> data, uint64_t limit);

}  // namespace lumerk
