// The ids a record store hands out for the watches and transactions other
// nodes hold on its records. A remote node changes or ends its watch or
// transaction by naming the id, so ids must not be guessable: they are
// drawn from the crypto layer's random source, spread over the whole
// non-zero 64-bit space. A drawn id already in use moves upward to the
// next free one, wrapping from the largest value to 1; 0 is never handed
// out. Each allocator remembers the record of every id it holds.
//
// Lock order: plain values with no lock; held in the record store's inner
// state and only used under its inner mutex, never across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

// Never zero; unique among the watches of one record store.
using InboundWatchId = uint64_t;
// Never zero; unique among the transactions of one record store.
using InboundTransactionId = uint64_t;

// Where an allocator draws its starting points from. Tests script it.
using InboundIdSource = std::function<uint64_t()>;

// Eight bytes of the crypto layer's random source.
uint64_t crypto_random_u64();

namespace detail {

// The texts of one kind of id.
struct InboundIdTexts {
  std::string_view invalid;    // checking 0
  std::string_view exhausted;  // every non-zero id in use
  std::string_view not_found;  // releasing an id not in use
};

// The ids in use of one kind, each with its record.
class InboundIdTable {
 public:
  InboundIdTable(const InboundIdTexts& texts, InboundIdSource source) : texts_(&texts), source_(std::move(source)) {}

  APIResult<uint64_t> allocate(OpaqueRecordKey record);
  APIResult<std::pair<uint64_t, bool>> contains(uint64_t id) const;
  APIResult<void> release(uint64_t id);
  const std::unordered_map<uint64_t, OpaqueRecordKey>& ids() const { return ids_; }

 private:
  const InboundIdTexts* texts_;
  InboundIdSource source_;
  std::unordered_map<uint64_t, OpaqueRecordKey> ids_;  // never holds 0
};

extern const InboundIdTexts kInboundWatchIdTexts;
extern const InboundIdTexts kInboundTransactionIdTexts;

}  // namespace detail

// The watch ids in use in one record store.
class InboundWatchIdAllocator {
 public:
  explicit InboundWatchIdAllocator(InboundIdSource source = crypto_random_u64)
      : table_(detail::kInboundWatchIdTexts, std::move(source)) {}

  // A new id, stored with `record`; Internal "unable to allocate watch id"
  // only when every non-zero id is in use (nothing is stored then).
  APIResult<InboundWatchId> allocate(OpaqueRecordKey record) { return table_.allocate(std::move(record)); }
  // An id from outside: Internal "invalid watch id" for 0, else the id and
  // whether it is in use.
  APIResult<std::pair<InboundWatchId, bool>> contains(uint64_t id) const { return table_.contains(id); }
  // Internal "freeing non-existent inbound watch id" for an id not in use.
  APIResult<void> release(InboundWatchId id) { return table_.release(id); }

  const std::unordered_map<InboundWatchId, OpaqueRecordKey>& all_watch_ids() const { return table_.ids(); }

 private:
  detail::InboundIdTable table_;
};

// The transaction ids in use in one record store; as the watch allocator,
// with the texts "unable to allocate transaction id", "invalid transaction
// id" and "freeing non-existent inbound transaction id".
class InboundTransactionIdAllocator {
 public:
  explicit InboundTransactionIdAllocator(InboundIdSource source = crypto_random_u64)
      : table_(detail::kInboundTransactionIdTexts, std::move(source)) {}

  APIResult<InboundTransactionId> allocate(OpaqueRecordKey record) { return table_.allocate(std::move(record)); }
  APIResult<std::pair<InboundTransactionId, bool>> contains(uint64_t id) const { return table_.contains(id); }
  APIResult<void> release(InboundTransactionId id) { return table_.release(id); }

  const std::unordered_map<InboundTransactionId, OpaqueRecordKey>& all_transaction_ids() const { return table_.ids(); }

 private:
  detail::InboundIdTable table_;
};

}  // namespace lumerk
