// The judgement of a set's fanout result.
#include "lumerk_core/storage_manager/set_value/set_fanout_outcome.h"

#include <functional>
#include <string>

#include <fmt/format.h>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"

namespace lumerk {

namespace {

void debug(const StorageManager& sm, const std::function<std::string()>& text) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, sm.log_key(), text);
}

std::string key_subkey(const OpaqueRecordKey& key, uint32_t subkey) {
  return key.to_string() + ":" + std::to_string(subkey);
}

}  // namespace

bool check_set_fanout_outcome(const StorageManager& storage_manager, const OpaqueRecordKey& key, uint32_t subkey,
                              const FanoutResult& result) {
  const char* kind = nullptr;
  switch (result.kind) {
    case FanoutResultKind::Incomplete:
    case FanoutResultKind::Consensus: return false;
    case FanoutResultKind::Timeout: kind = "timeout"; break;
    case FanoutResultKind::Exhausted: kind = "exhausted"; break;
  }
  const std::size_t n = result.consensus_nodes.size();
  const uint32_t required = internal_config().network.dht.get_value_count;
  if (n < required) {
    debug(storage_manager, [&] {
      return fmt::format("{} with insufficient consensus ({}<{}), adding offline subkey: {}", kind, n, required,
                         key_subkey(key, subkey));
    });
    return true;
  }
  debug(storage_manager, [&] {
    return fmt::format("{} with sufficient consensus ({}>={}): set_value {}", kind, n, required,
                       key_subkey(key, subkey));
  });
  return false;
}

}  // namespace lumerk
