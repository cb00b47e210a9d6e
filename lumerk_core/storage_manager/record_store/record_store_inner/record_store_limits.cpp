#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_limits.h"

#include "lumerk_core/lumerk_config/debug_fields.h"
#include "lumerk_core/lumerk_config/internal_config.h"

namespace lumerk {

namespace {

// The fields both stores share, from the internal settings.
RecordStoreLimits common_limits(const LumerkConfigInternal& settings) {
  const auto& internal = settings.network;
  RecordStoreLimits l;
  l.max_subkey_size = kMaxRecordSubkeySize;
  l.max_record_data_size = kMaxRecordDataSize;
  l.public_watch_limit = internal.dht.public_watch_limit;
  l.member_watch_limit = internal.dht.member_watch_limit;
  l.max_watch_expiration = uint64_t{internal.dht.max_watch_expiration_ms} * 1000;
  l.min_watch_expiration = uint64_t{internal.rpc.timeout_ms} * 1000;
  l.public_transaction_limit = internal.dht.public_transaction_limit;
  l.member_transaction_limit = internal.dht.member_transaction_limit;
  l.transaction_timeout = uint64_t{internal.rpc.timeout_ms} * 2000;
  return l;
}

}  // namespace

RecordStoreLimits local_limits_from_config(const LumerkConfigDHT& config, const LumerkConfigInternal& internal) {
  RecordStoreLimits l = common_limits(internal);
  l.subkey_cache_size = config.local_subkey_cache_size;
  l.max_subkey_cache_memory_mb = config.local_max_subkey_cache_memory_mb;
  l.pool_concurrency = 1;
  return l;
}

RecordStoreLimits remote_limits_from_config(const LumerkConfigDHT& config, uint32_t processor_cores,
                                            const LumerkConfigInternal& internal) {
  RecordStoreLimits l = common_limits(internal);
  l.subkey_cache_size = config.remote_subkey_cache_size;
  l.max_records = config.remote_max_records;
  l.max_subkey_cache_memory_mb = config.remote_max_subkey_cache_memory_mb;
  l.max_storage_space_mb = config.remote_max_storage_space_mb;
  l.pool_concurrency = (uint64_t{processor_cores} + 3) / 4;
  return l;
}

std::string RecordStoreLimits::debug_text() const {
  return config_debug::Fields("RecordStoreLimits")
      .field("subkey_cache_size", subkey_cache_size)
      .field("max_subkey_size", max_subkey_size)
      .field("max_record_data_size", max_record_data_size)
      .field("max_records", max_records)
      .field("max_subkey_cache_memory_mb", max_subkey_cache_memory_mb)
      .field("max_storage_space_mb", max_storage_space_mb)
      .field("public_watch_limit", public_watch_limit)
      .field("member_watch_limit", member_watch_limit)
      .field("max_watch_expiration", max_watch_expiration)
      .field("min_watch_expiration", min_watch_expiration)
      .field("public_transaction_limit", public_transaction_limit)
      .field("member_transaction_limit", member_transaction_limit)
      .field("transaction_timeout", transaction_timeout)
      .field("pool_concurrency", pool_concurrency)
      .finish();
}

}  // namespace lumerk
