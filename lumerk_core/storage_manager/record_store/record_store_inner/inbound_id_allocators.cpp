#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_id_allocators.h"

#include <array>
#include <cstring>
#include <limits>

#include "lumerk_tools/tools.h"

namespace lumerk {

uint64_t crypto_random_u64() {
  std::array<uint8_t, sizeof(uint64_t)> bytes;
  random_bytes(bytes);
  uint64_t v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

namespace detail {

const InboundIdTexts kInboundWatchIdTexts{"invalid watch id", "unable to allocate watch id",
                                          "freeing non-existent inbound watch id"};
const InboundIdTexts kInboundTransactionIdTexts{"invalid transaction id", "unable to allocate transaction id",
                                                "freeing non-existent inbound transaction id"};

APIResult<uint64_t> InboundIdTable::allocate(OpaqueRecordKey record) {
  uint64_t start = 0;
  while (start == 0) start = source_();
  uint64_t candidate = start;
  while (ids_.contains(candidate)) {
    candidate = candidate == std::numeric_limits<uint64_t>::max() ? 1 : candidate + 1;
    if (candidate == start) return err(LumerkAPIError::internal(texts_->exhausted));
  }
  ids_.emplace(candidate, std::move(record));
  return candidate;
}

APIResult<std::pair<uint64_t, bool>> InboundIdTable::contains(uint64_t id) const {
  if (id == 0) return err(LumerkAPIError::internal(texts_->invalid));
  return std::pair{id, ids_.contains(id)};
}

APIResult<void> InboundIdTable::release(uint64_t id) {
  if (ids_.erase(id) == 0) return err(LumerkAPIError::internal(texts_->not_found));
  return {};
}

}  // namespace detail
}  // namespace lumerk
