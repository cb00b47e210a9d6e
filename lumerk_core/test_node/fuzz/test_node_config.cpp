// A lumerk-test-node configuration file on arbitrary text: either refused
// with a reason, or a configuration that passes the core's own validation
// and keeps the test node's fixed choices (secrets in the fallback file,
// no WebSocket).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_core/test_node/test_node_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = lumerk::test_node::read_test_node_config(text);
  if (!config) {
    if (config.error().empty()) std::abort();
    return 0;
  }
  if (!config->validate()) std::abort();
  if (!config->protected_store.always_use_insecure_storage) std::abort();
  if (config->network.protocol.ws.listen || config->network.protocol.ws.connect) std::abort();
  for (const auto& key : config->network.routing_table.bootstrap_keys)
    if (key.bytes().size() != 32) std::abort();
  return 0;
}
