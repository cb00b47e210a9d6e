// The limits one record store runs under, fixed when the storage manager
// starts: the sizes that bound its index (record cache, subkey cache, the
// two counters) and the counts and times its operations check. Built once
// per store from the configuration and the core's internal settings, then
// shared read-only by every part of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

// Sizes in bytes, durations in microseconds; an absent limit is no limit.
struct RecordStoreLimits {
  uint64_t subkey_cache_size = 0;                      // entries of the subkey cache
  uint64_t max_subkey_size = 0;                        // one subkey value
  uint64_t max_record_data_size = 0;                   // all values of one record
  std::optional<uint64_t> max_records;                 // entries of the record cache
  std::optional<uint64_t> max_subkey_cache_memory_mb;  // MiB, bounds subkey_cache_total_size
  std::optional<uint64_t> max_storage_space_mb;        // MiB, bounds total_storage_space
  uint64_t public_watch_limit = 0;
  uint64_t member_watch_limit = 0;
  uint64_t max_watch_expiration = 0;
  uint64_t min_watch_expiration = 0;
  uint64_t public_transaction_limit = 0;
  uint64_t member_transaction_limit = 0;
  // Beside the per-record class limits, a begin is refused once its origin
  // holds this many live transactions in the store, or the store this many
  // in all: begins on made-up keys, or each with a fresh signer, stay
  // bounded.
  static constexpr uint64_t kOriginTransactionLimit = 16;
  static constexpr uint64_t kStoreTransactionLimit = 1024;
  uint64_t transaction_timeout = 0;
  uint64_t pool_concurrency = 0;  // connections of the store's table

  // The counter limits in bytes: the MiB values shifted left by 20.
  std::optional<uint64_t> subkey_cache_memory_limit() const { return mib_to_bytes(max_subkey_cache_memory_mb); }
  std::optional<uint64_t> storage_space_limit() const { return mib_to_bytes(max_storage_space_mb); }

  std::string debug_text() const;
  friend bool operator==(const RecordStoreLimits&, const RecordStoreLimits&) = default;

 private:
  static std::optional<uint64_t> mib_to_bytes(const std::optional<uint64_t>& mib) {
    if (!mib) return std::nullopt;
    return *mib << 20;
  }
};

inline constexpr uint64_t kMaxRecordSubkeySize = 32768;
inline constexpr uint64_t kMaxRecordDataSize = 1048576;

// Bounds on the watches other nodes place, beside the per-record
// public_watch_limit and member_watch_limit: the public watches one
// non-member watcher may hold on one record (so one watcher cannot take all
// of a record's public slots with different targets), and the inbound
// watches of one store in total.
inline constexpr uint64_t kMaxPublicWatchesPerWatcher = 4;
inline constexpr uint64_t kMaxInboundWatchesPerStore = 1024;

// The watch and transaction limits come from `internal`, the process's
// internal settings unless a test hands in others.
// The "local" store: no record or storage limit, one connection.
RecordStoreLimits local_limits_from_config(const LumerkConfigDHT& config,
                                           const LumerkConfigInternal& internal = internal_config());
// The "remote" store; its pool is (processor_cores + 3) / 4 connections.
RecordStoreLimits remote_limits_from_config(const LumerkConfigDHT& config,
                                            uint32_t processor_cores = available_concurrency(),
                                            const LumerkConfigInternal& internal = internal_config());

}  // namespace lumerk
