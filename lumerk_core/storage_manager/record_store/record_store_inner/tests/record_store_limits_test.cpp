// The limits of the two record stores from the configuration.
#include <gtest/gtest.h>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_limits.h"

namespace lumerk {
namespace {

TEST(RecordStoreLimits, DefaultsOfBothStores) {
  const LumerkConfigDHT dht;  // the defaults, memory rule's fallback 256 MiB
  const RecordStoreLimits remote = remote_limits_from_config(dht, 8);
  const RecordStoreLimits local = local_limits_from_config(dht);

  EXPECT_EQ(remote.max_records, 128u);
  EXPECT_EQ(remote.subkey_cache_size, 128u);
  EXPECT_EQ(remote.storage_space_limit(), 268435456u);
  EXPECT_EQ(remote.subkey_cache_memory_limit(), 268435456u);

  EXPECT_EQ(local.subkey_cache_size, 1024u);
  EXPECT_EQ(local.max_records, std::nullopt);
  EXPECT_EQ(local.max_storage_space_mb, std::nullopt);
  EXPECT_EQ(local.storage_space_limit(), std::nullopt);
  EXPECT_EQ(local.pool_concurrency, 1u);

  for (const RecordStoreLimits* l : {&local, &remote}) {
    EXPECT_EQ(l->max_subkey_size, 32768u);
    EXPECT_EQ(l->max_record_data_size, 1048576u);
    EXPECT_EQ(l->public_watch_limit, 32u);
    EXPECT_EQ(l->member_watch_limit, 8u);
    EXPECT_EQ(l->max_watch_expiration, 600000000u);
    EXPECT_EQ(l->min_watch_expiration, 5000000u);
    EXPECT_EQ(l->public_transaction_limit, 4u);
    EXPECT_EQ(l->member_transaction_limit, 1u);
    EXPECT_EQ(l->transaction_timeout, 10000000u);
  }
}

TEST(RecordStoreLimits, MemoryLimitsFollowTheConfiguration) {
  // The configuration derives one thirty-second of the memory in MiB: a
  // machine of 16 GiB gets 512 MiB, one byte less 511 MiB.
  ConfigDefaultsSource source;
  struct Case {
    std::optional<uint64_t> memory;
    uint64_t limit;
  };
  for (const Case& c :
       {Case{17179869184ull, 536870912ull}, Case{17179869183ull, 511ull << 20}, Case{std::nullopt, 268435456ull}}) {
    source.physical_memory = c.memory;
    const auto cfg = LumerkConfig::new_with_directories("p", "o", "q", std::nullopt, std::nullopt, source);
    EXPECT_EQ(local_limits_from_config(cfg.network.dht).subkey_cache_memory_limit(), c.limit);
    EXPECT_EQ(remote_limits_from_config(cfg.network.dht, 1).subkey_cache_memory_limit(), c.limit);
  }
  LumerkConfigDHT zero;
  zero.local_max_subkey_cache_memory_mb = 0;
  zero.remote_max_storage_space_mb = 0;
  EXPECT_EQ(local_limits_from_config(zero).subkey_cache_memory_limit(), 0u);
  EXPECT_EQ(remote_limits_from_config(zero, 1).storage_space_limit(), 0u);
  // The largest setting does not wrap: 2^32 - 1 MiB.
  LumerkConfigDHT big;
  big.remote_max_storage_space_mb = 0xFFFFFFFFu;
  EXPECT_EQ(remote_limits_from_config(big, 1).storage_space_limit(), 0xFFFFFFFFull << 20);
}

TEST(RecordStoreLimits, RemotePoolByProcessorCount) {
  const LumerkConfigDHT dht;
  struct Case {
    uint32_t cores;
    uint64_t pool;
  };
  for (const Case& c : {Case{1, 1}, Case{8, 2}, Case{9, 3}, Case{16, 4}}) {
    EXPECT_EQ(remote_limits_from_config(dht, c.cores).pool_concurrency, c.pool) << c.cores;
  }
}

}  // namespace
}  // namespace lumerk
